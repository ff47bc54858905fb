/*
 * Runs the browser commands against a simulated desktop with a practice test open in it, and
 * checks both the replies and what happened to the page. Program stands in for the watcher, the
 * dashboard and the log, and records what the hooks are told. A walk reports from the driver's
 * thread, so a test waits for the log line that ends the walk before it looks at the records, and
 * reads them under the mutex.
 */
#include "windows/internal/browser/commands.h"

#include <gtest/gtest.h>

#include "windows/internal/browser/testing/driver.h"

namespace zelt::browser {
namespace {

using namespace std::chrono_literals;
using testing::Desk;
using testing::kQuotedTitle;
using Args = std::map<std::string, std::string>;

// The watcher, the dashboard and the log as the commands see them.
struct Program {
  // The functions are matched to the members of Hooks by position, so their order must follow that
  // struct. They hold a pointer to this Program, which must therefore stay in place and outlive
  // the Commands made with them.
  Hooks hooks() {
    return {
        [this] {
          std::lock_guard lock(mu);
          return capturing;
        },
        [this]() -> base::Result<void> {
          std::lock_guard lock(mu);
          // Counted before the error is looked at, so a failed start counts as well.
          ++starts;
          if (!startError.empty()) return base::Errorf("{}", startError);
          capturing = true;
          return base::Ok();
        },
        [this](bool running, const std::string& message) {
          std::lock_guard lock(mu);
          walk.emplace_back(running, message);
          cv.notify_all();
        },
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          log.push_back(line);
          cv.notify_all();
        },
    };
  }
  // Waits for the log line that ends a walk.
  bool WaitLogged(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu);
    // The end of a walk calls setWalk first and log second, so once a line is logged the closing
    // walk state has been recorded too. The log is not emptied, so a second wait in the same test
    // would return at once.
    return cv.wait_for(lock, timeout, [&] { return !log.empty(); });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool capturing = false;
  int starts = 0;
  std::string startError;
  std::vector<std::pair<bool, std::string>> walk;
  std::vector<std::string> log;
};

class BrowserCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page = desk.Practice("one-at-a-time");
    ASSERT_TRUE(page);
  }
  ~BrowserCommandsTest() override { desk.clock->Release(); }

  std::unique_ptr<Commands> Wire() {
    // The empty window text accepts any browser, and the pause of 0s is replaced by the driver's
    // default of 3s.
    return WireBrowser(platform::sim::Machine::Bundle(desk.m), "", 0s, program.hooks());
  }

  Desk desk;
  std::shared_ptr<platform::sim::PageModel> page;
  Program program;
};

TEST_F(BrowserCommandsTest, EachOperationRunsItsCommand) {
  auto c = Wire();
  struct Case {
    std::string op;
    Args args;
    std::string reply;  // or the error's text
    bool ok;
  };
  // The rows share one page and run in order, so each starts where the one before left off: "next"
  // and "prev" lead back to the first page, which is why the second "prev" has nothing to click.
  // "find" opens question 2, so the "select" after it names no route in its reply.
  const Case cases[] = {
      {"next", {}, "Clicked “Next”", true},
      {"prev", {}, "Clicked “Previous”", true},
      {"flag", {}, "Clicked “Flag for review”", true},
      {"prev", {}, "this page has no Previous", false},  // disabled on the first page
      {"goto", {{"n", "4"}}, "Question 4 is on screen (opening question 4)", true},
      {"goto", {}, R"("" is not a question number)", false},
      {"find",
       {{"text", "Q2: Which of these are prime numbers?\n\nA. 2\nB. 4"}},
       std::string("On screen in ") + kQuotedTitle + " (opening question 2)",
       true},
      {"select",
       {{"text", "Q2: Which of these are prime numbers?"}, {"answer", "A, C"}},
       std::string("Chose “A. 2” and “C. 5” in ") + kQuotedTitle,
       true},
      {"select", {{"text", "Q2: Which of these are prime numbers?"}}, "this question has no answer yet", false},
      {"select",
       {{"text", "Q2: Which of these are prime numbers?"}, {"answer", ""}},
       "this question has no answer yet",
       false},
      {"stop_walk", {}, "Stopping…", true},
      {"zoom", {}, R"(unknown browser action "zoom")", false},
      {"", {}, R"(unknown browser action "")", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.op);
    auto r = c->Action(k.op, k.args);
    // Stops at the first row with the wrong outcome, since the rows after it rely on the page it
    // should have left.
    ASSERT_EQ(static_cast<bool>(r), k.ok) << (r ? *r : r.error().Text());
    EXPECT_EQ(r ? *r : r.error().Text(), k.reply);
  }
  // The answer "A, C" chose these two, and the rows after it left them and the page as they were.
  EXPECT_TRUE(page->Selected("q2a"));
  EXPECT_TRUE(page->Selected("q2c"));
  EXPECT_EQ(page->PageNumber(), 2);
}

TEST_F(BrowserCommandsTest, ASelectWithoutAnAnswerLeavesTheBrowserAlone) {
  auto c = Wire();
  ASSERT_FALSE(c->Action("select", {{"text", "Q1: Which gas do plants take in from the air?"}}));
  // The answer is checked before the driver is called, so no window is brought forward, no page
  // read and no input sent.
  EXPECT_TRUE(desk.m->WindowCalls().empty());
  EXPECT_TRUE(desk.m->PageReads().empty());
  EXPECT_TRUE(desk.m->InputBatches().empty());
}

TEST_F(BrowserCommandsTest, AWalkStartsTheWatcherAndReportsToTheDashboard) {
  auto c = Wire();
  auto r = c->Action("walk", {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "Walking the test — started watching the screen");
  ASSERT_TRUE(program.WaitLogged());

  std::lock_guard lock(program.mu);
  EXPECT_EQ(program.starts, 1);
  // At least the opening state, one step and the closing state.
  ASSERT_GE(program.walk.size(), 3u);
  EXPECT_EQ(program.walk.front(), (std::pair<bool, std::string>{true, "Starting"}));
  EXPECT_EQ(program.walk[1], (std::pair<bool, std::string>{true, "Step 1: down the page"}));
  const std::string closing = "Finished: reached the end of the test after 16 steps";
  EXPECT_EQ(program.walk.back(), (std::pair<bool, std::string>{false, closing}));
  EXPECT_EQ(program.log, std::vector<std::string>{"walk: " + closing});
  EXPECT_EQ(page->PageNumber(), 6);
}

TEST_F(BrowserCommandsTest, AWalkNeedsTheWatcherAndAFreeBrowser) {
  auto c = Wire();
  program.startError = "no display to capture";
  auto r = c->Action("walk", {});
  ASSERT_FALSE(r);
  // The hook's own error follows the explanation after a colon.
  EXPECT_EQ(r.error().Text(), "the watcher would not start, and a walk is for it to read: no display to capture");
  EXPECT_TRUE(program.walk.empty());

  // With the watcher running, nothing is started; a second walk is refused.
  program.startError.clear();
  program.capturing = true;
  // The walk pauses for the default 3s, so parking from that length holds it in its pause and not
  // in the driver's shorter waits, and the browser is still taken when the second walk is tried.
  desk.clock->ParkFrom(std::chrono::seconds(3));
  r = c->Action("walk", {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "Walking the test");
  ASSERT_TRUE(desk.clock->WaitParked(1));
  r = c->StartWalk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "walking the test — stop the walk first");
  {
    std::lock_guard lock(program.mu);
    // The one start is the failed attempt above; with capturing set, the later walks skip it.
    EXPECT_EQ(program.starts, 1);
    EXPECT_EQ(program.walk.back(), (std::pair<bool, std::string>{false, ""}));
  }
  EXPECT_EQ(c->Action("stop_walk", {}), "Stopping…");
  ASSERT_TRUE(program.WaitLogged());
  std::lock_guard lock(program.mu);
  // The first scroll moved nothing; the first pause came after Next.
  EXPECT_EQ(program.log, std::vector<std::string>{"walk: Stopped after 2 steps"});
}

TEST_F(BrowserCommandsTest, TheDashboardsOwnWindowIsPassedOver) {
  // The title begins with kDashboardTitle, which WireBrowser puts on the list of windows to
  // exclude.
  const platform::WindowId dashboard =
      desk.m->AddWindow({"Zelt - AI-Powered Test Reader - Google Chrome", {{0, 0}, {1280, 800}}, "chrome.exe"});
  ASSERT_TRUE(desk.m->SetForeground(dashboard));  // in front of the test
  auto c = Wire();
  EXPECT_EQ(c->Action("next", {}), "Clicked “Next”");
  EXPECT_EQ(page->PageNumber(), 2);
  // The driver brought the test's window to the front before it clicked.
  EXPECT_EQ(desk.m->Foreground(), desk.w);
}

TEST(BrowserWalkPauseTest, ThePauseCoversTheWatchersSettling) {
  EXPECT_EQ(WalkPause(2s, 250ms, 2), 3s);
  // 1s + 100ms × 5.
  EXPECT_EQ(WalkPause(1s, 100ms, 3), 1500ms);
}

}  // namespace
}  // namespace zelt::browser
