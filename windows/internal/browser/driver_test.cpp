#include "windows/internal/browser/driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/gofmt.h"
#include "windows/internal/browser/driver_internal.h"
#include "windows/internal/browser/input_internal.h"
#include "windows/internal/browser/testing/driver.h"
#include "windows/internal/browser/text_internal.h"

namespace zelt::browser {
namespace {

using testing::Desk;
using testing::kQuotedTitle;
using testing::Reports;

using testing::kIn;
using testing::kQ6;

// Reads through the machine, then runs a hook the test may set.
class HookedReader final : public platform::PageReader {
 public:
  explicit HookedReader(std::shared_ptr<platform::PageReader> inner) : inner_(std::move(inner)) {}
  base::Result<platform::Page> ReadPage(platform::WindowId w) override {
    auto page = inner_->ReadPage(w);
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(after_, nullptr);
    }
    if (hook) hook();
    return page;
  }
  // Runs f once, after the next read.
  void AfterNextRead(std::function<void()> f) {
    std::lock_guard lock(mu_);
    after_ = std::move(f);
  }

 private:
  std::shared_ptr<platform::PageReader> inner_;
  std::mutex mu_;
  std::function<void()> after_;
};

class BrowserDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desk.Practice("long-scroll")); }
  ~BrowserDriverTest() override { desk.clock->Release(); }

  platform::WindowId Other() { return desk.m->AddWindow({"Notes", {{0, 0}, {400, 300}}, "notepad.exe"}); }

  Desk desk;
};

TEST_F(BrowserDriverTest, ACommandWhileAnotherRunsIsTurnedAway) {
  auto d = desk.NewDriver();
  desk.clock->ParkFrom(std::chrono::nanoseconds::zero());
  base::Result<std::string> first;
  std::thread finding([&] { first = d->Find(kQ6); });
  ASSERT_TRUE(desk.clock->WaitParked(1));

  for (auto refused : {d->Find("anything"), d->GoTo("3"), d->Select(kQ6, "Because"), d->Command("next")}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "still finishing the last action");
  }
  Reports reports;
  auto walk = d->Walk(reports.Func());
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().Text(), "still finishing the last action");

  desk.clock->Release();
  finding.join();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, std::string("On screen in ") + kQuotedTitle + " (scrolling to the question)");
  EXPECT_TRUE(d->Find(kQ6));  // free again
}

TEST_F(BrowserDriverTest, ACommandWhileAWalkRunsOrEndsIsTurnedAway) {
  auto d = desk.NewDriver();
  desk.clock->ParkFrom(std::chrono::nanoseconds::zero());
  Reports reports;
  ASSERT_TRUE(d->Walk(reports.Func()));
  ASSERT_TRUE(desk.clock->WaitParked(1));  // in its first scroll
  EXPECT_TRUE(d->Walking());
  auto refused = d->Find(kQ6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "walking the test — stop the walk first");

  // Stopped, the walk still finishes its action before it lets go.
  d->StopWalk();
  EXPECT_FALSE(d->Walking());
  refused = d->Find(kQ6);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "still finishing the last action");

  desk.clock->Release();
  EXPECT_EQ(reports.WaitEnd(), "Stopped after 1 steps");
  EXPECT_TRUE(d->Find(kQ6));
}

TEST_F(BrowserDriverTest, StoppingDuringAPauseEndsTheWalkAtOnce) {
  desk.m->PlaceCursor({7, 7});
  auto d = desk.NewDriver({"", {}, std::chrono::seconds(5)});
  desk.clock->ParkFrom(std::chrono::seconds(5));
  Reports reports;
  ASSERT_TRUE(d->Walk(reports.Func()));
  ASSERT_TRUE(desk.clock->WaitParked(1));
  EXPECT_EQ(reports.All(), (std::vector<std::pair<bool, std::string>>{{true, "Step 1: down the page"}}));
  d->StopWalk();
  EXPECT_EQ(reports.WaitEnd(), "Stopped after 1 steps");
  EXPECT_EQ(desk.m->CursorPos(), (platform::Point{7, 7}));
  d->StopWalk();  // nothing left to stop
}

TEST_F(BrowserDriverTest, AWalkStopsWithWhatEndedIt) {
  struct Case {
    std::string name;
    // Sets the trouble up; hooks run in the walk's own task.
    std::function<void(Desk&, HookedReader&, platform::WindowId other)> arrange;
    std::string closing;
  };
  const auto atFirstPause = [](Desk& desk, std::function<void()> f) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    desk.clock->OnSleep([f, once](platform::Clock::Duration d) {
      if (d == std::chrono::seconds(3) && !once->exchange(true)) f();
    });
  };
  const Case cases[] = {
      {"another window in front",
       [&](Desk& desk, HookedReader&, platform::WindowId other) {
         atFirstPause(desk, [&desk, other] { ASSERT_TRUE(desk.m->SetForeground(other)); });
       },
       "Stopped: another window came to the front after 1 steps"},
      {"window closed",
       [&](Desk& desk, HookedReader& reader, platform::WindowId) {
         atFirstPause(desk, [&desk, &reader] { reader.AfterNextRead([&desk] { desk.m->RemoveWindow(desk.w); }); });
       },
       "Stopped: the browser window closed after 1 steps"},
      {"page unreadable later",
       [&](Desk& desk, HookedReader&, platform::WindowId) {
         atFirstPause(desk, [&desk] { desk.m->Fail(platform::sim::Call::kReadPage, base::Error("no document")); });
       },
       "Stopped: no document after 1 steps"},
      {"page unreadable at once",
       [](Desk& desk, HookedReader&, platform::WindowId) {
         desk.m->Fail(platform::sim::Call::kReadPage, base::Error("no document"));
       },
       "Stopped: no document after 0 steps"},
      {"input refused", [](Desk& desk, HookedReader&, platform::WindowId) { desk.m->CapInput(0, "Access is denied."); },
       "Stopped: the input did not reach the browser (Access is denied.) — is it running as administrator? after 1 "
       "steps"},
      {"never ending",
       [](Desk& desk, HookedReader&, platform::WindowId) {
         // A Load more button that loads nothing is pressed again and again.
         desk.Show(R"({"elements": [{"type": "text", "name": "Question 1"}, {"type": "text", "name": "Pick one"},
           {"type": "radio", "name": "A. 4"}, {"type": "radio", "name": "B. 5"}, {"type": "button", "name": "Load more"}]})");
       },
       "Stopped: the walk went on too long after 500 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk fresh;
    ASSERT_TRUE(fresh.Practice("long-scroll"));
    const platform::WindowId other = fresh.m->AddWindow({"Notes", {{0, 0}, {400, 300}}, "notepad.exe"});
    ASSERT_TRUE(fresh.m->SetForeground(fresh.w));
    auto bundle = platform::sim::Machine::Bundle(fresh.m);
    auto reader = std::make_shared<HookedReader>(bundle.pages);
    bundle.pages = reader;
    c.arrange(fresh, *reader, other);
    Driver d({}, bundle);
    Reports reports;
    ASSERT_TRUE(d.Walk(reports.Func()));
    EXPECT_EQ(reports.WaitEnd(), c.closing);
    EXPECT_FALSE(d.Walking());
  }
}

TEST_F(BrowserDriverTest, TheRouteShowsEachReasonOnceAndShortensLongOnes) {
  auto d = desk.NewDriver();
  struct Case {
    std::vector<std::string> whys;
    std::string route;
  };
  const Case cases[] = {
      {{}, ""},
      {{"scrolling to the question", "scrolling to the question", "scrolling to the question"},
       " (scrolling to the question)"},
      {{"a", "b", "c", "d"}, " (a, b, c, d)"},
      {{"a", "b", "b", "c", "d", "e", "f"}, " (a, b, …, f)"},
      {{"a", "b", "a", "b", "a"}, " (a, b, …, a)"},  // only a repeat of the last one is dropped
  };
  for (const auto& c : cases) {
    session s(*d, {desk.w, testing::kTitle, ""}, {});
    for (const auto& why : c.whys) ASSERT_TRUE(s.doAction({actionScroll, 640, 400, 1, 0, why}));
    EXPECT_EQ(s.route(), c.route);
  }
}

TEST_F(BrowserDriverTest, TypingSelectsAllAndSendsLinesInPieces) {
  using Events = std::vector<platform::InputEvent>;
  const Events selectAll{platform::KeyEvent{17, 0, 0}, platform::KeyEvent{65, 0, 0},
                         platform::KeyEvent{65, 0, platform::kKeyUp}, platform::KeyEvent{17, 0, platform::kKeyUp}};
  const Events enter{platform::KeyEvent{13, 0, 0}, platform::KeyEvent{13, 0, platform::kKeyUp}};
  const std::string longText(100, 'x');
  struct Case {
    std::string text;
    bool multiline;
    std::vector<Events> batches;
  };
  const Case cases[] = {
      {"first line\nsecond line", true, {selectAll, typed("first line"), enter, typed("second line")}},
      {"first line\nsecond line", false, {selectAll, typed("first line second line")}},
      {"one\n\ntwo", true, {selectAll, typed("one"), enter, enter, typed("two")}},
      {longText,
       false,
       {selectAll, typed(longText.substr(0, 40)), typed(longText.substr(40, 40)), typed(longText.substr(80))}},
      {"äöü€😀", false, {selectAll, typed("äöü€😀")}},
  };
  auto d = desk.NewDriver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t before = desk.m->InputBatches().size();
    session s(*d, {desk.w, testing::kTitle, ""}, {});
    ASSERT_TRUE(s.typeText(c.text, c.multiline));
    const auto all = desk.m->InputBatches();
    std::vector<Events> sent;
    for (std::size_t i = before; i < all.size(); ++i) sent.push_back(all[i].events);
    EXPECT_EQ(sent, c.batches);
  }

  // Brought forward while the driver types, another window gets no key.
  const platform::WindowId other = Other();
  desk.clock->OnSleep([&](platform::Clock::Duration) { ASSERT_TRUE(desk.m->SetForeground(other)); });
  const std::size_t before = desk.m->InputBatches().size();
  session s(*d, {desk.w, testing::kTitle, ""}, {});
  auto r = s.typeText(longText, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stopped typing: another window came to the front");
  EXPECT_EQ(desk.m->InputBatches().size(), before + 2);
}

constexpr char kEvenPage[] = R"({"elements": [
  {"type": "text", "name": "Question 1"},
  {"type": "text", "name": "Which of these numbers are even?"},
  {"type": "checkbox", "id": "a", "name": "A. 3"},
  {"type": "checkbox", "id": "b", "name": "B. 4"%s},
  {"type": "checkbox", "id": "c", "name": "C. 5"},
  {"type": "checkbox", "id": "d", "name": "D. 8"%s}]})";

TEST_F(BrowserDriverTest, SelectClicksEachPickedChoiceAtMostOnce) {
  struct Case {
    std::string name;
    std::string b, d;  // extra keys of choices B and D
    int clicks;
    bool bChosen, dChosen;
  };
  const Case cases[] = {
      {"neither chosen", "", "", 2, true, true},
      {"B chosen already", R"(, "selected": true)", "", 1, true, true},
      {"D does not take the click", "", R"(, "enabled": false)", 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk fresh;
    std::string json = kEvenPage;
    json.replace(json.find("%s"), 2, c.b);
    json.replace(json.find("%s"), 2, c.d);
    auto page = fresh.Show(json);
    ASSERT_TRUE(page);
    auto d = fresh.NewDriver();
    auto r = d->Select("Q1: Which of these numbers are even?\n\nA. 3\nB. 4\nC. 5\nD. 8", "B and D");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "Chose “B. 4” and “D. 8”" + kIn);
    EXPECT_EQ(fresh.Clicks(), c.clicks);
    EXPECT_EQ(page->Selected("b"), c.bChosen);
    EXPECT_EQ(page->Selected("d"), c.dChosen);
    EXPECT_FALSE(page->Selected("a"));
  }
}

TEST_F(BrowserDriverTest, SelectSaysWhyItCouldNotAnswer) {
  struct Case {
    std::string name;
    std::string page;
    std::string question;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"a letter beyond the choices",
       R"({"elements": [{"type": "text", "name": "What is the capital of France?"},
          {"type": "radio", "name": "Paris"}, {"type": "radio", "name": "London"},
          {"type": "radio", "name": "Rome"}, {"type": "radio", "name": "Berlin"}]})",
       "What is the capital of France?", "E\nbecause it is", R"(could not tell which of the 4 choices "E" means)"},
      {"nothing to answer in",
       R"({"elements": [{"type": "text", "name": "What is the capital of France?"},
          {"type": "text", "name": "Think about it."}, {"type": "text", "name": "Then move on."},
          {"type": "text", "name": "Or not."}, {"type": "text", "name": "The end."}]})",
       "What is the capital of France?", "Paris",
       "found the question, but no answer choices or box to type in after it"},
      {"fewer boxes than blanks",
       R"({"elements": [{"type": "text", "name": "The capital of"}, {"type": "edit", "name": "Blank 1", "w": 100},
          {"type": "text", "name": "is"}, {"type": "edit", "name": "Blank 2", "w": 100},
          {"type": "text", "name": "on the river."}]})",
       "The capital of ___ is ___ on the river ___.", "France, Paris, Seine",
       "the question has 3 blanks, but only 2 boxes were found for them"},
      {"a box that takes no keyboard",
       R"({"elements": [{"type": "text", "name": "Water boils at"}, {"type": "edit", "name": "Blank 1", "enabled": false},
          {"type": "text", "name": "degrees."}, {"type": "text", "name": "Next question follows."},
          {"type": "text", "name": "Keep going."}]})",
       "Water boils at ___ degrees.", "100",
       "could not type the answer: clicked the box, but it did not take the keyboard"},
      {"a question not on the page",
       R"({"elements": [{"type": "text", "name": "Question 1"}, {"type": "text", "name": "What is 2 + 2?"},
          {"type": "radio", "name": "A. 4"}, {"type": "radio", "name": "B. 5"}, {"type": "radio", "name": "C. 6"}]})",
       "Which planet is largest?", "Jupiter",
       "could not find the question: the question is not on this page, and nothing on it led to it (scrolling down "
       "for more questions)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk fresh;
    ASSERT_TRUE(fresh.Show(c.page));
    auto d = fresh.NewDriver();
    auto r = d->Select(c.question, c.answer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(BrowserDriverTest, GoToTakesOnlyDigits) {
  ASSERT_TRUE(
      desk.Show(R"({"elements": [{"type": "link", "name": "11", "w": 40}, {"type": "text", "name": "Question 12"},
    {"type": "radio", "name": "A. yes"}, {"type": "radio", "name": "B. no"}, {"type": "text", "name": "Question 13"}]})"));
  auto d = desk.NewDriver();
  for (const std::string bad : {"12a", "", "  ", "-1", "１２"}) {
    auto r = d->GoTo(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("{} is not a question number", base::Quote(text::TrimSpace(bad))));
  }
  EXPECT_TRUE(desk.m->WindowCalls().empty());
  EXPECT_TRUE(desk.m->PageReads().empty());

  auto r = d->GoTo(" 12 ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "Question 12 is on screen");
  r = d->GoTo("14");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "could not find question 14: the question is not on this page, and nothing on it led to it (scrolling "
            "down for more questions)");
}

TEST_F(BrowserDriverTest, TheFindBarIsUsedOnlyWhileTheBrowserIsInFront) {
  desk.m->Fail(platform::sim::Call::kReadPage, base::Error("no document"));
  auto d = desk.NewDriver();
  auto r = d->Find("Q3: ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the question has no text to look for");

  const platform::WindowId other = Other();
  desk.clock->OnSleep([&](platform::Clock::Duration wait) {
    if (wait == std::chrono::milliseconds(200)) {
      ASSERT_TRUE(desk.m->SetForeground(other));
    }
  });
  const std::size_t before = desk.m->InputBatches().size();
  r = d->Find(kQ6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stopped typing: another window came to the front");
  EXPECT_EQ(desk.m->InputBatches().size(), before + 1);  // Ctrl+F alone
  EXPECT_TRUE(desk.page->FindOpen());
  EXPECT_EQ(desk.page->FindText(), "");
}

TEST_F(BrowserDriverTest, SettlingGivesUpOnAPageThatKeepsChanging) {
  Desk fresh;
  const auto text = [](std::string name, std::int32_t top) {
    platform::PageElement e;
    e.name = std::move(name);
    e.control_type = kText;
    e.rect = Rect::FromEdges(16, top, 600, top + 24);
    e.enabled = true;
    return e;
  };
  platform::PageElement next = text("Next", 700);
  next.control_type = kButton;
  const Rect doc = Rect::FromEdges(0, 80, 1280, 800);
  std::vector<base::Result<platform::Page>> reads;
  reads.push_back(platform::Page{doc, {text("a", 100), text("b", 130), text("c", 160), text("d", 190), next}});
  for (int i = 0; i < 30; ++i)
    reads.push_back(platform::Page{
        doc, {text(fmt::format("tick {}", i), 100), text("b", 130), text("c", 160), text("d", 190), next}});
  fresh.m->QueuePageReads(fresh.w, std::move(reads));
  auto d = fresh.NewDriver();
  auto r = d->Command("next");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "Clicked “Next”");
  // The first read, one 150 ms after the click, then one every 150 ms
  // until 2 s had passed: every read differed, so the driver went on with
  // the last one.
  EXPECT_EQ(fresh.m->PageReads().size(), 1u + 1u + 14u);
}

TEST_F(BrowserDriverTest, WithoutAWindowNothingIsHeld) {
  auto d = desk.NewDriver({"Nowhere", {}, {}});
  for (int i = 0; i < 2; ++i) {
    auto r = d->Find(kQ6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), R"(no window has "Nowhere" in its title)");
  }
  Reports reports;
  auto walk = d->Walk(reports.Func());
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().Text(), R"(no window has "Nowhere" in its title)");
  EXPECT_FALSE(d->Walking());
}

}  // namespace
}  // namespace zelt::browser
