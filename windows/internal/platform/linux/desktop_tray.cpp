#include "windows/internal/platform/linux/desktop_tray.h"

#include <utility>

#include "windows/internal/platform/linux/gtk_tray.h"

namespace zelt::platform::x11 {

DesktopTray::DesktopTray(std::unique_ptr<Tray> first, std::unique_ptr<Tray> second,
                         std::function<void(std::string_view)> say)
    : first_(std::move(first)), second_(std::move(second)), say_(std::move(say)) {}

base::Result<void> DesktopTray::OpenTray(std::function<void(TrayEvent)> on_event) {
  auto opened = first_->OpenTray(on_event);
  if (opened || !opened.error().Is(kNoSystemTray)) return opened;
  if (say_) say_(opened.error().Text());
  second_in_use_.store(true);
  return second_->OpenTray(std::move(on_event));
}

base::Result<void> DesktopTray::SetTrayIcon(const Image& icon, std::string_view tooltip) {
  return active().SetTrayIcon(icon, tooltip);
}
int DesktopTray::ShowTrayMenu(std::span<const MenuItem> items) { return active().ShowTrayMenu(items); }
void DesktopTray::RunTray() { active().RunTray(); }
// Both: a quit may come before OpenTray has chosen.
void DesktopTray::QuitTray() {
  first_->QuitTray();
  second_->QuitTray();
}
void DesktopTray::CloseTray() { active().CloseTray(); }
Size DesktopTray::SmallIconSize() { return active().SmallIconSize(); }

}  // namespace zelt::platform::x11
