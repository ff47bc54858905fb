#include "tests/support/closed_port.h"

#include "base/net/net.h"

namespace zelt::testkit {

// A port the system gave out and has back: nothing listens there now.
std::uint16_t ClosedPort() {
  auto l = base::net::Listen(0);
  return l ? static_cast<std::uint16_t>((*l)->Port()) : 0;
}

std::uint16_t ClosedUDPPort() {
  auto u = base::net::ListenUDP(0);
  return u ? static_cast<std::uint16_t>((*u)->Port()) : 0;
}

}  // namespace zelt::testkit
