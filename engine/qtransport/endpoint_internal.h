#pragma once
// For tests: settings that make an endpoint misbehave on purpose, and what a
// connection saw of its peer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "engine/qtransport/endpoint.h"

namespace kestrune::qtransport::detail {

// A CONNECTION_CLOSE that a peer sent.
struct CloseSeen {
  bool Server = false;       // it reached a connection that this endpoint accepted
  bool Application = false;  // an application close, else a transport one
  std::uint64_t Code = 0;
  std::string Reason;
};

// What a connection learnt from its peer in the handshake.
struct HandshakeSeen {
  bool Server = false;
  std::string PeerCertificate;  // DER of the certificate the server sent; client side only
  std::uint64_t PeerIdleTimeoutNs = 0;
  bool PeerGreaseQuicBit = false;
  std::string ALPN;
};

struct Settings {
  std::string ALPN = Endpoint::kALPN;
  std::uint64_t MaxStreamsBidi = 100;  // the streams a peer may open
  std::size_t MaxServerConns = Endpoint::kMaxServerConns;
  // Called from the endpoint's receive task.
  std::function<void(const CloseSeen&)> OnPeerClose;
  std::function<void(const HandshakeSeen&)> OnHandshake;
};

// Listen with settings of the test's choosing.
base::Result<std::shared_ptr<Endpoint>> ListenWith(int port, Settings settings);

}  // namespace kestrune::qtransport::detail
