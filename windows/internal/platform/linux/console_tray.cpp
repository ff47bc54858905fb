#include "windows/internal/platform/linux/console_tray.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "windows/internal/platform/linux/power_events.h"

namespace zelt::platform::linux_tray {
namespace {

// The number a line holds, spaces around it allowed.
std::optional<int> Command(std::string_view line) {
  line = base::TrimSpace(line);
  int id = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return id;
}

}  // namespace

ConsoleTray::ConsoleTray(int in_fd, std::FILE* out) : in_(in_fd), out_(out) {}

ConsoleTray::~ConsoleTray() { CloseTray(); }

base::Result<void> ConsoleTray::OpenTray(std::function<void(TrayEvent)> on_event) {
  std::lock_guard lock(mu_);
  if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::Errorf("making the tray's wake-up pipe: {}", std::strerror(errno));
  on_event_ = std::move(on_event);
  return {};
}

base::Result<void> ConsoleTray::SetTrayIcon(const Image&, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  if (wake_[0] < 0) return std::unexpected(base::Error("the tray window is not open", kIconRefused));
  if (tooltip == tooltip_) return {};
  tooltip_ = tooltip;
  std::fprintf(out_, "%s\n", tooltip_.c_str());
  std::fflush(out_);
  return {};
}

int ConsoleTray::ShowTrayMenu(std::span<const MenuItem> items) {
  std::optional<int> typed;
  {
    std::lock_guard lock(mu_);
    typed = std::exchange(typed_, std::nullopt);
  }
  for (const auto& item : items)
    if (typed && !item.separator && item.enabled && item.id == *typed) return item.id;
  std::string menu = "\n";
  for (const auto& item : items) {
    if (item.separator) continue;
    menu += fmt::format("  {}  {}{}\n", item.id, item.text, item.enabled ? "" : " (not now)");
  }
  menu += "Type a number and Enter; Ctrl-C quits.\n";
  std::fwrite(menu.data(), 1, menu.size(), out_);
  std::fflush(out_);
  return 0;
}

void ConsoleTray::RunTray() {
  std::string pending;
  bool input_open = true;
  auto power = linux_power::PowerEvents::Open();
  const int power_fd = power ? (*power)->fd() : -1;
  for (bool first = true;; first = false) {
    std::function<void(TrayEvent)> on_event;
    {
      std::lock_guard lock(mu_);
      if (quit_ || wake_[0] < 0) return;
      on_event = on_event_;
    }
    if (first && on_event) on_event(TrayEvent::kLeftClick);
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {input_open ? in_ : -1, POLLIN, 0}, {power_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) continue;
    if (fds[2].revents != 0 && (*power)->Drain() && on_event) on_event(TrayEvent::kPowerChange);
    if (fds[1].revents == 0) continue;
    char buf[256];
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n <= 0) {
      input_open = false;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      auto line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      {
        std::lock_guard lock(mu_);
        typed_ = Command(line);
      }
      if (on_event) on_event(TrayEvent::kLeftClick);
    }
  }
}

void ConsoleTray::QuitTray() {
  std::lock_guard lock(mu_);
  quit_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "q", 1);
}

void ConsoleTray::CloseTray() {
  std::lock_guard lock(mu_);
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  on_event_ = nullptr;
}

}  // namespace zelt::platform::linux_tray
