#include "tests/support/uevent.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelt::testkit {

bool AnnounceUevent(std::string_view message) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return false;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1;
  const bool sent =
      ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
  ::close(fd);
  return sent;
}

}  // namespace zelt::testkit
