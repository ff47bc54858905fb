#include "windows/cmd/zelt/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "windows/cmd/zelt/startup_internal.h"
#include "windows/cmd/zelt/testing/captured_file.h"
#include "windows/cmd/zelt/tray.h"
#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/platform/sim/manual_clock.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using platform::TrayEvent;
using platform::sim::TrayCall;

// What WarnIfWide tells about one capture of the primary display.
std::string WarningFor(int width, bool grab_fails) {
  auto machine = std::make_shared<platform::sim::Machine>(std::make_shared<platform::sim::ManualClock>());
  machine->AddDisplay({"wide", {{0, 0}, {width, 8}}, true});
  if (grab_fails) machine->Fail(platform::sim::Call::kCopyDesktop, base::Error("the screen is locked"));
  auto grabber = screen::Open(platform::sim::Machine::Bundle(machine), {});
  EXPECT_TRUE(grabber) << grabber.error().Text();
  if (!grabber) return "";
  testing::CapturedFile out;
  WarnIfWide(**grabber, out.get());
  return out.Text();
}

TEST(WarnIfWideTest, WarnsOnlyForCapturesWiderThanTheModelReads) {
  const std::string wide =
      "ℹ️  This capture is 2561 pixels wide, and the model reads about 1568.\n"
      "   Small text will arrive shrunk. Watching just the window the test is in\n"
      "   (-window \"...\") or a part of the screen (-region x,y,w,h) reads it at full size.\n";
  const struct {
    int width;
    bool grab_fails;
    std::string want;
  } cases[] = {
      {2560, false, ""},
      {2561, false, wide},
      {2561, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << (c.grab_fails ? ", failing" : ""));
    EXPECT_EQ(WarningFor(c.width, c.grab_fails), c.want);
  }
}

TEST(NotPairedTest, OnlyWhatAJoinMendsKeepsStartUpWaiting) {
  const struct {
    std::string error;
    bool waits;
  } cases[] = {
      {"no peer called \"agent\" in this node's peer table (a node id, its first 8+ characters, or a name)", true},
      {"this node is not paired with an agent: channel \"corvale\" is not open on it (set ai.channel.agent, or "
       "-ai-agent)",
       true},
      {"no Kestrune node at http://127.0.0.1:1 to reach an agent through: connection refused", false},
      {"channel \"corvale\" on this node is open to more than one node, so which is the agent is not clear: set "
       "ai.channel.agent, or -ai-agent",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(NotPaired(base::Error(c.error)), c.waits);
  }
}

std::vector<TrayCall::Kind> KindsOf(const std::vector<TrayCall>& calls) {
  std::vector<TrayCall::Kind> kinds;
  for (const auto& c : calls) kinds.push_back(c.kind);
  return kinds;
}

// The sessions of a lasting tray over the simulated machine's, each run on a
// task as a TrayIcon runs it, recording the events it was given.
class LastingTrayTest : public ::testing::Test {
 protected:
  struct Session {
    std::mutex mu;
    std::vector<TrayEvent> events;
    std::future<void> ran;

    std::vector<TrayEvent> Events() {
      std::lock_guard lock(mu);
      return events;
    }
  };

  // Whatever a failed case left running ends before its sessions go.
  ~LastingTrayTest() override { tray_->QuitTray(); }

  Session& NewSession() { return sessions_.emplace_back(); }
  // Opens a session and runs it on a task of its own.
  base::Result<void> Begin(Session& s) {
    auto opened = tray_->OpenTray([&s](TrayEvent e) {
      std::lock_guard lock(s.mu);
      s.events.push_back(e);
    });
    s.ran = std::async(std::launch::async, [this] { tray_->RunTray(); });
    return opened;
  }
  static bool Ends(Session& s) { return s.ran.wait_for(30s) == std::future_status::ready; }
  // Whether the platform tray's loop has begun on machine.
  static bool Running(platform::sim::Machine& machine) {
    return testkit::WaitUntil(
        [&] {
          auto kinds = KindsOf(machine.TrayCalls());
          return std::find(kinds.begin(), kinds.end(), TrayCall::kRun) != kinds.end();
        },
        30s);
  }

  std::shared_ptr<platform::sim::Machine> machine_ =
      std::make_shared<platform::sim::Machine>(std::make_shared<platform::sim::ManualClock>());
  std::unique_ptr<detail::LastingTray> tray_ = std::make_unique<detail::LastingTray>(machine_);
  std::list<Session> sessions_;
};

TEST_F(LastingTrayTest, HandsThePlatformTrayOverWithoutRunningItAgain) {
  Session& waiting = NewSession();
  Session& own = NewSession();
  ASSERT_TRUE(Begin(waiting));
  machine_->PostTrayEvent(TrayEvent::kLeftClick);
  ASSERT_TRUE(testkit::WaitUntil([&] { return waiting.Events().size() == 1; }, 30s));
  tray_->EndSession();
  ASSERT_TRUE(Ends(waiting));
  tray_->CloseTray();
  ASSERT_TRUE(Begin(own));
  machine_->PostTrayEvent(TrayEvent::kDoubleClick);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !own.Events().empty(); }, 30s));
  // One platform tray, opened and run once, still up for the second session.
  EXPECT_EQ(KindsOf(machine_->TrayCalls()), (std::vector{TrayCall::kOpen, TrayCall::kRun}));
  EXPECT_EQ(waiting.Events(), std::vector{TrayEvent::kLeftClick});
  EXPECT_EQ(own.Events(), std::vector{TrayEvent::kDoubleClick});

  tray_->QuitTray();
  ASSERT_TRUE(Ends(own));
  tray_->CloseTray();
  EXPECT_EQ(KindsOf(machine_->TrayCalls()),
            (std::vector{TrayCall::kOpen, TrayCall::kRun, TrayCall::kQuit, TrayCall::kClose}));
}

TEST_F(LastingTrayTest, EndsAndQuitsWhateverComesFirst) {
  {
    SCOPED_TRACE("a session ended before it began returns at once");
    Session& s = NewSession();
    tray_->EndSession();
    ASSERT_TRUE(Begin(s));
    EXPECT_TRUE(Ends(s));
  }
  {
    SCOPED_TRACE("the quit ends the session that runs");
    Session& s = NewSession();
    ASSERT_TRUE(Begin(s));
    ASSERT_TRUE(Running(*machine_));
    tray_->QuitTray();
    EXPECT_TRUE(Ends(s));
  }
  {
    SCOPED_TRACE("after the quit a session returns at once");
    Session& s = NewSession();
    ASSERT_TRUE(Begin(s));
    EXPECT_TRUE(Ends(s));
  }
  EXPECT_EQ(KindsOf(machine_->TrayCalls()),
            (std::vector{TrayCall::kOpen, TrayCall::kRun, TrayCall::kQuit, TrayCall::kClose}));
}

TEST_F(LastingTrayTest, AnOpenFailureIsTheFirstSessionsAndGoingAwayQuitsTheTray) {
  machine_->Fail(platform::sim::Call::kOpenTray, base::Error("no tray here"), 1);
  Session& failed = NewSession();
  auto opened = Begin(failed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "no tray here");
  EXPECT_TRUE(Ends(failed));

  auto machine = std::make_shared<platform::sim::Machine>(std::make_shared<platform::sim::ManualClock>());
  {
    detail::LastingTray open(machine);
    ASSERT_TRUE(open.OpenTray([](TrayEvent) {}));
    ASSERT_TRUE(Running(*machine));
  }
  EXPECT_EQ(KindsOf(machine->TrayCalls()),
            (std::vector{TrayCall::kOpen, TrayCall::kRun, TrayCall::kQuit, TrayCall::kClose}));
}

// The program on the simulated machine with a fresh data folder and the
// channel backend to an agent its node does not know: it waits for pairing.
class WaitingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_->SetCacheDir(tmp_.Path());
    machine_->AddDisplay({R"(\\.\DISPLAY1)", {{0, 0}, {640, 480}}, true});
    const std::vector<std::string> args{"-ai-backend", "channel", "-ai-agent", "agent", "-port", "0", "-console"};
    ASSERT_TRUE(cl_.Parse(args));
    auto startup = Prepare(cl_.options(), *machine_);
    ASSERT_TRUE(startup) << startup.error().Text();
    startup_ = std::move(*startup);
  }

  testkit::TempDir tmp_{"zelt-startup"};
  std::shared_ptr<platform::sim::Machine> machine_ =
      std::make_shared<platform::sim::Machine>(base::SystemClock());
  CommandLine cl_{"zelt"};
  Startup startup_;
};

TEST_F(WaitingRunTest, TheTrayIsUpWhileWaitingAndItsQuitEndsTheProgram) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto status = std::async(std::launch::async,
                           [&] { return zelt::Run(cl_.options(), startup_, platform::sim::Machine::Bundle(machine_)); });
  const bool shown = testkit::WaitUntil([&] { return machine_->TrayIconShown(); }, 60s);
  // Each command but Quit leaves it waiting.
  for (int id : {kToggleWatching, kAnswerScreen, kOpenDashboard, kAbout, kQuit}) {
    machine_->QueueMenuChoice(id);
    machine_->PostTrayEvent(TrayEvent::kRightClick);
  }
  const bool ended = status.wait_for(30s) == std::future_status::ready;
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown) << out << err;
  if (!ended) {
    ADD_FAILURE() << "still running after the tray's Quit\n" << out << err;
    std::_Exit(1);  // a Run that does not return cannot be waited for
  }
  EXPECT_EQ(status.get(), 0) << err;

  const std::string waiting = "⚠️  Not paired with an agent yet: this node (id ";
  ASSERT_NE(out.find(waiting), std::string::npos) << out;
  EXPECT_EQ(out.find("AI client initialized"), std::string::npos) << out;
  const std::string api = "http://127.0.0.1:";
  const auto at = out.find(") at " + api);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string port = out.substr(at + 5 + api.size(), out.find(' ', at + 5) - at - 5 - api.size());

  const std::string not_yet = "⚠️  Not paired with an agent yet: paste the agent's invitation link into " + api +
                              port + "/#peers first\n";
  std::size_t told = 0;
  for (auto pos = err.find(not_yet); pos != std::string::npos; pos = err.find(not_yet, pos + 1)) ++told;
  EXPECT_EQ(told, 2u) << err;
  // The dashboard is not up yet: the node's page, where the link goes, is.
  EXPECT_EQ(machine_->OpenedURLs(), std::vector<std::string>{"http://localhost:" + port}) << out;
  // The About box shows from a task of its own.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !machine_->Messages().empty(); }, 30s));
  const auto about = machine_->Messages();
  ASSERT_EQ(about.size(), 1u);
  EXPECT_NE(about[0].text.find("Node:\t\tin this process, API at " + api + port + "\n"), std::string::npos)
      << about[0].text;

  const auto calls = machine_->TrayCalls();
  std::vector<int> chosen;
  for (const auto& c : calls) {
    if (c.kind != TrayCall::kShowMenu) continue;
    EXPECT_EQ(c.menu, TrayMenu(false, false));
    chosen.push_back(c.chosen);
  }
  EXPECT_EQ(chosen, (std::vector<int>{kToggleWatching, kAnswerScreen, kOpenDashboard, kAbout, kQuit}));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].kind, TrayCall::kQuit);
  EXPECT_EQ(calls.back().kind, TrayCall::kClose);
  EXPECT_FALSE(machine_->TrayIconShown());
}

}  // namespace
}  // namespace zelt
