#include "engine/invite/quic.h"

#include "engine/stun/stun.h"

namespace kestrune::invite {

namespace {

// The endpoint's STUN socket as the socket discovery takes.
class StunOn final : public stun::Socket {
 public:
  explicit StunOn(std::unique_ptr<qtransport::StunSocketAdapter> s) : s_(std::move(s)) {}
  base::Result<base::net::Datagram> ReadFrom(std::span<char> buf) override { return s_->ReadFrom(buf); }
  base::Result<void> SetReadDeadline(base::net::TimePoint t) override { return s_->SetReadDeadline(t); }
  base::Result<std::size_t> WriteTo(std::string_view data, const base::net::UdpAddr& to) override {
    return s_->WriteTo(data, to);
  }

 private:
  std::unique_ptr<qtransport::StunSocketAdapter> s_;
};

class QUICEndpoint final : public Endpoint {
 public:
  explicit QUICEndpoint(std::shared_ptr<qtransport::Endpoint> e) : e_(std::move(e)), stun_(e_->StunSocket()) {}
  int Port() const override { return e_->Port(); }
  stun::Socket& STUN() override { return stun_; }
  std::shared_ptr<sync::QUICDialer> Dial() override { return std::make_shared<EndpointDialer>(e_); }
  void Close() override { (void)e_->Close(); }

 private:
  std::shared_ptr<qtransport::Endpoint> e_;
  StunOn stun_;
};

}  // namespace

void EndpointAccepter::SetAdmit(AdmitFunc admit) {
  e_->SetAdmit([admit = std::move(admit)](const std::string& remote) {
    sync::AccessGuard::Admission a = admit(remote);
    return qtransport::Admission{.Release = std::move(a.Release), .Allowed = a.Allowed, .Reason = std::move(a.Reason)};
  });
}

OpenEndpoint QUICEndpoints() {
  return [](int port) -> base::Result<std::unique_ptr<Endpoint>> {
    auto e = qtransport::Endpoint::Listen(port);
    if (!e) return std::unexpected(e.error());
    return std::make_unique<QUICEndpoint>(std::move(*e));
  };
}

}  // namespace kestrune::invite
