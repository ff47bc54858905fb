#pragma once
// The tray icon and its menu: the battery glyph with the watching state in
// its tooltip, and the commands to open the dashboard, start or stop
// watching, answer the screen, show About and quit.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "windows/internal/battery/battery.h"
#include "windows/internal/platform/platform.h"

namespace zelt {

enum TrayCommand : int {
  kOpenDashboard = 1,
  kToggleWatching = 2,
  kAnswerScreen = 3,
  kAbout = 4,
  kQuit = 5,
};

// What the tray needs of the rest of the program; every member is set.
struct TrayHooks {
  std::function<bool()> capturing;
  std::function<bool()> watching;
  std::function<base::Result<void>()> startWatching;
  std::function<void()> stopWatching;
  // Returns once the frames already kept have been read and answered.
  std::function<void()> closeWatcher;
  std::function<void()> captureOnce;
  std::function<void()> about;
  // A warning line (the reporter's Log).
  std::function<void(std::string_view)> log;
};

// The menu for the watcher's two flags.
std::vector<platform::MenuItem> TrayMenu(bool capturing, bool watching);
// "Zelt — <state> · <battery>", cut to 127 UTF-16 units.
std::string TrayTooltip(bool capturing, bool watching, const battery::Status& charge);

class TrayIcon {
 public:
  static constexpr std::chrono::seconds kChargeInterval{30};

  TrayIcon(platform::Platform platform, int port, TrayHooks hooks);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Opens the tray on the calling thread and runs it until Quit; fails only
  // when the tray window cannot be made.
  base::Result<void> Run();
  // Redraws the icon when the flags differ from those shown. Any thread.
  void SetState(bool capturing, bool watching);
  // Carries out a menu command, as choosing it does. Tray thread, except Quit.
  void OnCommand(int id);
  // Reads the battery and redraws when it changed. Any thread.
  void RefreshCharge();

 private:
  void onEvent(platform::TrayEvent e);
  void showMenu();
  void openDashboard();
  void updateLocked();
  void warn(std::string_view message);
  void watchCharge(std::stop_token stop);
  void spawn(std::function<void()> f);

  platform::Platform platform_;
  const int port_;
  TrayHooks hooks_;
  std::atomic<bool> warned_{false};

  std::mutex mu_;  // guards the fields below and every icon update
  bool added_ = false;
  battery::Status charge_;
  std::string charge_key_;
  bool capturing_ = false;
  bool watching_ = false;

  std::mutex tasks_mu_;  // guards tasks_
  std::vector<std::jthread> tasks_;
  std::mutex stop_mu_;  // with stop_cv_, wakes the charge watch
  std::condition_variable_any stop_cv_;
};

}  // namespace zelt
