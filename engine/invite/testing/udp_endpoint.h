#pragma once
// Tests only: an endpoint that is a plain UDP socket, with no QUIC dial of
// its own, so that the join's port choice and STUN run on a real socket.

#include <memory>

#include "base/net/net.h"
#include "engine/invite/join.h"
#include "engine/stun/stun.h"

namespace kestrune::invite::testing {

class UDPEndpoint final : public Endpoint {
 public:
  explicit UDPEndpoint(std::unique_ptr<base::net::UdpConn> conn) : conn_(std::move(conn)), stun_(*conn_) {}
  int Port() const override { return conn_->Port(); }
  stun::Socket& STUN() override { return stun_; }
  std::shared_ptr<sync::QUICDialer> Dial() override { return nullptr; }
  void Close() override { (void)conn_->Close(); }

 private:
  std::unique_ptr<base::net::UdpConn> conn_;
  stun::UdpSocket stun_;
};

inline OpenEndpoint UDPEndpoints() {
  return [](int port) -> base::Result<std::unique_ptr<Endpoint>> {
    auto conn = base::net::ListenUDP(port);
    if (!conn) return std::unexpected(conn.error());
    return std::make_unique<UDPEndpoint>(std::move(*conn));
  };
}

}  // namespace kestrune::invite::testing
