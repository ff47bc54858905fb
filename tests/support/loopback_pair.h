#pragma once
// For tests: both ends of one loopback TCP connection, and the listener that
// made them.

#include <memory>

#include "base/net/net.h"

namespace zelt::testkit {

struct LoopbackPair {
  std::unique_ptr<base::net::Listener> ln;
  std::unique_ptr<base::net::Conn> dialed, accepted;
};

// Both ends carry a 60 s deadline, so a fault fails its test instead of
// hanging it. Throws std::runtime_error when the connection cannot be made.
LoopbackPair ConnectLoopback();

}  // namespace zelt::testkit
