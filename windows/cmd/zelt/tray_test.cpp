#include "windows/cmd/zelt/tray.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "windows/internal/platform/sim/machine.h"

namespace zelt {
namespace {

using platform::MenuItem;
using platform::TrayEvent;
using platform::sim::Call;
using platform::sim::Machine;
using platform::sim::TrayCall;
using namespace std::chrono_literals;

TEST(TrayMenu, FollowsTheWatcherFlags) {
  struct Case {
    bool capturing, watching;
    std::string text;
    bool enabled;
  };
  const Case cases[] = {
      {false, false, "Start watching the screen", true},
      {true, true, "Stop watching the screen", true},
      {false, true, "Finishing the screens already captured...", false},
  };
  for (const auto& c : cases) {
    auto menu = TrayMenu(c.capturing, c.watching);
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_EQ(menu[0], (MenuItem{kOpenDashboard, "Open dashboard"}));
    EXPECT_EQ(menu[1], (MenuItem{kToggleWatching, c.text, c.enabled}));
    EXPECT_EQ(menu[2], (MenuItem{kAnswerScreen, "Answer what is on screen now"}));
    EXPECT_TRUE(menu[3].separator);
    EXPECT_EQ(menu[4], (MenuItem{kAbout, "About Zelt"}));
    EXPECT_EQ(menu[5], (MenuItem{kQuit, "Quit"}));
  }
}

TEST(TrayTooltip, StateAndBattery) {
  battery::Status mains{.Present = false, .Charging = true, .Percent = -1};
  EXPECT_EQ(TrayTooltip(false, false, mains), "Zelt — not watching · No battery — running on mains power");
  EXPECT_EQ(TrayTooltip(true, true, {.Present = true, .Percent = 40}), "Zelt — watching the screen · Battery 40%");
  EXPECT_EQ(TrayTooltip(false, true, mains),
            "Zelt — finishing the screens already captured · No battery — running on mains power");
}

// A tray run on its own thread over the simulated machine, with hooks that
// count what they were asked.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_shared<Machine>(platform::SystemClock());
    hooks_ = {
        .capturing = [this] { return capturing_.load(); },
        .watching = [this] { return watching_.load(); },
        .startWatching =
            [this]() -> base::Result<void> {
          ++starts_;
          if (refuse_start_) return base::Errorf("no session folder");
          capturing_ = watching_ = true;
          return {};
        },
        .stopWatching = [this] { capturing_ = false; },
        .closeWatcher =
            [this] {
              ++closes_;
              capturing_ = watching_ = false;
            },
        .captureOnce = [this] { ++captures_; },
        .about = [this] { ++abouts_; },
        .log =
            [this](std::string_view m) {
              std::lock_guard lock(mu_);
              logs_.emplace_back(m);
            },
    };
  }
  void Start() {
    tray_ = std::make_unique<TrayIcon>(Machine::Bundle(machine_), 8080, hooks_);
    thread_ = std::thread([this] { result_ = tray_->Run(); });
    ASSERT_TRUE(machine_->WaitUntil([this] { return machine_->TrayIconShown(); }, 10s));
  }
  void Quit() {
    tray_->OnCommand(kQuit);
    thread_.join();
  }
  void TearDown() override {
    if (thread_.joinable()) Quit();
  }
  std::vector<TrayCall> Calls(TrayCall::Kind kind) {
    std::vector<TrayCall> out;
    for (auto& c : machine_->TrayCalls())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  std::shared_ptr<Machine> machine_;
  TrayHooks hooks_;
  std::atomic<bool> capturing_{false}, watching_{false}, refuse_start_{false};
  std::atomic<int> starts_{0}, closes_{0}, captures_{0}, abouts_{0};
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::unique_ptr<TrayIcon> tray_;
  std::thread thread_;
  base::Result<void> result_;
};

TEST_F(TrayTest, AddsTheBatteryIconAndQuitsAfterTheWatcherCloses) {
  Start();
  auto icons = Calls(TrayCall::kSetIcon);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tooltip, "Zelt — not watching · No battery — running on mains power");
  EXPECT_EQ(icons[0].icon.width, 16);
  EXPECT_EQ(icons[0].icon.At(3, 7), (platform::Bgra{140, 140, 140, 255}));
  Quit();
  EXPECT_TRUE(result_);
  EXPECT_EQ(closes_, 1);
  EXPECT_FALSE(machine_->TrayIconShown());
}

TEST_F(TrayTest, ClicksShowTheMenuAndDoubleClickOpensTheDashboard) {
  Start();
  machine_->QueueMenuChoice(kToggleWatching);
  machine_->PostTrayEvent(TrayEvent::kRightClick);
  ASSERT_TRUE(machine_->WaitUntil([this] { return Calls(TrayCall::kSetIcon).size() == 2; }, 10s));
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(Calls(TrayCall::kSetIcon).back().tooltip,
            "Zelt — watching the screen · No battery — running on mains power");
  auto menus = Calls(TrayCall::kShowMenu);
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].menu[1].text, "Start watching the screen");

  // Capture stopped, frames still being read: the item is greyed.
  capturing_ = false;
  tray_->SetState(false, true);
  machine_->QueueMenuChoice(kAnswerScreen);
  machine_->PostTrayEvent(TrayEvent::kLeftClick);
  ASSERT_TRUE(machine_->WaitUntil([this] { return captures_ == 1; }, 10s));
  menus = Calls(TrayCall::kShowMenu);
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_EQ(menus[1].menu[1], (MenuItem{kToggleWatching, "Finishing the screens already captured...", false}));

  machine_->PostTrayEvent(TrayEvent::kDoubleClick);
  ASSERT_TRUE(machine_->WaitUntil([this] { return !machine_->OpenedURLs().empty(); }, 10s));
  EXPECT_EQ(machine_->OpenedURLs()[0], "http://localhost:8080");
}

TEST_F(TrayTest, UnchangedStateAndChargeMakeNoShellCall) {
  Start();
  tray_->SetState(false, false);
  tray_->RefreshCharge();
  EXPECT_EQ(Calls(TrayCall::kSetIcon).size(), 1u);
  machine_->SetPower({platform::kAcOffline, 0, 15});
  ASSERT_TRUE(machine_->WaitUntil([this] { return Calls(TrayCall::kSetIcon).size() == 2; }, 10s));
  auto last = Calls(TrayCall::kSetIcon).back();
  EXPECT_EQ(last.tooltip, "Zelt — not watching · Battery 15%");
  EXPECT_EQ(last.icon.At(3, 7), (platform::Bgra{50, 170, 240, 255}));
}

TEST_F(TrayTest, ARefusedStartIsLoggedAndOnlyTheFirstIconWarningShows) {
  Start();
  refuse_start_ = true;
  tray_->OnCommand(kToggleWatching);
  machine_->Fail(Call::kReadPower, base::Error("no answer"));
  tray_->RefreshCharge();
  tray_->RefreshCharge();
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "no session folder");
  EXPECT_EQ(logs[1], "cannot read the battery: reading the power status: no answer");
  EXPECT_EQ(Calls(TrayCall::kSetIcon).size(), 1u);
}

}  // namespace
}  // namespace zelt
