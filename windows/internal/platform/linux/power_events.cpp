#include "windows/internal/platform/linux/power_events.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace zelt::platform::linux_power {
namespace {

constexpr unsigned kKernelGroup = 1;  // the kernel's own uevents, not udev's

// A uevent is "action@path" and then KEY=value fields, each ended by a zero.
bool OfPowerSupply(std::string_view message) {
  while (!message.empty()) {
    const auto end = message.find('\0');
    if (message.substr(0, end) == "SUBSYSTEM=power_supply") return true;
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<PowerEvents>> PowerEvents::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return base::Errorf("listening for power changes: {}", std::strerror(errno));
  std::unique_ptr<PowerEvents> events(new PowerEvents(fd));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kKernelGroup;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::Errorf("listening for power changes: {}", std::strerror(errno));
  return events;
}

bool PowerEvents::Drain() {
  bool changed = false;
  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: messages were lost while no one read, so something may have changed.
    if (n < 0) return changed || errno == ENOBUFS;
    changed = changed || OfPowerSupply(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace zelt::platform::linux_power
