#include "windows/internal/platform/linux/console_tray.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelt::platform::linux_tray {
namespace {

using namespace std::chrono_literals;

const std::vector<MenuItem> kMenu = {
    {1, "Open dashboard"},
    {2, "Finishing the screens already captured...", false},
    MenuItem::Separator(),
    {5, "Quit"},
};

class ConsoleTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    tray_ = std::make_unique<ConsoleTray>(in_[0], out_);
    ASSERT_TRUE(tray_->OpenTray([this](TrayEvent e) {
      // Power events come from the machine: only clicks are the test's.
      if (e != TrayEvent::kLeftClick) return;
      int id = tray_->ShowTrayMenu(kMenu);
      std::lock_guard lock(mu_);
      chosen_.push_back(id);
      cv_.notify_all();
    }));
    thread_ = std::thread([this] { tray_->RunTray(); });
  }
  void TearDown() override {
    tray_->QuitTray();
    thread_.join();
    tray_->CloseTray();
    ::close(in_[0]);
    if (in_[1] >= 0) ::close(in_[1]);
    std::fclose(out_);
  }
  void Type(std::string_view text) { ASSERT_EQ(::write(in_[1], text.data(), text.size()), ssize_t(text.size())); }
  bool WaitChosen(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return chosen_.size() >= n; });
  }
  std::string Printed() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, out_)) text.append(buf, n);
    return text;
  }

  int in_[2] = {-1, -1};
  std::FILE* out_ = nullptr;
  std::unique_ptr<ConsoleTray> tray_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> chosen_;
};

TEST_F(ConsoleTrayTest, TypedNumbersChooseEnabledItems) {
  Type(" 1 \n\n2\n9\nfive\n5");
  ASSERT_TRUE(WaitChosen(6));
  Type("\n");
  ASSERT_TRUE(WaitChosen(7));
  std::lock_guard lock(mu_);
  // The first 0 is the menu shown when the tray starts, before anything is typed.
  EXPECT_EQ(chosen_, (std::vector<int>{0, 1, 0, 0, 0, 0, 5}));
  auto printed = Printed();
  EXPECT_NE(printed.find("  1  Open dashboard\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("  2  Finishing the screens already captured... (not now)\n"), std::string::npos);
  EXPECT_NE(printed.find("  5  Quit\n"), std::string::npos);
}

TEST_F(ConsoleTrayTest, ShowsTheMenuAtOnceAndEachNewTooltip) {
  ASSERT_TRUE(WaitChosen(1));
  for (auto tip : {"Zelt — not watching · Battery 80%", "Zelt — not watching · Battery 80%",
                   "Zelt — watching the screen · Battery 80%"})
    ASSERT_TRUE(tray_->SetTrayIcon({}, tip));
  auto printed = Printed();
  EXPECT_NE(printed.find("  1  Open dashboard\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Zelt — not watching · Battery 80%\nZelt — watching the screen · Battery 80%\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("Zelt — not watching · Battery 80%"), printed.rfind("Zelt — not watching · Battery 80%"));
}

TEST_F(ConsoleTrayTest, EndOfInputKeepsRunningUntilQuit) {
  ::close(in_[1]);
  in_[1] = -1;
  EXPECT_TRUE(tray_->SetTrayIcon({}, "Zelt — not watching"));
  // TearDown's QuitTray must end the loop that no longer reads.
}

TEST(ConsoleTray, QuitBeforeRunReturnsAtOnce) {
  ConsoleTray tray(0, stdout);
  ASSERT_TRUE(tray.OpenTray([](TrayEvent) {}));
  tray.QuitTray();
  tray.RunTray();
  tray.CloseTray();
  EXPECT_FALSE(tray.SetTrayIcon({}, "tip"));
}

}  // namespace
}  // namespace zelt::platform::linux_tray
