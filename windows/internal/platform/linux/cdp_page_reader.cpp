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
#include "base/http/client.h"
#include "base/http/websocket_client.h"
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
// How far the browser's own idea of its window may lie from the X server's.
constexpr std::int64_t kBoundsSlack = 2;

// Control type identifiers of the system's accessibility interface.
constexpr std::int32_t kButton = 50000, kCheckBox = 50002, kComboBox = 50003, kEdit = 50004, kHyperlink = 50005,
                       kImage = 50006, kListItem = 50007, kList = 50008, kMenu = 50009, kMenuBar = 50010,
                       kMenuItem = 50011, kProgressBar = 50012, kRadioButton = 50013, kScrollBar = 50014,
                       kSlider = 50015, kSpinner = 50016, kTab = 50018, kTabItem = 50019, kText = 50020,
                       kToolBar = 50021, kToolTip = 50022, kTree = 50023, kTreeItem = 50024, kGroup = 50026,
                       kDataItem = 50029, kDocument = 50030, kPane = 50033, kTable = 50036, kSeparator = 50038;

// The browser's accessibility roles and the control type each is shown as;
// any other role is a group.
const std::unordered_map<std::string, std::int32_t>& ControlTypes() {
  static const std::unordered_map<std::string, std::int32_t> types{
      {"button", kButton},           {"PopUpButton", kButton},       {"switch", kButton},
      {"checkbox", kCheckBox},       {"combobox", kComboBox},        {"textbox", kEdit},
      {"searchbox", kEdit},          {"link", kHyperlink},           {"image", kImage},
      {"img", kImage},               {"listitem", kListItem},        {"option", kListItem},
      {"list", kList},               {"listbox", kList},             {"menu", kMenu},
      {"menubar", kMenuBar},         {"menuitem", kMenuItem},        {"menuitemcheckbox", kMenuItem},
      {"menuitemradio", kMenuItem},  {"progressbar", kProgressBar},  {"radio", kRadioButton},
      {"scrollbar", kScrollBar},     {"slider", kSlider},            {"spinbutton", kSpinner},
      {"tablist", kTab},             {"tab", kTabItem},              {"StaticText", kText},
      {"heading", kText},            {"LabelText", kText},           {"toolbar", kToolBar},
      {"tooltip", kToolTip},         {"tree", kTree},                {"treeitem", kTreeItem},
      {"row", kDataItem},            {"RootWebArea", kDocument},     {"document", kDocument},
      {"tabpanel", kPane},           {"table", kTable},              {"grid", kTable},
      {"separator", kSeparator},
  };
  return types;
}

// Controls whose content is their own: the accessibility interface lists
// nothing below them (their text is in their name or value).
bool IsLeaf(std::int32_t type) {
  switch (type) {
    case kButton: case kCheckBox: case kComboBox: case kEdit: case kImage: case kMenuItem: case kRadioButton:
    case kTabItem: case kSlider: case kSpinner: case kProgressBar: case kScrollBar: case kSeparator:
      return true;
    default:
      return false;
  }
}

// The member of that name, or null when it is missing or v is no object: a
// reply from another browser version may lack what this one sends.
const json& Member(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  const auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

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
      json reply = json::parse(*text, nullptr, false);
      if (!reply.is_object()) continue;
      if (const auto got = reply.find("id"); got == reply.end() || *got != id) continue;
      if (const auto it = reply.find("error"); it != reply.end())
        return base::Errorf("{}: {}", method, it->is_object() ? it->value("message", it->dump()) : it->dump());
      const auto res = reply.find("result");
      if (res == reply.end() || !res->is_object()) return base::Errorf("{}: the browser sent no result", method);
      return std::move(*res);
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
      if (auto r = Call("Runtime.evaluate", Script(expression, world.context))) return Value(*r);
    }
    auto made = Call("Page.createIsolatedWorld", {{"frameId", now.frame}, {"worldName", "zelt"}});
    if (!made) return made;
    const json& context = Member(*made, "executionContextId");
    if (!context.is_number_integer()) return base::Errorf("Page.createIsolatedWorld: no context");
    now.context = context.get<std::int64_t>();
    world = std::move(now);
    auto r = Call("Runtime.evaluate", Script(expression, world.context));
    if (!r) return r;
    return Value(*r);
  }

 private:
  explicit Session(std::unique_ptr<base::http::WebSocketClient> ws) : ws_(std::move(ws)) {}

  static json Script(std::string_view expression, std::int64_t context) {
    return {{"expression", expression}, {"contextId", context}, {"returnByValue", true}};
  }

  static base::Result<json> Value(const json& evaluated) {
    if (evaluated.contains("exceptionDetails")) return base::Errorf("Runtime.evaluate: the script failed");
    const json& result = Member(evaluated, "result");
    if (!result.contains("value")) return base::Errorf("Runtime.evaluate: no value");
    return Member(result, "value");
  }
  std::unique_ptr<base::http::WebSocketClient> ws_;
  int last_id_ = 0;
};

// Where the page's viewport lies on the screen and how CSS pixels scale to
// screen pixels.
struct Viewport {
  double originX = 0, originY = 0;  // screen pixel of the viewport's top-left corner
  double scale = 1;                 // screen pixels per CSS pixel
  Rect view;
};

constexpr std::string_view kMetricsScript =
    "({visible: document.visibilityState === 'visible', x: screenX, y: screenY, ow: outerWidth, "
    "oh: outerHeight, iw: innerWidth, ih: innerHeight, dpr: devicePixelRatio})";

// The viewport of a shown tab whose window lies where the X window does;
// nullopt for a hidden tab or another window's.
std::optional<Viewport> Place(const json& m, const Rect& window) {
  if (!m.is_object() || !m.value("visible", false)) return std::nullopt;
  const double dpr = m.value("dpr", 1.0) > 0 ? m.value("dpr", 1.0) : 1.0;
  const double ow = m.value("ow", 0.0) * dpr, oh = m.value("oh", 0.0) * dpr;
  const double iw = m.value("iw", 0.0) * dpr, ih = m.value("ih", 0.0) * dpr;
  auto off = [](double got, std::int64_t want) { return std::abs(std::llround(got) - want) > kBoundsSlack; };
  if (off(m.value("x", 0.0) * dpr, window.min.x) || off(m.value("y", 0.0) * dpr, window.min.y) ||
      off(ow, window.Width()) || off(oh, window.Height()))
    return std::nullopt;
  const double side = (ow - iw) / 2;  // the frame is as thick below as at the sides
  Viewport v;
  v.scale = dpr;
  v.originX = window.min.x + side;
  v.originY = window.min.y + (oh - ih - side);
  v.view = {{static_cast<std::int32_t>(std::lround(v.originX)), static_cast<std::int32_t>(std::lround(v.originY))},
            {static_cast<std::int32_t>(std::lround(v.originX + iw)),
             static_cast<std::int32_t>(std::lround(v.originY + ih))}};
  return v;
}

// Boxes of the laid-out nodes of the main document, by backend node id, in
// screen pixels, each with the part of it that its scrolling or clipping
// ancestors and the viewport leave visible.
struct Layout {
  struct Box {
    Rect rect;
    Rect visible;
  };
  std::unordered_map<std::int64_t, Box> boxes;
};

std::int64_t IntAt(const json& a, std::size_t i, std::int64_t fallback = -1) {
  return a.is_array() && i < a.size() && a[i].is_number_integer() ? a[i].get<std::int64_t>() : fallback;
}

base::Result<Layout> ReadLayout(Session& s, const Viewport& v) {
  auto snap = s.Call("DOMSnapshot.captureSnapshot",
                     {{"computedStyles", {"overflow-x", "overflow-y"}}, {"includeDOMRects", false}});
  if (!snap) return std::unexpected(snap.error());
  const json& docs = Member(*snap, "documents");
  const json& strings = Member(*snap, "strings");
  if (!docs.is_array() || docs.empty() || !strings.is_array())
    return base::Errorf("DOMSnapshot.captureSnapshot: no document");
  const json& doc = docs[0];
  const json& nodes = Member(doc, "nodes");
  const json& layout = Member(doc, "layout");
  const json& parents = Member(nodes, "parentIndex");
  const json& backend = Member(nodes, "backendNodeId");
  const json& index = Member(layout, "nodeIndex");
  const json& bounds = Member(layout, "bounds");
  const json& styles = Member(layout, "styles");
  if (!index.is_array() || !bounds.is_array() || index.size() != bounds.size())
    return base::Errorf("DOMSnapshot.captureSnapshot: the layout does not add up");
  auto number = [](const json& n) { return n.is_number() ? n.get<double>() : 0.0; };
  const double scrollX = number(Member(doc, "scrollOffsetX")), scrollY = number(Member(doc, "scrollOffsetY"));

  auto word = [&](std::int64_t i) -> std::string_view {
    if (i < 0 || static_cast<std::size_t>(i) >= strings.size() || !strings[i].is_string()) return {};
    return strings[i].get_ref<const std::string&>();
  };
  auto toScreen = [&](const json& b) -> Rect {
    if (!b.is_array() || b.size() != 4) return {};
    for (const auto& n : b)
      if (!n.is_number()) return {};
    const double x = b[0].get<double>() - scrollX, y = b[1].get<double>() - scrollY;
    const double w = b[2].get<double>(), h = b[3].get<double>();
    return Rect::FromEdges(static_cast<std::int32_t>(std::lround(v.originX + x * v.scale)),
                           static_cast<std::int32_t>(std::lround(v.originY + y * v.scale)),
                           static_cast<std::int32_t>(std::lround(v.originX + (x + w) * v.scale)),
                           static_cast<std::int32_t>(std::lround(v.originY + (y + h) * v.scale)));
  };

  // Per DOM node: its box, and whether it clips what lies inside it.
  std::unordered_map<std::int64_t, std::pair<Rect, bool>> laid;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const std::int64_t node = IntAt(index, i);
    if (node < 0) continue;
    bool clips = false;
    if (styles.is_array() && i < styles.size()) {
      for (std::size_t k = 0; k < 2; ++k) {
        const auto overflow = word(IntAt(styles[i], k));
        if (!overflow.empty() && overflow != "visible") clips = true;
      }
    }
    // A node may have several layout pieces; the first is its own box.
    laid.try_emplace(node, toScreen(bounds[i]), clips);
  }

  Layout out;
  for (const auto& [node, box] : laid) {
    const std::int64_t id = IntAt(backend, static_cast<std::size_t>(node));
    if (id < 0) continue;
    Rect visible = box.first.Intersect(v.view);
    // No more steps than there are nodes: a chain that loops ends too.
    std::size_t steps = 0;
    for (std::int64_t p = IntAt(parents, static_cast<std::size_t>(node)); p >= 0 && steps < parents.size();
         p = IntAt(parents, static_cast<std::size_t>(p)), ++steps) {
      if (const auto it = laid.find(p); it != laid.end() && it->second.second)
        visible = visible.Intersect(it->second.first);
    }
    out.boxes.emplace(id, Layout::Box{box.first, visible});
  }
  return out;
}

// The value of one of the node's accessibility properties, or null.
const json* Property(const json& node, std::string_view name) {
  const auto props = node.find("properties");
  if (props == node.end() || !props->is_array()) return nullptr;
  for (const auto& p : *props) {
    if (p.is_object() && p.value("name", "") == name) {
      const auto v = p.find("value");
      if (v != p.end() && v->is_object() && v->contains("value")) return &Member(*v, "value");
    }
  }
  return nullptr;
}

bool Flag(const json& node, std::string_view name) {
  const json* v = Property(node, name);
  return v != nullptr && ((v->is_boolean() && v->get<bool>()) || (v->is_string() && *v == "true"));
}

std::string Text(const json& node, std::string_view key) { return base::lenient::Str(Member(node, key), "value"); }

PageElement ToElement(const json& node, std::int32_t type, const Layout& layout) {
  PageElement e;
  e.name = Text(node, "name");
  e.control_type = type;
  e.enabled = !Flag(node, "disabled");
  e.focused = Flag(node, "focused");
  if (Property(node, "expanded") != nullptr) e.expand_state = Flag(node, "expanded") ? 1 : 0;
  const json* checked = Property(node, "checked");
  if (type == kRadioButton) e.selected = Flag(node, "checked");
  if (Property(node, "selected") != nullptr) e.selected = Flag(node, "selected");
  if (type == kCheckBox && checked != nullptr)
    e.toggle_state = checked->is_string() && *checked == "mixed" ? 2 : Flag(node, "checked") ? 1 : 0;
  e.offscreen = true;
  if (const auto id = node.find("backendDOMNodeId"); id != node.end() && id->is_number_integer()) {
    if (const auto it = layout.boxes.find(id->get<std::int64_t>()); it != layout.boxes.end()) {
      e.rect = it->second.rect;
      e.offscreen = it->second.visible.Empty();
    }
  }
  return e;
}

// Every element below the document, in the tree's order.
base::Result<std::vector<PageElement>> ReadElements(Session& s, const Layout& layout) {
  auto tree = s.Call("Accessibility.getFullAXTree");
  if (!tree) return std::unexpected(tree.error());
  const json& nodes = Member(*tree, "nodes");
  if (!nodes.is_array() || nodes.empty()) return base::Errorf("Accessibility.getFullAXTree: no nodes");
  std::unordered_map<std::string_view, std::size_t> byId;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_object()) continue;
    if (const auto id = nodes[i].find("nodeId"); id != nodes[i].end() && id->is_string())
      byId.emplace(id->get_ref<const std::string&>(), i);
  }

  std::vector<PageElement> out;
  std::vector<std::size_t> stack{0};
  std::vector<bool> seen(nodes.size(), false);
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    if (seen[at]) continue;
    seen[at] = true;
    const json& n = nodes[at];
    bool leaf = false;
    if (at != 0 && !n.value("ignored", false)) {
      const std::string role = Text(n, "role");
      const auto t = ControlTypes().find(role);
      const std::int32_t type = t == ControlTypes().end() ? kGroup : t->second;
      if (role != "InlineTextBox" && role != "LineBreak") out.push_back(ToElement(n, type, layout));
      leaf = IsLeaf(type);
    }
    if (leaf) continue;
    const auto kids = n.find("childIds");
    if (kids == n.end() || !kids->is_array()) continue;
    for (auto k = kids->rbegin(); k != kids->rend(); ++k) {
      if (!k->is_string()) continue;
      if (const auto it = byId.find(k->get_ref<const std::string&>()); it != byId.end()) stack.push_back(it->second);
    }
  }
  return out;
}

// The WebSocket path of a page target, when its address is this port on the
// loopback address; the browser is never dialled anywhere else.
std::optional<std::string> LoopbackPath(const json& target, std::uint16_t port) {
  const std::string url = target.value("webSocketDebuggerUrl", "");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string prefix = fmt::format("ws://{}:{}/", host, port);
    if (url.starts_with(prefix)) return url.substr(prefix.size() - 1);
  }
  return std::nullopt;
}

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
      std::array<char, 256> host{};
      local = gethostname(host.data(), host.size() - 1) == 0 &&
              std::string_view(reinterpret_cast<const char*>(machine.value), machine.nitems) ==
                  std::string_view(host.data());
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
  const json targets = json::parse(list->body, nullptr, false);
  if (!targets.is_array()) return base::Errorf("could not look for the page: the browser's list is not JSON");

  std::vector<std::string> pages;
  for (const auto& t : targets) {
    if (!t.is_object() || t.value("type", "") != "page") continue;
    if (auto path = LoopbackPath(t, port)) pages.push_back(std::move(*path));
  }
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
    auto layout = ReadLayout(*s, *v);
    if (!layout) return base::Wrapf(layout.error(), "could not read the page");
    auto elements = ReadElements(*s, *layout);
    if (!elements) return base::Wrapf(elements.error(), "could not read the page");
    return Page{v->view, std::move(*elements)};
  }
  if (last) return base::Wrapf(*last, "could not read the page");
  return base::Errorf("the browser window has no page the debugging port shows");
}

}  // namespace zelt::platform::x11
