#pragma once
// For tests: an address where a connection is refused.

#include <cstdint>

namespace zelt::testkit {

// A loopback TCP port that nothing listens on: one the system has just given
// out and taken back.
std::uint16_t ClosedPort();

}  // namespace zelt::testkit
