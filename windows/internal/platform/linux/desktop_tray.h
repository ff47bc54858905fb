#pragma once
// A tray that shows itself where it can: the first kind when the display has
// a system tray for it, else the second, after saying why.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "windows/internal/platform/tray.h"

namespace zelt::platform::x11 {

class DesktopTray final : public Tray {
 public:
  // say gets one line when the second kind stands in.
  DesktopTray(std::unique_ptr<Tray> first, std::unique_ptr<Tray> second, std::function<void(std::string_view)> say);

  // The first kind, unless it fails for want of a system tray (kNoSystemTray).
  base::Result<void> OpenTray(std::function<void(TrayEvent)> on_event) override;
  base::Result<void> SetTrayIcon(const Image& icon, std::string_view tooltip) override;
  int ShowTrayMenu(std::span<const MenuItem> items) override;
  void RunTray() override;
  void QuitTray() override;
  void CloseTray() override;
  Size SmallIconSize() override;

 private:
  Tray& active() { return second_in_use_ ? *second_ : *first_; }

  std::unique_ptr<Tray> first_, second_;
  std::function<void(std::string_view)> say_;
  std::atomic<bool> second_in_use_{false};  // set by OpenTray
};

}  // namespace zelt::platform::x11
