#pragma once
// A QUIC endpoint as the dialler and the peer server take one, and as the
// join opens one.

#include <memory>
#include <string>

#include "engine/invite/join.h"
#include "engine/qtransport/endpoint.h"
#include "engine/sync/dial.h"
#include "engine/sync/server.h"

namespace kestrune::invite {

// The endpoint's Dial as the dialler's QUIC hook; holds the endpoint, so a
// hook whose endpoint has closed fails at once.
class EndpointDialer final : public sync::QUICDialer {
 public:
  explicit EndpointDialer(std::shared_ptr<qtransport::Endpoint> e) : e_(std::move(e)) {}
  sync::ConnResult Dial(const base::Context& ctx, const std::string& addr) override { return e_->Dial(ctx, addr); }

 private:
  std::shared_ptr<qtransport::Endpoint> e_;
};

// The endpoint as Server::ServeQUIC serves it: every stream a peer opens goes
// to the handler, and an installed admission decides each connection first.
class EndpointAccepter final : public sync::QUICAccepter, public sync::QUICAdmitter {
 public:
  explicit EndpointAccepter(std::shared_ptr<qtransport::Endpoint> e) : e_(std::move(e)) {}
  base::Result<void> Serve(const base::Context& ctx, Handler handler) override {
    return e_->Serve(ctx, std::move(handler));
  }
  void SetAdmit(AdmitFunc admit) override;

 private:
  std::shared_ptr<qtransport::Endpoint> e_;
};

// Opens real QUIC endpoints for a join: the endpoint's Dial is the hook and
// its STUN socket the one discovery runs on.
OpenEndpoint QUICEndpoints();

}  // namespace kestrune::invite
