#pragma once
// Start-up's own parts that its tests reach.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "windows/internal/platform/tray.h"

namespace zelt::detail {

// One platform tray that several trays show in turn, as the tray shown while
// start-up waits for an agent hands over to the program's own: a platform
// tray runs its loop once and never again after its quit, so this one opens
// and runs it on a task of its own and lets each OpenTray begin a session
// that takes its events, until EndSession or the quit.
class LastingTray final : public platform::Tray {
 public:
  explicit LastingTray(std::shared_ptr<platform::Tray> tray);
  // Quits the platform tray if it still runs and waits for its task.
  ~LastingTray() override;
  LastingTray(const LastingTray&) = delete;
  LastingTray& operator=(const LastingTray&) = delete;

  // Ends the current session, or the next one when none has begun: its
  // RunTray returns once none of its events is being handled, and the
  // platform tray stays up, dropping events until the next OpenTray. Any
  // thread.
  void EndSession();

  // Begins a session; the first also opens the platform tray.
  base::Result<void> OpenTray(std::function<void(platform::TrayEvent)> on_event) override;
  base::Result<void> SetTrayIcon(const platform::Image& icon, std::string_view tooltip) override;
  int ShowTrayMenu(std::span<const platform::MenuItem> items) override;
  // Until the session ends or the platform tray has quit.
  void RunTray() override;
  // Quits the platform tray, ending every session.
  void QuitTray() override;
  // Ends the session's events; the platform tray is closed by its own task.
  void CloseTray() override;
  platform::Size SmallIconSize() override;

 private:
  void deliver(platform::TrayEvent e);

  const std::shared_ptr<platform::Tray> tray_;
  std::mutex mu_;  // with cv_, guards the fields below
  std::condition_variable cv_;
  std::function<void(platform::TrayEvent)> on_event_;  // the session's
  int handling_ = 0;  // the session's events being handled
  bool session_over_ = false;
  bool started_ = false;
  bool done_ = false;  // the platform tray's loop has ended and it is closed
  std::jthread loop_;  // last: it ends before the fields it uses
};

}  // namespace zelt::detail
