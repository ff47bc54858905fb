#pragma once
// What the peer server's request branches see of a sync session: its
// stream, its wire, the remote address, the peer's extension id and the node
// id its secure wire proved (empty when plain).

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/net/net.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/server.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

struct Server::branchConn {
  base::net::Conn& stream;
  wire::Conn& w;
  const std::string& remote;
  std::uint8_t peerExt;
  const std::string& proven;

  // Under the peer's id; "peer ext id unknown" before it named one.
  base::Result<void> send(const bencode::Dict& d) {
    if (peerExt == 0) return base::Errorf("peer ext id unknown");
    return w.WriteExt(peerExt, d);
  }
};

namespace detail {

// The host part of an address text, the whole text when it has no port.
std::string hostOf(const std::string& addr);
// Whether a TCP connection to host:port opens within budget; a port of 0 or
// less is never tried.
bool dialable(const std::string& host, std::int64_t port, std::chrono::nanoseconds budget);

}  // namespace detail

}  // namespace kestrune::sync
