#pragma once
// The tray as an icon in the freedesktop system tray of the X display, drawn
// and run by GTK 3: its menu pops up at the pointer, and GTK's loop is the
// tray's message loop on the thread that opened it.

#include <atomic>
#include <functional>
#include <memory>

#include "windows/internal/platform/tray.h"

namespace zelt::platform::x11 {

// The kind of an OpenTray failure in which the display has no system tray or
// GTK cannot open it: a tray of another kind can stand in.
inline constexpr std::string_view kNoSystemTray = "no system tray";

// Fails, of kind kNoSystemTray, unless a system tray runs on DISPLAY's screen
// (an owner of its _NET_SYSTEM_TRAY_S<n> selection).
base::Result<void> SystemTrayPresent();

class GtkTray final : public Tray {
 public:
  GtkTray();
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // Fails, of kind kNoSystemTray, when there is no system tray to dock in or
  // GTK cannot open the display.
  base::Result<void> OpenTray(std::function<void(TrayEvent)> on_event) override;
  // Any thread; the icon changes when the loop next runs.
  base::Result<void> SetTrayIcon(const Image& icon, std::string_view tooltip) override;
  int ShowTrayMenu(std::span<const MenuItem> items) override;
  void RunTray() override;
  // Any thread, also before OpenTray.
  void QuitTray() override;
  void CloseTray() override;
  // The size the tray gives the icon, 0 until it has docked; any thread.
  Size SmallIconSize() override;

 private:
  struct Widgets;
  std::unique_ptr<Widgets> w_;  // GTK's thread only
  std::atomic<bool> opened_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> icon_size_{0};
};

}  // namespace zelt::platform::x11
