#include "windows/internal/platform/linux/cdp_page_reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/lenient_json.h"
#include "base/file.h"
#include "base/host.h"
#include "base/http/client.h"
#include "base/http/websocket_client.h"
#include "windows/internal/platform/linux/cdp_reply_internal.h"
#include "windows/internal/platform/linux/x11_error_trap.h"

// Xlib last: its macros (None, Bool, Status …) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelt::platform::x11 {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kTimeout = 5s;  // each request to the browser

// A world of the page's main frame of our own, beside the page's, where
// nothing the page's scripts define can change what a script reads. Kept
// from read to read: each lives until its document goes, so making one per
// read would pile them up in the browser.
struct World {
  std::string frame, loader;
  std::int64_t context = 0;
};

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::vector<std::string> CommandLine(unsigned long pid) {
  std::vector<std::string> args;
  auto text = base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return args;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = std::min(text->find('\0', start), text->size());
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// One debugging session with a page over its WebSocket.
class Session {
 public:
  static base::Result<Session> Dial(std::uint16_t port, const std::string& path) {
    auto ws = base::http::WebSocketClient::Dial(port, path, {.timeout = kTimeout});
    if (!ws) return std::unexpected(ws.error());
    return Session(std::move(*ws));
  }

  // The result of one command; events that arrive meanwhile are dropped.
  base::Result<json> Call(std::string_view method, json params = json::object()) {
    const int id = ++last_id_;
    const json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto sent = ws_->SendText(msg.dump()); !sent) return base::Wrapf(sent.error(), "{}", method);
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Errorf("{}: the browser did not answer", method);
      auto text = ws_->Receive(left);
      if (!text) return base::Wrapf(text.error(), "{}", method);
      if (auto reply = ReplyTo(*text, id, method)) return std::move(*reply);
    }
  }

  // A script's JSON value, run in world when it is still the main frame's
  // current one, else in a new world that world then names.
  base::Result<json> Evaluate(std::string_view expression, World& world) {
    auto tree = Call("Page.getFrameTree");
    if (!tree) return tree;
    const json& frame = Member(Member(*tree, "frameTree"), "frame");
    const json& id = Member(frame, "id");
    if (!id.is_string()) return base::Errorf("Page.getFrameTree: no main frame");
    World now{id.get<std::string>(), base::lenient::Str(frame, "loaderId"), 0};
    if (world.context != 0 && world.frame == now.frame && world.loader == now.loader) {
      // Fails once the browser has dropped the world; a new one is made then.
      if (auto r = Call("Runtime.evaluate", Script(expression, world.context))) return EvaluatedValue(*r);
    }
    auto made = Call("Page.createIsolatedWorld", {{"frameId", now.frame}, {"worldName", "zelt"}});
    if (!made) return made;
    const json& context = Member(*made, "executionContextId");
    if (!context.is_number_integer()) return base::Errorf("Page.createIsolatedWorld: no context");
    now.context = context.get<std::int64_t>();
    world = std::move(now);
    auto r = Call("Runtime.evaluate", Script(expression, world.context));
    if (!r) return r;
    return EvaluatedValue(*r);
  }

 private:
  explicit Session(std::unique_ptr<base::http::WebSocketClient> ws) : ws_(std::move(ws)) {}

  static json Script(std::string_view expression, std::int64_t context) {
    return {{"expression", expression}, {"contextId", context}, {"returnByValue", true}};
  }

  std::unique_ptr<base::http::WebSocketClient> ws_;
  int last_id_ = 0;
};

constexpr std::string_view kMetricsScript =
    "({visible: document.visibilityState === 'visible', x: screenX, y: screenY, ow: outerWidth, "
    "oh: outerHeight, iw: innerWidth, ih: innerHeight, dpr: devicePixelRatio})";

}  // namespace

std::uint16_t DevToolsPort(const std::vector<std::string>& args) {
  std::optional<std::uint16_t> port;
  std::string profile;
  for (const auto& a : args) {
    constexpr std::string_view kPort = "--remote-debugging-port=", kProfile = "--user-data-dir=";
    if (a.starts_with(kPort)) port = ParsePort(std::string_view(a).substr(kPort.size()));
    if (a.starts_with(kProfile)) profile = a.substr(kProfile.size());
  }
  if (!port) return 0;
  if (*port != 0 || profile.empty()) return *port;
  auto file = base::ReadFile(profile + "/DevToolsActivePort");
  if (!file) return 0;
  const std::string_view text = *file;
  return ParsePort(text.substr(0, text.find('\n'))).value_or(0);
}

struct CdpPageReader::Conn {
  ::Display* dpy = nullptr;
  ::Window root = 0;
  Atom netWmPid = 0;
  std::unordered_map<std::string, World> worlds;  // by port and WebSocket path of the page
  ~Conn() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
};

CdpPageReader::CdpPageReader(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
CdpPageReader::~CdpPageReader() = default;

base::Result<std::shared_ptr<CdpPageReader>> CdpPageReader::Open(std::string_view display_name) {
  auto dpy = OpenDisplay(display_name);
  if (!dpy) return std::unexpected(dpy.error());
  auto c = std::make_unique<Conn>();
  c->dpy = *dpy;
  c->root = DefaultRootWindow(c->dpy);
  c->netWmPid = XInternAtom(c->dpy, "_NET_WM_PID", False);
  return std::shared_ptr<CdpPageReader>(new CdpPageReader(std::move(c)));
}

base::Result<Page> CdpPageReader::ReadPage(WindowId window) {
  try {
    return Read(window);
  } catch (const json::exception& e) {
    return base::Errorf("could not read the page: the browser sent {}", e.what());
  }
}

base::Result<Page> CdpPageReader::Read(WindowId window) {
  Rect bounds;
  unsigned long pid = 0;
  {
    std::lock_guard lock(mu_);
    const auto w = static_cast<::Window>(window);
    ErrorTrap trap(c_->dpy);
    XWindowAttributes a{};
    int x = 0, y = 0;
    ::Window child = 0;
    if (w == 0 || XGetWindowAttributes(c_->dpy, w, &a) == 0 ||
        XTranslateCoordinates(c_->dpy, w, c_->root, 0, 0, &x, &y, &child) == 0)
      return base::Errorf("could not read the browser window: no window 0x{:x}", window);
    bounds = Rect::FromEdges(x, y, x + a.width, y + a.height);
    // A process id means nothing on another host.
    bool local = true;
    XTextProperty machine{};
    if (XGetWMClientMachine(c_->dpy, w, &machine) != 0 && machine.value != nullptr) {
      const auto host = base::HostName();
      local = host && std::string_view(reinterpret_cast<const char*>(machine.value), machine.nitems) == *host;
      XFree(machine.value);
    }
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (local && XGetWindowProperty(c_->dpy, w, c_->netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                    &after, &data) == Success &&
        data != nullptr && format == 32 && items == 1)
      pid = *reinterpret_cast<unsigned long*>(data);
    if (data != nullptr) XFree(data);
  }
  if (pid == 0) return base::Errorf("could not read the browser window: it does not name its process");

  const auto command = CommandLine(pid);
  const std::uint16_t port = DevToolsPort(command);
  if (port == 0) {
    const std::string program =
        command.empty() ? std::string("chromium") : std::filesystem::path(command.front()).filename().string();
    return base::Errorf(
        "could not read the page: the browser was not started with a debugging port (--remote-debugging-port); "
        "quit it and start it again as: {} --remote-debugging-port=9222",
        program);
  }

  auto list = base::http::Do({.url = fmt::format("http://127.0.0.1:{}/json/list", port),
                              .timeout = kTimeout,
                              .connect_timeout = kTimeout,
                              .max_response = std::size_t{16} << 20});
  if (!list) return base::Wrapf(list.error(), "could not look for the page");
  if (list->status != 200) return base::Errorf("could not look for the page: the browser answered {}", list->status);
  auto paths = PagePaths(list->body, port);
  if (!paths) return base::Wrapf(paths.error(), "could not look for the page");
  const std::vector<std::string> pages = std::move(*paths);
  const std::string browser = fmt::format("{}/", port);
  auto key = [&](const std::string& path) { return fmt::format("{}{}", port, path); };
  {
    // Worlds of this browser's closed tabs.
    std::lock_guard lock(mu_);
    std::erase_if(c_->worlds, [&](const auto& w) {
      return w.first.starts_with(browser) &&
             std::ranges::none_of(pages, [&](const std::string& p) { return key(p) == w.first; });
    });
  }

  std::optional<base::Error> last;
  for (const auto& path : pages) {
    auto s = Session::Dial(port, path);
    if (!s) {
      last = s.error();
      continue;
    }
    World world;
    {
      std::lock_guard lock(mu_);
      if (const auto it = c_->worlds.find(key(path)); it != c_->worlds.end()) world = it->second;
    }
    auto metrics = s->Evaluate(kMetricsScript, world);
    if (world.context != 0) {
      std::lock_guard lock(mu_);
      c_->worlds[key(path)] = world;
    }
    if (!metrics) {
      last = metrics.error();
      continue;
    }
    const auto v = Place(*metrics, bounds);
    if (!v) continue;
    auto snap = s->Call("DOMSnapshot.captureSnapshot",
                        {{"computedStyles", {"overflow-x", "overflow-y"}}, {"includeDOMRects", false}});
    if (!snap) return base::Wrapf(snap.error(), "could not read the page");
    auto layout = LayoutOf(*snap, *v);
    if (!layout) return base::Wrapf(layout.error(), "could not read the page");
    auto tree = s->Call("Accessibility.getFullAXTree");
    if (!tree) return base::Wrapf(tree.error(), "could not read the page");
    auto elements = ElementsOf(*tree, *layout);
    if (!elements) return base::Wrapf(elements.error(), "could not read the page");
    return Page{v->view, std::move(*elements)};
  }
  if (last) return base::Wrapf(*last, "could not read the page");
  return base::Errorf("the browser window has no page the debugging port shows");
}

}  // namespace zelt::platform::x11
