#include "windows/cmd/zelt/tray.h"

#include <utility>

#include <fmt/format.h>

#include "base/console.h"

namespace zelt {
namespace {

// The UTF-16 length of the UTF-8 sequence that starts with lead.
int Utf16Units(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

int SequenceBytes(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// text cut, at a character's end, to at most max UTF-16 units.
std::string CutUtf16(const std::string& text, int max) {
  int units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (units + Utf16Units(lead) > max) break;
    units += Utf16Units(lead);
    i += SequenceBytes(lead);
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string StateText(bool capturing, bool watching) {
  if (capturing) return "watching the screen";
  if (watching) return "finishing the screens already captured";
  return "not watching";
}

}  // namespace

std::vector<platform::MenuItem> TrayMenu(bool capturing, bool watching) {
  platform::MenuItem toggle{kToggleWatching, "Start watching the screen"};
  if (capturing) {
    toggle.text = "Stop watching the screen";
  } else if (watching) {
    toggle.text = "Finishing the screens already captured...";
    toggle.enabled = false;
  }
  return {
      {kOpenDashboard, "Open dashboard"},
      toggle,
      {kAnswerScreen, "Answer what is on screen now"},
      platform::MenuItem::Separator(),
      {kAbout, "About Zelt"},
      {kQuit, "Quit"},
  };
}

std::string TrayTooltip(bool capturing, bool watching, const battery::Status& charge) {
  return CutUtf16("Zelt — " + StateText(capturing, watching) + " · " + charge.Tooltip(), 127);
}

TrayIcon::TrayIcon(platform::Platform platform, int port, TrayHooks hooks)
    : platform_(std::move(platform)), port_(port), hooks_(std::move(hooks)) {}

TrayIcon::~TrayIcon() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
}

void TrayIcon::spawn(std::function<void()> f) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(std::move(f));
}

base::Result<void> TrayIcon::Run() {
  capturing_ = hooks_.capturing();
  watching_ = hooks_.watching();
  if (auto r = platform_.tray->OpenTray([this](platform::TrayEvent e) { onEvent(e); }); !r)
    return base::Wrapf(r.error(), "Could not create the tray window");
  RefreshCharge();
  std::jthread charge([this](std::stop_token stop) { watchCharge(stop); });
  platform_.tray->RunTray();
  charge.request_stop();
  charge.join();
  {
    std::lock_guard lock(mu_);
    added_ = false;
  }
  platform_.tray->CloseTray();
  return {};
}

void TrayIcon::onEvent(platform::TrayEvent e) {
  switch (e) {
    case platform::TrayEvent::kLeftClick:
    case platform::TrayEvent::kRightClick:
      showMenu();
      break;
    case platform::TrayEvent::kDoubleClick:
      openDashboard();
      break;
    case platform::TrayEvent::kPowerChange:
      spawn([this] { RefreshCharge(); });
      break;
    case platform::TrayEvent::kIconSizeChanged: {
      std::lock_guard lock(mu_);
      if (added_) updateLocked();
      break;
    }
  }
}

void TrayIcon::showMenu() {
  bool capturing, watching;
  {
    std::lock_guard lock(mu_);
    capturing = capturing_;
    watching = watching_;
  }
  auto items = TrayMenu(capturing, watching);
  if (int id = platform_.tray->ShowTrayMenu(items); id != 0) OnCommand(id);
}

void TrayIcon::OnCommand(int id) {
  switch (id) {
    case kOpenDashboard:
      openDashboard();
      break;
    case kToggleWatching:
      if (hooks_.capturing()) {
        hooks_.stopWatching();
      } else if (auto r = hooks_.startWatching(); !r) {
        hooks_.log(r.error().Text());
      }
      SetState(hooks_.capturing(), hooks_.watching());
      break;
    case kAnswerScreen:
      spawn(hooks_.captureOnce);
      break;
    case kAbout:
      hooks_.about();
      break;
    case kQuit:
      spawn([this] {
        hooks_.closeWatcher();
        platform_.tray->QuitTray();
      });
      break;
    default:
      break;
  }
}

void TrayIcon::openDashboard() {
  auto url = fmt::format("http://localhost:{}", port_);
  if (auto r = platform_.shell->OpenURL(url); !r)
    base::Log().Printf("{}Could not open {}: {}", base::marker::kWarn, url, r.error().Text());
}

void TrayIcon::SetState(bool capturing, bool watching) {
  std::lock_guard lock(mu_);
  if (capturing == capturing_ && watching == watching_) return;
  capturing_ = capturing;
  watching_ = watching;
  if (added_) updateLocked();
}

void TrayIcon::RefreshCharge() {
  auto status = battery::Read(*platform_.power);
  if (!status) return warn("cannot read the battery: " + status.error().Text());
  std::lock_guard lock(mu_);
  auto key = status->Key();
  if (added_ && key == charge_key_) return;
  charge_ = *status;
  charge_key_ = std::move(key);
  updateLocked();
}

void TrayIcon::updateLocked() {
  auto size = battery::IconSize(platform_.tray->SmallIconSize());
  auto icon = battery::Icon(size, charge_);
  if (auto r = platform_.tray->SetTrayIcon(icon, TrayTooltip(capturing_, watching_, charge_)); !r) {
    if (r.error().Is(platform::kIconRefused)) return warn("the shell would not take the tray icon");
    return warn("cannot draw the tray icon: " + r.error().Text());
  }
  added_ = true;
}

void TrayIcon::warn(std::string_view message) {
  bool expected = false;
  if (warned_.compare_exchange_strong(expected, true)) hooks_.log(message);
}

void TrayIcon::watchCharge(std::stop_token stop) {
  std::unique_lock lock(stop_mu_);
  for (;;) {
    stop_cv_.wait_for(lock, stop, kChargeInterval, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    RefreshCharge();
    lock.lock();
  }
}

}  // namespace zelt
