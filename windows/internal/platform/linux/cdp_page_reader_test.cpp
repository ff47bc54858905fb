#include "windows/internal/platform/linux/cdp_page_reader.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "tests/support/needs.h"
#include "tests/support/wait.h"
#include "windows/internal/platform/testing/chromium.h"
#include "windows/internal/platform/linux/x11_desktop.h"
#include "windows/internal/platform/testing/xvfb.h"
#include "windows/internal/platform/testing/xvfb_fixture.h"

// Xlib last: its macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zelt::platform::x11 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DevToolsPortTest, ReadsThePortFromTheCommandLine) {
  const std::string profile = (fs::temp_directory_path() / fmt::format("zelt-devtools-{}", getpid())).string();
  fs::create_directories(profile);
  ASSERT_TRUE(base::WriteFile(profile + "/DevToolsActivePort", "41234\n/devtools/browser/abc\n"));
  const std::string emptyProfile = profile + "/none";
  struct Case {
    std::vector<std::string> args;
    std::uint16_t want;
  } cases[] = {
      {{"chromium", "--remote-debugging-port=9222"}, 9222},
      {{"chromium", "--remote-debugging-port=9222", "--remote-debugging-port=9333"}, 9333},  // the last wins
      {{"chromium", "--remote-debugging-port=0", "--user-data-dir=" + profile}, 41234},
      {{"chromium", "--user-data-dir=" + profile}, 0},  // no port asked for: an old file means nothing
      {{"chromium", "--remote-debugging-port=0", "--user-data-dir=" + emptyProfile}, 0},
      {{"chromium", "--remote-debugging-port=0"}, 0},
      {{"chromium", "--remote-debugging-port=70000"}, 0},
      {{"chromium", "--remote-debugging-port=12ab"}, 0},
      {{"chromium", "--remote-debugging-port", "9222"}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DevToolsPort(c.args), c.want) << fmt::format("{}", fmt::join(c.args, " "));
  }
  fs::remove_all(profile);
}

constexpr std::string_view kFixture = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Reader fixture</title></head>
<body style="margin:0; font: 16px sans-serif">
<h1 style="margin:0; height:40px">Heading one</h1>
<p>Plain text</p>
<label><input type="radio" name="r" checked> Red</label>
<label><input type="radio" name="r"> Blue</label>
<label><input type="checkbox" id="box"> Box</label>
<label><input type="checkbox" checked> Ticked</label>
<button disabled>Off</button>
<button aria-expanded="false"><span>Opens</span></button>
<button aria-expanded="true">Opened</button>
<input type="text" aria-label="Typed" id="typed" value="some text">
<div role="tablist"><button role="tab" aria-selected="true">First tab</button><button role="tab" aria-selected="false">Second tab</button></div>
<div id="scroller" style="height:60px; overflow:auto"><p style="margin:0; height:60px">Inside top</p><p style="margin:0">Inside below</p></div>
<div hidden>Hidden text</div>
<p id="far" style="margin-top:3000px">Far below</p>
<script>
document.getElementById('box').indeterminate = true;
document.getElementById('typed').focus();
// A page cannot mislead the reader about where its window is.
Object.defineProperty(window, 'screenY', {value: 5000});
Object.defineProperty(window, 'innerHeight', {value: 10});
</script>
</body></html>)";

constexpr std::int32_t kButton = 50000, kCheckBox = 50002, kEdit = 50004, kRadio = 50013, kTabItem = 50019,
                       kText = 50020;

// One X server, one browser window showing the fixture, and the reader.
class CdpPageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELT_NEED(Xvfb::Needed());
    ZELT_NEED(Chromium::Needed());
    server_ = std::make_unique<base::http::Server>(base::http::Options{}, [](base::http::Exchange& ex) {
      const std::string body = ex.Req().path == "/second"
                                   ? "<title>Second page</title><p>Only in the second tab</p>"
                                   : std::string(kFixture);
      ex.Reply(base::http::Response::Text(200, body, "text/html; charset=utf-8"));
    });
    ASSERT_TRUE(server_->Start());
    auto x = Xvfb::Start({1024, 768});
    ASSERT_TRUE(x) << x.error().Text();
    xvfb_ = std::move(*x);
    auto c = Chromium::Start(xvfb_->display(), {800, 600}, fmt::format("http://127.0.0.1:{}/", server_->Port()));
    ASSERT_TRUE(c) << c.error().Text();
    chromium_ = std::move(*c);
    auto desk = X11Desktop::Open(xvfb_->display());
    ASSERT_TRUE(desk) << desk.error().Text();
    desk_ = *desk;
    auto reader = CdpPageReader::Open(xvfb_->display());
    ASSERT_TRUE(reader) << reader.error().Text();
    reader_ = *reader;
    window_ = WindowTitled("Reader fixture");
    ASSERT_NE(window_, 0u);
  }
  void TearDown() override {
    reader_.reset();
    desk_.reset();
    chromium_.reset();
    xvfb_.reset();
    if (server_) server_->Stop();
  }

  WindowId WindowTitled(std::string_view title) {
    WindowId found = 0;
    zelt::testkit::WaitUntil([&] {
      for (const auto& w : desk_->Windows())
        if (w.visible && w.title.find(title) != std::string::npos) found = w.id;
      return found != 0;
    }, 20s);
    return found;
  }

  Page Read() {
    auto page = reader_->ReadPage(window_);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? *page : Page{};
  }

  // The element's box as the page itself measures it, on the screen.
  Rect BoxOnScreen(const Page& page, std::string_view id) {
    auto r = chromium_->Evaluate(
        fmt::format("(() => {{ const r = document.getElementById('{}').getBoundingClientRect();"
                    " return [r.left, r.top, r.right, r.bottom].map(Math.round); }})()",
                    id));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    const auto v = r->get<std::vector<int>>();
    return Rect::FromEdges(page.document.min.x + v[0], page.document.min.y + v[1], page.document.min.x + v[2],
                           page.document.min.y + v[3]);
  }

  static std::vector<const PageElement*> Named(const Page& p, std::string_view name) {
    std::vector<const PageElement*> out;
    for (const auto& e : p.elements)
      if (e.name == name) out.push_back(&e);
    return out;
  }

  static const PageElement* Find(const Page& p, std::int32_t type, std::string_view name) {
    for (const auto& e : p.elements)
      if (e.control_type == type && e.name == name) return &e;
    return nullptr;
  }

  std::unique_ptr<base::http::Server> server_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Chromium> chromium_;
  std::shared_ptr<X11Desktop> desk_;
  std::shared_ptr<CdpPageReader> reader_;
  WindowId window_ = 0;
};

TEST_F(CdpPageReaderTest, ReadsRolesStatesAndScreenBoxes) {
  const Page page = Read();
  // The page's viewport: the window's width, below the browser's own bars.
  auto window = desk_->WindowBounds(window_);
  ASSERT_TRUE(window);
  EXPECT_EQ(page.document.min.x, window->min.x);
  EXPECT_EQ(page.document.max, window->max);
  EXPECT_GT(page.document.min.y, window->min.y);

  using S = std::optional<bool>;
  using I = std::optional<std::int32_t>;
  struct Case {
    std::int32_t type;
    std::string name;
    bool enabled;
    I expand;
    S selected;
    I toggle;
    bool focused;
  } cases[] = {
      {kText, "Heading one", true, {}, {}, {}, false},
      {kText, "Plain text", true, {}, {}, {}, false},
      {kRadio, "Red", true, {}, true, {}, false},
      {kRadio, "Blue", true, {}, false, {}, false},
      {kCheckBox, "Box", true, {}, {}, 2, false},
      {kCheckBox, "Ticked", true, {}, {}, 1, false},
      {kButton, "Off", false, {}, {}, {}, false},
      {kButton, "Opens", true, 0, {}, {}, false},
      {kButton, "Opened", true, 1, {}, {}, false},
      {kEdit, "Typed", true, {}, {}, {}, true},
      {kTabItem, "First tab", true, {}, true, {}, false},
      {kTabItem, "Second tab", true, {}, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageElement* e = Find(page, c.type, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->enabled, c.enabled);
    EXPECT_EQ(e->expand_state, c.expand);
    EXPECT_EQ(e->selected, c.selected);
    EXPECT_EQ(e->toggle_state, c.toggle);
    EXPECT_EQ(e->focused.value_or(false), c.focused);
    EXPECT_FALSE(e->offscreen);
  }
  EXPECT_EQ(Find(page, kEdit, "Typed")->rect, BoxOnScreen(page, "typed"));

  // A control's own content is not listed apart from it, and hidden parts not at all.
  EXPECT_EQ(Named(page, "Opens").size(), 1u);
  EXPECT_TRUE(Named(page, "some text").empty());
  EXPECT_TRUE(Named(page, "Hidden text").empty());
  // Below the view, and below the end of a box that scrolls by itself.
  ASSERT_NE(Find(page, kText, "Far below"), nullptr);
  EXPECT_TRUE(Find(page, kText, "Far below")->offscreen);
  ASSERT_NE(Find(page, kText, "Inside below"), nullptr);
  EXPECT_TRUE(Find(page, kText, "Inside below")->offscreen);
  EXPECT_FALSE(Find(page, kText, "Inside top")->offscreen);
}

TEST_F(CdpPageReaderTest, BoxesFollowTheScrolling) {
  auto scrolled = chromium_->Evaluate("document.getElementById('scroller').scrollTop = 60;"
                                      "document.getElementById('far').scrollIntoView({block: 'end'}); true");
  ASSERT_TRUE(scrolled) << scrolled.error().Text();
  const Page page = Read();
  const PageElement* far = Find(page, kText, "Far below");
  ASSERT_NE(far, nullptr);
  EXPECT_FALSE(far->offscreen);
  EXPECT_EQ(far->rect.Intersect(BoxOnScreen(page, "far")), far->rect);  // the text lies in its paragraph
  EXPECT_LE(far->rect.max.y, page.document.max.y);
  EXPECT_TRUE(Find(page, kText, "Heading one")->offscreen);

  auto back = chromium_->Evaluate("window.scrollTo(0, 0); true");
  ASSERT_TRUE(back) << back.error().Text();
  const Page top = Read();
  EXPECT_FALSE(Find(top, kText, "Inside below")->offscreen);
  EXPECT_TRUE(Find(top, kText, "Inside top")->offscreen);
}

TEST_F(CdpPageReaderTest, ReadsOnlyTheTabTheWindowShows) {
  const std::string devtools = fmt::format("http://127.0.0.1:{}/json", chromium_->port());
  std::string first;
  auto list = base::http::Do({.url = devtools + "/list", .timeout = 10s});
  ASSERT_TRUE(list);
  for (const auto& t : nlohmann::json::parse(list->body))
    if (t.value("title", "") == "Reader fixture") first = t.value("id", "");
  ASSERT_FALSE(first.empty()) << list->body;

  // Shows in the page's words within a few reads, as a tab takes a moment to switch.
  auto shows = [&](std::string_view text, std::string_view not_text) {
    return zelt::testkit::WaitUntil([&] {
      auto page = reader_->ReadPage(window_);
      return page && !Named(*page, text).empty() && Named(*page, not_text).empty();
    }, 10s);
  };
  auto opened = base::http::Do(
      {.method = "PUT", .url = fmt::format("{}/new?http://127.0.0.1:{}/second", devtools, server_->Port()),
       .timeout = 10s});
  ASSERT_TRUE(opened && opened->status == 200) << (opened ? opened->body : opened.error().Text());
  EXPECT_TRUE(shows("Only in the second tab", "Heading one"));
  // Back to the first tab: the newer one, now hidden, is listed first by the browser.
  auto back = base::http::Do({.url = devtools + "/activate/" + first, .timeout = 10s});
  ASSERT_TRUE(back && back->status == 200);
  EXPECT_TRUE(shows("Heading one", "Only in the second tab"));
}

TEST_F(CdpPageReaderTest, WindowsThatAreNotABrowsersFail) {
  auto painter = Painter::Connect(xvfb_->display());
  ASSERT_TRUE(painter) << painter.error().Text();
  // This test program opened no debugging port.
  TestWindow window;
  window.bounds = {{10, 10}, {110, 110}};
  window.net_title = "Not a browser";
  auto ours = (*painter)->CreateWindow(window);
  ASSERT_TRUE(ours);
  window.net_title = "Nobody's";
  window.announce_pid = false;
  auto anonymous = (*painter)->CreateWindow(window);
  ASSERT_TRUE(anonymous);
  struct Case {
    WindowId window;
    std::string want;
  } cases[] = {
      {*ours,
       "the browser was not started with a debugging port (--remote-debugging-port); quit it and start it again "
       "as: zelt_platform_test --remote-debugging-port=9222"},
      {*anonymous, "it does not name its process"},
      {0x7fffff, "no window 0x7fffff"},
  };
  for (const auto& c : cases) {
    auto page = reader_->ReadPage(c.window);
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().Text().find(c.want), std::string::npos) << page.error().Text();
  }
  painter->reset();
}


using json = nlohmann::json;

// A browser's debugging port that answers each command from a table, as
// another browser version might: the window belongs to a process whose
// command line names the port.
class CdpPageReaderRepliesTest : public XvfbTest {
 protected:
  static void SetUpTestSuite() { StartServer({400, 300}); }

  void SetUp() override {
    XvfbTest::SetUp();
    if (!Ready()) return;
    replies_ = {
        {"Page.getFrameTree", json::parse(R"({"frameTree": {"frame": {"id": "main", "loaderId": "first"}}})")},
        {"Runtime.evaluate", json::parse(R"({"result": {"type": "object", "value": {"visible": true,
            "x": 10, "y": 10, "ow": 100, "oh": 100, "iw": 100, "ih": 80, "dpr": 1}}})")},
        // Nodes 0 and 1 name each other as parent.
        {"DOMSnapshot.captureSnapshot", json::parse(R"({"documents": [{
            "nodes": {"parentIndex": [1, 0], "backendNodeId": [5, 6]},
            "layout": {"nodeIndex": [0], "bounds": [[0, 0, 10, 10]]}}], "strings": []})")},
        {"Accessibility.getFullAXTree", json::parse(R"({"nodes": [{"nodeId": "1", "childIds": ["2"]},
            {"nodeId": "2", "role": {"value": "button"}, "name": {"value": "Go"}, "backendDOMNodeId": 5}]})")},
    };
    server_ = std::make_unique<base::http::Server>(base::http::Options{},
                                                   [this](base::http::Exchange& ex) { Answer(ex); });
    ASSERT_TRUE(server_->Start());

    // Stays until killed; only its command line matters. A group of its own,
    // so that its sleep goes with it.
    const std::string port = fmt::format("--remote-debugging-port={}", server_->Port());
    std::vector<std::string> args{"/bin/sh", "-c", "sleep 60; :", "sh", port};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int spawned = posix_spawn(&browser_, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);

    TestWindow window;
    window.bounds = {{10, 10}, {110, 110}};
    window.net_title = "Fake browser";
    window.announce_pid = false;
    auto w = painter_->CreateWindow(window);
    ASSERT_TRUE(w) << w.error().Text();
    window_ = *w;
    ::Display* dpy = XOpenDisplay(display().c_str());
    ASSERT_NE(dpy, nullptr);
    const long pid = browser_;
    XChangeProperty(dpy, static_cast<::Window>(window_), XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  void TearDown() override {
    if (browser_ > 0) {
      kill(-browser_, SIGKILL);
      waitpid(browser_, nullptr, 0);
    }
    if (server_) server_->Stop();
    XvfbTest::TearDown();
  }

  void Answer(base::http::Exchange& ex) {
    if (ex.Req().path == "/json/list") {
      const json list{{{"type", "page"},
                       {"id", "fake"},
                       {"webSocketDebuggerUrl", fmt::format("ws://127.0.0.1:{}/devtools/page/fake", server_->Port())}}};
      ex.Reply(base::http::Response::Json(200, list.dump()));
      return;
    }
    auto ws = ex.AcceptWebSocket();
    if (!ws) return;
    while (auto text = (*ws)->Receive()) {
      const json call = json::parse(*text);
      const std::string method = call.at("method");
      json reply{{"id", call.at("id")}};
      {
        std::lock_guard lock(mu_);
        if (method == "Page.createIsolatedWorld") ++worlds_;
        const auto given = replies_.find(method);
        if (method == "Runtime.evaluate" && gone_.contains(call.at("params").value("contextId", std::int64_t{0})))
          reply["error"] = {{"code", -32000}, {"message", "Cannot find context with specified id"}};
        else if (given != replies_.end())
          reply["result"] = given->second;
        else if (method == "Page.createIsolatedWorld")
          reply["result"] = {{"executionContextId", worlds_}};
      }
      if (!(*ws)->SendText(reply.dump())) return;
    }
  }

  base::Result<Page> Read() {
    auto reader = CdpPageReader::Open(display());
    if (!reader) return std::unexpected(reader.error());
    return (*reader)->ReadPage(window_);
  }

  std::mutex mu_;
  std::map<std::string, json> replies_;  // result by method
  std::set<std::int64_t> gone_;          // contexts the page no longer has
  int worlds_ = 0;                       // isolated worlds made

  std::unique_ptr<base::http::Server> server_;
  pid_t browser_ = 0;
  WindowId window_ = 0;
};

TEST_F(CdpPageReaderRepliesTest, RepliesOfAnotherShapeFailCleanly) {
  if (!Ready()) return;
  struct Case {
    std::string what, method;
    std::string result;
    std::string want;  // in the error; none when the page reads
  } cases[] = {
      {"parents that loop", "", "", ""},
      {"no main frame", "Page.getFrameTree", R"({"frameTree": []})", "no main frame"},
      {"a frame id that is no text", "Page.getFrameTree", R"({"frameTree": {"frame": {"id": 3}}})", "no main frame"},
      {"a world without context", "Page.createIsolatedWorld", "{}", "no context"},
      {"an evaluation without value", "Runtime.evaluate", R"({"result": 1})", "no value"},
      {"a snapshot without strings", "DOMSnapshot.captureSnapshot", R"({"documents": [{}]})", "no document"},
      {"a document without layout", "DOMSnapshot.captureSnapshot", R"({"documents": [{"nodes": {}}], "strings": []})",
       "the layout does not add up"},
      {"a document that is no object", "DOMSnapshot.captureSnapshot", R"({"documents": [7], "strings": []})",
       "the layout does not add up"},
      {"a tree without nodes", "Accessibility.getFullAXTree", R"({"tree": 1})", "no nodes"},
  };
  const Rect view{{10, 30}, {110, 110}}, button{{10, 30}, {20, 40}};
  const auto usual = replies_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      replies_ = usual;
      if (!c.method.empty()) replies_[c.method] = json::parse(c.result);
    }
    auto page = Read();
    if (!c.want.empty()) {
      ASSERT_FALSE(page);
      EXPECT_NE(page.error().Text().find(c.want), std::string::npos) << page.error().Text();
      continue;
    }
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->document, view);
    ASSERT_EQ(page->elements.size(), 1u);
    EXPECT_EQ(page->elements[0].name, "Go");
    EXPECT_EQ(page->elements[0].rect, button);
  }
}

TEST_F(CdpPageReaderRepliesTest, KeepsItsWorldWhileThePageHasIt) {
  if (!Ready()) return;
  auto reader = CdpPageReader::Open(display());
  ASSERT_TRUE(reader) << reader.error().Text();
  auto read = [&] {
    auto page = (*reader)->ReadPage(window_);
    EXPECT_TRUE(page) << page.error().Text();
    std::lock_guard lock(mu_);
    return worlds_;
  };
  EXPECT_EQ(read(), 1);
  EXPECT_EQ(read(), 1);
  {
    std::lock_guard lock(mu_);
    gone_.insert(1);
  }
  EXPECT_EQ(read(), 2);
  {
    // Another document in the same frame.
    std::lock_guard lock(mu_);
    replies_["Page.getFrameTree"]["frameTree"]["frame"]["loaderId"] = "second";
  }
  EXPECT_EQ(read(), 3);
  EXPECT_EQ(read(), 3);
}

}  // namespace
}  // namespace zelt::platform::x11
