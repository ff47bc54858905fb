#pragma once
// For tests: an address where a connection is refused, or a datagram unread.

#include <cstdint>

namespace zelt::testkit {

// A loopback TCP port that nothing listens on: one the system has just given
// out and taken back.
std::uint16_t ClosedPort();
// The same for UDP: a loopback port where no socket reads.
std::uint16_t ClosedUDPPort();

}  // namespace zelt::testkit
