#include "engine/sync/opening_internal.h"

#include "engine/secure/secure.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"

namespace kestrune::sync::detail {

std::expected<std::unique_ptr<opened>, OpenFailure> openPeer(const std::string& op, const std::string& host, int port,
                                                             const std::string& library,
                                                             std::chrono::nanoseconds timeout,
                                                             const std::optional<SecCfg>& sec, bool idle) {
  auto dialled = dialler().dial(host, port, timeout, true);
  if (!dialled) {
    if (!op.empty()) dialler().DialFailed(op, base::net::JoinHostPort(host, port), dialled.error());
    return std::unexpected(OpenFailure{Stage::kDial, dialled.error()});
  }
  std::unique_ptr<base::net::Conn> stream = std::move(*dialled);
  const bool positive = timeout > std::chrono::nanoseconds::zero();
  if (idle && positive) stream = std::make_unique<base::net::idleConn>(std::move(stream), timeout);
  // A push without a time-out runs without deadlines.
  if (!idle || positive) stream->SetDeadline(std::chrono::steady_clock::now() + timeout);
  return openOver(std::move(stream), library, sec);
}

std::expected<std::unique_ptr<opened>, OpenFailure> openOver(std::unique_ptr<base::net::Conn> stream,
                                                             const std::string& library,
                                                             const std::optional<SecCfg>& sec) {
  return openOn(std::move(stream), LibraryInfohash(library), sec);
}

std::expected<std::unique_ptr<opened>, OpenFailure> openOn(std::unique_ptr<base::net::Conn> stream,
                                                           std::string_view infohash,
                                                             const std::optional<SecCfg>& sec) {
  std::string proven;
  if (sec) {
    auto sess = secure::Client(stream, sec->PrivSeed, sec->Pub, sec->ExpectNodeID);
    if (!sess) {
      (void)stream->Close();
      return std::unexpected(OpenFailure{Stage::kSecure, sess.error()});
    }
    proven = std::move(sess->node_id);
    stream = std::move(sess->conn);
  }
  auto o = std::make_unique<opened>(std::move(stream), std::move(proven));
  auto peer_id = wire::FreshPeerID();
  if (!peer_id) return std::unexpected(OpenFailure{Stage::kHandshake, peer_id.error()});
  if (auto hs = o->w().Handshake(infohash, *peer_id); !hs) {
    return std::unexpected(OpenFailure{Stage::kHandshake, hs.error()});
  }
  if (auto r = o->w().ExtHandshake({{std::string(kExtName), kLocalExtID}}); !r) {
    return std::unexpected(OpenFailure{Stage::kExtHandshake, r.error()});
  }
  return o;
}

std::uint8_t syncIDOf(const bencode::Dict& ext_handshake) {
  auto m = ext_handshake.find("m");
  if (m == ext_handshake.end() || !m->second.AsDict()) return 0;
  const std::int64_t id = IntKey(*m->second.AsDict(), kExtName);
  return (id > 0 && id <= 255) ? static_cast<std::uint8_t>(id) : 0;
}

}  // namespace kestrune::sync::detail
