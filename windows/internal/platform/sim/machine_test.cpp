#include "windows/internal/platform/sim/machine.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "windows/internal/platform/sim/manual_clock.h"
#include "windows/internal/platform/sim/testing/colours.h"

namespace zelt::platform::sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
using namespace colours;

class PlatformSimTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Machine> m = std::make_shared<Machine>(clock);
};

// A visible window that takes the focus and draws itself.
Window Win(std::string title, Rect bounds = {}, std::string program = "") {
  Window w;
  w.title = std::move(title);
  w.bounds = bounds;
  w.program = std::move(program);
  return w;
}

// As Win, then changed by change.
template <typename F>
Window WinWith(std::string title, Rect bounds, F change) {
  Window w = Win(std::move(title), bounds);
  change(w);
  return w;
}

std::vector<WindowId> Ids(const std::vector<WindowInfo>& ws) {
  std::vector<WindowId> out;
  for (const auto& w : ws) out.push_back(w.id);
  return out;
}

TEST_F(PlatformSimTest, DisplaysListInOrderAndSpanTheVirtualDesktop) {
  struct Case {
    std::string name;
    std::vector<Display> add;
    std::vector<Display> want;
    Rect virtual_desktop;
  };
  const Display primary{R"(\\.\DISPLAY1)", {{0, 0}, {1920, 1080}}, true};
  const Display left_above{R"(\\.\DISPLAY2)", {{-1280, -200}, {0, 824}}, false};
  const Display swapped{R"(\\.\DISPLAY3)", {{3200, 1080}, {1920, 0}}, false};
  const Display swapped_fixed{R"(\\.\DISPLAY3)", {{1920, 0}, {3200, 1080}}, false};
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"one", {primary}, {primary}, primary.bounds},
      {"left and above the primary", {primary, left_above}, {primary, left_above}, {{-1280, -200}, {1920, 1080}}},
      {"corners given swapped", {swapped, primary}, {swapped_fixed, primary}, {{0, 0}, {3200, 1080}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->ClearDisplays();
    for (const auto& d : c.add) m->AddDisplay(d);
    auto got = m->Displays();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(m->VirtualDesktop(), c.virtual_desktop);
  }
}

// Two displays of different heights side by side, a window in front, one
// behind it whose picture is smaller than the window, and two that must not
// show (hidden, minimised).
class PlatformSimCopyTest : public PlatformSimTest {
 protected:
  void SetUp() override {
    m->AddDisplay({"A", {{0, 0}, {4, 2}}, true});
    m->AddDisplay({"B", {{4, 0}, {8, 4}}, false});
    ASSERT_TRUE(m->PaintDisplay(0, Image::Filled(4, 2, kRed)));
    ASSERT_TRUE(m->PaintDisplay(1, Image::Filled(4, 4, kGreen)));
    front = m->AddWindow(Win("front", {{3, 1}, {5, 3}}));
    behind = m->AddWindow(Win("behind", {{2, 0}, {6, 2}}));
    const WindowId hidden = m->AddWindow(WinWith("hidden", {{0, 0}, {8, 4}}, [](Window& w) { w.visible = false; }));
    const WindowId minimised = m->AddWindow(WinWith("min", {{0, 0}, {8, 4}}, [](Window& w) { w.minimised = true; }));
    ASSERT_TRUE(m->PaintWindow(front, Image::Filled(2, 2, kBlue)));
    ASSERT_TRUE(m->PaintWindow(behind, Image::Filled(2, 1, kWhite)));
    ASSERT_TRUE(m->PaintWindow(hidden, Image::Filled(8, 4, kYellow)));
    ASSERT_TRUE(m->PaintWindow(minimised, Image::Filled(8, 4, kYellow)));
  }

  // What the scene shows at desktop point (x, y).
  static Bgra Expected(int x, int y) {
    const bool on_a = x >= 0 && x < 4 && y >= 0 && y < 2;
    const bool on_b = x >= 4 && x < 8 && y >= 0 && y < 4;
    if (!on_a && !on_b) return kBlack;
    if (x >= 3 && x < 5 && y >= 1 && y < 3) return kBlue;
    if (x >= 2 && x < 6 && y >= 0 && y < 2) return (x < 4 && y < 1) ? kWhite : kBlack;
    return on_a ? kRed : kGreen;
  }

  WindowId front = 0;
  WindowId behind = 0;
};

TEST_F(PlatformSimCopyTest, CopiesWhatTheDesktopShowsAndBlackOutsideTheDisplays) {
  const struct {
    std::string name;
    Rect area;
  } cases[] = {
      {"inside one display", {{0, 0}, {2, 2}}},
      {"across both displays", {{1, 0}, {7, 2}}},
      {"the virtual desktop, with the gap below the shorter display", {{0, 0}, {8, 4}}},
      {"partly off the desktop", {{-3, -2}, {10, 6}}},
      {"wholly off the desktop", {{20, 20}, {23, 22}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = m->CopyDesktop(c.area);
    ASSERT_TRUE(img) << img.error().Text();
    ASSERT_EQ(img->width, c.area.Width());
    ASSERT_EQ(img->height, c.area.Height());
    ASSERT_EQ(img->stride, 4 * img->width);
    ASSERT_TRUE(img->Valid());
    for (int y = 0; y < img->height; ++y) {
      for (int x = 0; x < img->width; ++x) {
        const int dx = c.area.min.x + x, dy = c.area.min.y + y;
        ASSERT_EQ(img->At(x, y), Expected(dx, dy)) << "at " << dx << "," << dy;
      }
    }
  }
  const auto copies = m->Copies();
  ASSERT_EQ(copies.size(), std::size(cases));
  EXPECT_EQ(copies[1].window, 0u);
  EXPECT_EQ(copies[1].area, cases[1].area);
}

// A lone display whose picture does not match its size: black where the
// picture ends, cut where it runs past the display's edge.
TEST_F(PlatformSimTest, ADisplayShowsItsPictureCutToItsBounds) {
  m->AddDisplay({"A", {{10, 20}, {14, 23}}, true});
  const struct {
    std::string name;
    Image canvas;
    Rect painted;  // where the desktop shows red
  } cases[] = {
      {"smaller than the display", Image::Filled(2, 2, kRed), {{10, 20}, {12, 22}}},
      {"larger than the display", Image::Filled(9, 9, kRed), {{10, 20}, {14, 23}}},
      {"a stride with padding", Image{3, 1, 16, std::vector<std::uint8_t>(16, 0)}, {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.painted.Empty()) {
      for (int x = 0; x < 3; ++x) c.canvas.pix[4 * x + 2] = 255;
      c.painted = {{10, 20}, {13, 21}};
    }
    ASSERT_TRUE(m->PaintDisplay(0, c.canvas));
    const Rect area{{9, 19}, {16, 24}};
    auto img = m->CopyDesktop(area);
    ASSERT_TRUE(img) << img.error().Text();
    ASSERT_EQ(img->pix.size(), 7u * 5u * 4u);
    for (int y = 0; y < img->height; ++y) {
      for (int x = 0; x < img->width; ++x) {
        const int dx = area.min.x + x, dy = area.min.y + y;
        const bool red = dx >= c.painted.min.x && dx < c.painted.max.x && dy >= c.painted.min.y && dy < c.painted.max.y;
        EXPECT_EQ(img->At(x, y).r, red ? 255 : 0) << "at " << dx << "," << dy;
        EXPECT_EQ(img->At(x, y).g, 0) << "at " << dx << "," << dy;
      }
    }
  }
}

TEST_F(PlatformSimTest, QueuedRepaintsWaitTheirTurnAndNameADisplay) {
  m->AddDisplay({"A", {{0, 0}, {2, 2}}, true});
  auto paint = [](Bgra c) { return [c] { return Image::Filled(2, 2, c); }; };
  EXPECT_FALSE(m->QueuePaints({{0ms, 0, paint(kRed)}, {0ms, 1, paint(kBlue)}}));
  auto colour = [&] { return m->CopyDesktop({{0, 0}, {2, 2}})->At(1, 1); };
  EXPECT_EQ(colour(), kBlack);  // the refused queue left nothing behind

  ASSERT_TRUE(m->QueuePaints({{2s, 0, paint(kRed)}, {1s, 0, paint(kBlue)}}));
  clock->Advance(5s);
  EXPECT_EQ(colour(), kBlack);  // the first look starts the wait
  clock->Advance(2s);
  auto window = m->AddWindow(Win("w", {{0, 0}, {1, 1}}));
  ASSERT_TRUE(m->CopyWindow(window));  // a look at a window counts too
  EXPECT_EQ(colour(), kRed);
  m->ClearDisplays();
  m->AddDisplay({"B", {{0, 0}, {2, 2}}, true});
  clock->Advance(1s);
  EXPECT_EQ(colour(), kBlue);
}

TEST_F(PlatformSimCopyTest, RefusesEmptyAndHugeAreas) {
  const Rect cases[] = {
      {{0, 0}, {0, 4}},
      {{0, 0}, {4, 0}},
      {{5, 5}, {2, 8}},
      {{0, 0}, {100000, 100000}},
      {{-2147483647, 0}, {2147483647, 1}},
  };
  for (const auto& area : cases) {
    SCOPED_TRACE(testing::Message() << area.Width() << "x" << area.Height());
    EXPECT_FALSE(m->CopyDesktop(area));
  }
}

TEST_F(PlatformSimCopyTest, AWindowCopiesItselfWhereverItIsCovered) {
  auto img = m->CopyWindow(behind);
  ASSERT_TRUE(img) << img.error().Text();
  ASSERT_EQ(img->width, 4);
  ASSERT_EQ(img->height, 2);
  EXPECT_EQ(img->At(0, 0), kWhite);
  EXPECT_EQ(img->At(1, 0), kWhite);
  EXPECT_EQ(img->At(2, 1), kBlack);  // beyond its picture, and covered on the desktop
  EXPECT_EQ(img->At(3, 0), kBlack);

  Window grown = *m->WindowState(behind);
  grown.bounds = {{2, 0}, {8, 3}};
  ASSERT_TRUE(m->SetWindow(behind, grown));
  auto bigger = m->CopyWindow(behind);
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->width, 6);
  EXPECT_EQ(bigger->height, 3);
  EXPECT_EQ(bigger->stride, 24);
  EXPECT_EQ(img->width, 4);  // the earlier copy keeps its own pixels

  grown.prints_itself = false;
  ASSERT_TRUE(m->SetWindow(behind, grown));
  EXPECT_FALSE(m->CopyWindow(behind));
  m->RemoveWindow(behind);
  EXPECT_FALSE(m->CopyWindow(behind));
  EXPECT_EQ(m->Copies().size(), 4u);
}

TEST_F(PlatformSimTest, WindowsListFrontToBackAndFollowTheForeground) {
  const WindowId a = m->AddWindow(Win("Alpha", {{0, 0}, {10, 10}}, "chrome.exe"));
  const WindowId b = m->AddWindow(WinWith("Beta", {{30, 40}, {10, 20}}, [](Window& w) { w.minimised = true; }));
  const WindowId c = m->AddWindow(WinWith("", {}, [](Window& w) { w.visible = false; }));
  const WindowId stubborn = m->AddWindow(WinWith("Stubborn", {}, [](Window& w) { w.takes_focus = false; }));

  EXPECT_EQ(m->Windows(), (std::vector<WindowInfo>{
                              {a, "Alpha", true, false},
                              {b, "Beta", true, true},
                              {c, "", false, false},
                              {stubborn, "Stubborn", true, false},
                          }));
  EXPECT_EQ(m->WindowProgram(a), "chrome.exe");
  EXPECT_EQ(m->WindowBounds(b), (Rect{{10, 20}, {30, 40}}));
  EXPECT_EQ(m->Foreground(), 0u);

  clock->Advance(1s);
  m->BringToFront(c);
  EXPECT_EQ(m->Foreground(), c);
  EXPECT_EQ(Ids(m->Windows()), (std::vector<WindowId>{c, a, b, stubborn}));

  m->BringToFront(stubborn);
  EXPECT_EQ(m->Foreground(), c);
  EXPECT_EQ(Ids(m->Windows()), (std::vector<WindowId>{c, a, b, stubborn}));

  EXPECT_TRUE(m->IsMinimised(b));
  m->Restore(b);
  EXPECT_FALSE(m->IsMinimised(b));
  ASSERT_TRUE(m->SetForeground(b));
  EXPECT_EQ(Ids(m->Windows()), (std::vector<WindowId>{b, c, a, stubborn}));

  const auto calls = m->WindowCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, WindowCall::kBringToFront);
  EXPECT_EQ(calls[0].window, c);
  EXPECT_EQ(calls[0].at, clock->Now());
  EXPECT_EQ(calls[1].window, stubborn);
  EXPECT_EQ(calls[2].kind, WindowCall::kRestore);

  m->RemoveWindow(b);
  EXPECT_FALSE(m->WindowExists(b));
  EXPECT_EQ(m->Foreground(), 0u);
  EXPECT_EQ(m->WindowTitle(b), "");
  EXPECT_EQ(m->WindowProgram(b), "");
  EXPECT_FALSE(m->WindowBounds(b));
  EXPECT_FALSE(m->SetForeground(b));
  EXPECT_EQ(Ids(m->Windows()), (std::vector<WindowId>{c, a, stubborn}));
}

TEST_F(PlatformSimTest, TitlesAreCutAsTheSystemsTitleBufferCutsThem) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const struct {
    std::string title;
    std::string want;
  } cases[] = {
      {std::string(511, 'a'), std::string(511, 'a')},
      {std::string(600, 'a'), std::string(511, 'a')},
      {std::string(509, 'a') + emoji, std::string(509, 'a') + emoji},
      {std::string(510, 'a') + emoji, std::string(510, 'a')},
      {[] { std::string s; for (int i = 0; i < 600; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 511; ++i) s += "\xC3\xA9"; return s; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.size());
    const WindowId id = m->AddWindow(Win(c.title));
    EXPECT_EQ(m->WindowTitle(id), c.want);
    EXPECT_EQ(m->Windows().back().title, c.want);
  }
}

TEST_F(PlatformSimTest, InputBatchesAreRecordedWithWhatTheSystemTook) {
  m->PlaceCursor({5, 6});
  EXPECT_EQ(m->CursorPos(), (Point{5, 6}));
  m->MoveCursor({100, 200});
  clock->Advance(40ms);
  const std::vector<InputEvent> click{MouseEvent{0, 0, 0, kMouseLeftDown}, MouseEvent{0, 0, 0, kMouseLeftUp}};
  const std::vector<InputEvent> keys{KeyEvent{0, 'x', kKeyUnicode}, KeyEvent{0, 'x', kKeyUnicode | kKeyUp}};

  m->CapInput(1, "Access is denied.", 1);
  const SendResult short_send = m->Send(click);
  EXPECT_EQ(short_send.inserted, 1u);
  EXPECT_EQ(short_send.error, "Access is denied.");
  const SendResult full = m->Send(keys);
  EXPECT_EQ(full.inserted, 2u);
  EXPECT_EQ(full.error, "");
  EXPECT_EQ(m->Send({}).inserted, 0u);

  EXPECT_EQ(m->CursorPos(), (Point{100, 200}));
  const auto moves = m->CursorMoves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].to, (Point{100, 200}));
  const auto batches = m->InputBatches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].events, click);
  EXPECT_EQ(batches[0].inserted, 1u);
  EXPECT_EQ(batches[0].at - moves[0].at, 40ms);
  EXPECT_EQ(batches[1].events, keys);
  EXPECT_EQ(batches[1].inserted, 2u);
  EXPECT_TRUE(batches[2].events.empty());
}

TEST_F(PlatformSimTest, PageReadsServeQueuedResultsThenThePage) {
  const WindowId browser = m->AddWindow(Win("Quiz - Chrome"));
  const WindowId blank = m->AddWindow(Win("Blank"));
  // An indeterminate check box whose rectangle comes with its corners swapped.
  PageElement box;
  box.name = "Agree";
  box.control_type = 50002;
  box.rect = {{40, 30}, {10, 20}};
  box.enabled = true;
  box.toggle_state = 2;
  m->SetPage(browser, {{{0, 0}, {800, 600}}, {box}});
  m->QueuePageReads(browser, {base::Errorf("could not read the page (0x80004005)"), Page{{{0, 0}, {800, 600}}, {}}});

  auto first = m->ReadPage(browser);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "could not read the page (0x80004005)");
  auto second = m->ReadPage(browser);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->elements.empty());
  clock->Advance(300ms);
  auto third = m->ReadPage(browser);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->elements.size(), 1u);
  EXPECT_EQ(third->elements[0].rect, (Rect{{10, 20}, {40, 30}}));
  EXPECT_EQ(third->elements[0].toggle_state, 2);
  EXPECT_FALSE(third->elements[0].selected.has_value());
  auto again = m->ReadPage(browser);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *third);

  EXPECT_EQ(m->ReadPage(blank).error().Text(), "the browser window has no page UI Automation can read");
  m->RemoveWindow(browser);
  EXPECT_EQ(m->ReadPage(browser).error().Text(), "could not read the browser window (0x80070578)");

  const auto reads = m->PageReads();
  ASSERT_EQ(reads.size(), 6u);
  EXPECT_EQ(reads[2].at - reads[1].at, 300ms);
  EXPECT_EQ(reads[4].window, blank);
}

TEST_F(PlatformSimTest, TrayDeliversEventsOnItsOwnThreadUntilQuit) {
  const std::vector<MenuItem> menu{{1, "Open dashboard", true, false, false},
                                   {2, "Finishing the screens already captured...", false, false, false},
                                   MenuItem::Separator(),
                                   {5, "Quit", true, false, false}};
  std::mutex mu;
  std::vector<TrayEvent> seen;
  std::vector<int> chosen;
  std::thread::id handler_thread;
  std::thread::id run_thread;

  m->PostTrayEvent(TrayEvent::kLeftClick);  // waits for the loop
  m->QueueMenuChoice(5);
  m->QueueMenuChoice(2);  // greyed: nothing is chosen
  std::jthread runner([&] {
    {
      std::lock_guard lock(mu);
      run_thread = std::this_thread::get_id();
    }
    ASSERT_TRUE(m->OpenTray([&](TrayEvent e) {
      int id = 0;
      if (e != TrayEvent::kPowerChange && e != TrayEvent::kDoubleClick) id = m->ShowTrayMenu(menu);
      std::lock_guard lock(mu);
      handler_thread = std::this_thread::get_id();
      seen.push_back(e);
      chosen.push_back(id);
    }));
    m->RunTray();
  });
  auto handled = [&](std::size_t n) {
    return m->WaitUntil([&] { std::lock_guard lock(mu); return seen.size() >= n; }, kDeadline);
  };
  ASSERT_TRUE(handled(1));
  m->PostTrayEvent(TrayEvent::kRightClick);
  m->PostTrayEvent(TrayEvent::kDoubleClick);
  m->SetPower({kAcOffline, 1, 15});
  ASSERT_TRUE(handled(4));

  ASSERT_TRUE(m->SetTrayIcon(Image::Filled(16, 16, kGreen), "Zelt — not watching · Battery 15%"));
  EXPECT_TRUE(m->TrayIconShown());
  m->QuitTray();
  m->PostTrayEvent(TrayEvent::kLeftClick);  // after the quit: never delivered
  runner.join();
  m->CloseTray();
  EXPECT_FALSE(m->TrayIconShown());

  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<TrayEvent>{TrayEvent::kLeftClick, TrayEvent::kRightClick, TrayEvent::kDoubleClick,
                                            TrayEvent::kPowerChange}));
    EXPECT_EQ(chosen, (std::vector<int>{5, 0, 0, 0}));
    EXPECT_EQ(handler_thread, run_thread);
  }
  std::vector<TrayCall::Kind> kinds;
  for (const auto& c : m->TrayCalls()) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<TrayCall::Kind>{TrayCall::kOpen, TrayCall::kRun, TrayCall::kShowMenu,
                                                TrayCall::kShowMenu, TrayCall::kSetIcon, TrayCall::kQuit,
                                                TrayCall::kClose}));
  const auto calls = m->TrayCalls();
  EXPECT_EQ(calls[2].menu, menu);
  EXPECT_EQ(calls[4].icon, Image::Filled(16, 16, kGreen));
  EXPECT_EQ(calls[4].tooltip, "Zelt — not watching · Battery 15%");

  auto closed = m->SetTrayIcon(Image::Filled(16, 16, kGreen), "x");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(kIconRefused));
  EXPECT_FALSE(m->SetTrayIcon(Image{}, "x"));
}

TEST_F(PlatformSimTest, AQuitBeforeTheLoopEndsItAtOnce) {
  ASSERT_TRUE(m->OpenTray([](TrayEvent) {}));
  m->QuitTray();
  m->RunTray();
  EXPECT_FALSE(m->WaitUntil([] { return false; }, 1ms));
}

TEST_F(PlatformSimTest, FailuresLastForTheirCountThenClear) {
  m->AddDisplay({"A", {{0, 0}, {4, 4}}, true});
  const WindowId w = m->AddWindow(Win("W", {{0, 0}, {2, 2}}));
  m->SetPage(w, {});
  m->SetCacheDir("/home/u/.cache");
  m->SetExecutablePath("/opt/zelt/zelt");
  ASSERT_TRUE(m->OpenTray([](TrayEvent) {}));
  const Image icon = Image::Filled(16, 16, kWhite);

  const struct {
    Call call;
    std::function<bool()> ok;
  } cases[] = {
      {Call::kDisplays, [&] { return m->Displays().has_value(); }},
      {Call::kCopyDesktop, [&] { return m->CopyDesktop({{0, 0}, {2, 2}}).has_value(); }},
      {Call::kCopyWindow, [&] { return m->CopyWindow(w).has_value(); }},
      {Call::kWindowBounds, [&] { return m->WindowBounds(w).has_value(); }},
      {Call::kReadPage, [&] { return m->ReadPage(w).has_value(); }},
      {Call::kOpenTray, [&] { return m->OpenTray([](TrayEvent) {}).has_value(); }},
      {Call::kSetTrayIcon, [&] { return m->SetTrayIcon(icon, "tip").has_value(); }},
      {Call::kReadPower, [&] { return m->ReadPower().has_value(); }},
      {Call::kStartValue, [&] { return m->StartValue("Zelt").has_value(); }},
      {Call::kSetStartValue, [&] { return m->SetStartValue("Zelt", "zelt.exe").has_value(); }},
      {Call::kRemoveStartValue, [&] { return m->RemoveStartValue("Zelt").has_value(); }},
      {Call::kOpenURL, [&] { return m->OpenURL("http://localhost:8080").has_value(); }},
      {Call::kCacheDir, [&] { return m->CacheDir().has_value(); }},
      {Call::kExecutablePath, [&] { return m->ExecutablePath().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call));
    ASSERT_TRUE(c.ok());
    m->Fail(c.call, base::Error("boom"), 2);
    EXPECT_FALSE(c.ok());
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(c.ok());
    m->Fail(c.call, base::Error("boom"));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.ok());
    m->ClearFailure(c.call);
    EXPECT_TRUE(c.ok());
  }
  m->Fail(Call::kReadPower, base::Error("the power status: access denied"));
  EXPECT_EQ(m->ReadPower().error().Text(), "the power status: access denied");
}

TEST_F(PlatformSimTest, SignInStartValuesAreKeptByName) {
  auto value = [&](std::string_view name) { return m->StartValue(name).value(); };
  EXPECT_EQ(value("Zelt"), std::nullopt);
  EXPECT_EQ(m->RemoveStartValue("Zelt"), false);
  ASSERT_TRUE(m->SetStartValue("Zelt", R"("C:\Program Files\zelt.exe" -port=9000)"));
  ASSERT_TRUE(m->SetStartValue("Other", "other.exe"));
  ASSERT_TRUE(m->SetStartValue("Zelt", "zelt.exe -port=9001"));
  EXPECT_EQ(value("Zelt"), "zelt.exe -port=9001");
  EXPECT_EQ(m->RemoveStartValue("Zelt"), true);
  EXPECT_EQ(m->RemoveStartValue("Zelt"), false);
  EXPECT_EQ(value("Other"), "other.exe");
}

TEST_F(PlatformSimTest, ShellCallsAreRecorded) {
  EXPECT_FALSE(m->CacheDir());
  EXPECT_FALSE(m->ExecutablePath());
  m->SetCacheDir("C:/Users/u/AppData/Local");
  m->SetTempDir("C:/Temp");
  EXPECT_EQ(m->CacheDir(), "C:/Users/u/AppData/Local");
  EXPECT_EQ(m->TempDir(), "C:/Temp");

  ASSERT_TRUE(m->OpenURL("http://localhost:8080"));
  m->ShowMessage("About Zelt", "Zelt dev — AI-Powered Q&A\n");
  m->HideConsole();
  EXPECT_EQ(m->OpenedURLs(), (std::vector<std::string>{"http://localhost:8080"}));
  const auto boxes = m->Messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "About Zelt");
  EXPECT_EQ(boxes[0].text, "Zelt dev — AI-Powered Q&A\n");
  EXPECT_EQ(m->ConsoleHides(), 1);

  const PowerStatus mains{kAcOnline, kNoBattery, kPowerUnknown};
  EXPECT_EQ(m->ReadPower(), mains);
  EXPECT_EQ(m->SmallIconSize(), (Size{16, 16}));
}

// Grabs from several threads while the picture changes: every copy shows one
// whole picture, never part of two.
TEST_F(PlatformSimTest, ConcurrentCopiesNeverSeeAHalfPaintedDesktop) {
  m->AddDisplay({"A", {{0, 0}, {64, 48}}, true});
  std::atomic<bool> stop = false;
  std::jthread painter([&] {
    for (int i = 0; !stop; ++i) {
      ASSERT_TRUE(m->PaintDisplay(0, Image::Filled(64, 48, i % 2 ? kRed : kBlue)));
      m->MoveCursor({i, i});
    }
  });
  std::vector<std::jthread> grabbers;
  std::atomic<int> torn = 0;
  for (int t = 0; t < 4; ++t) {
    grabbers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto img = m->CopyDesktop({{0, 0}, {64, 48}});
        if (!img) { ++torn; continue; }
        const Bgra first = img->At(0, 0);
        for (int y = 0; y < img->height; ++y)
          for (int x = 0; x < img->width; ++x)
            if (img->At(x, y) != first) { ++torn; y = img->height; break; }
        m->Send(std::vector<InputEvent>{KeyEvent{0x41, 0, 0}});
      }
    });
  }
  grabbers.clear();
  stop = true;
  painter.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(m->InputBatches().size(), 400u);
  EXPECT_EQ(m->Copies().size(), 400u);
}

}  // namespace
}  // namespace zelt::platform::sim
