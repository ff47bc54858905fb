#include "engine/sync/securesession.h"

#include "engine/keys/keys.h"
#include "engine/secure/secure.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialBudget = 15s;
constexpr auto kCloseBudget = 2s;
constexpr auto kWaitSlack = 30s;

bencode::Dict sessionHello(const Identity& id, bool short_hello) {
  const std::string ver = id.Version.empty() ? AnnouncedFacts().Version : id.Version;
  if (short_hello) return {{"t", "hello"}, {"node", id.NodeID}, {"name", id.NodeName}, {"ver", ver}};
  const auto& a = AnnouncedFacts();
  return {{"t", "hello"}, {"node", id.NodeID},         {"name", id.NodeName},
          {"port", 0},    {"xp", 0},                   {"kh", id.KeyHolder ? 1 : 0},
          {"tls", 1},     {"ver", ver},                {"dht", a.DhtPort},
          {"res", a.Res ? a.Res() : std::string()}};
}

// A refusal under "err", or the reply's text under key.
base::Result<std::string> refusalOr(const base::Result<bencode::Dict>& reply, std::string_view key) {
  if (!reply) return std::unexpected(reply.error());
  if (std::string err = TextKey(*reply, "err"); !err.empty()) return std::unexpected(ChanRefused(std::move(err)));
  return TextKey(*reply, key);
}

}  // namespace

base::Error ChanRefused(std::string msg) { return base::Error(std::move(msg), kErrChanRefused); }

std::string ChannelsInfohash(std::string_view node_id) {
  return keys::Sha256({"lirso-library:", "kestrune-channels:", node_id}).substr(0, 20);
}

SecureSession::~SecureSession() { Close(); }

base::Result<bencode::Dict> SecureSession::Do(const bencode::Dict& req, std::string_view reply_type,
                                              std::chrono::nanoseconds timeout) {
  sock_->SetDeadline(Clock::now() + timeout);
  wire::Conn w(*sock_);
  if (auto r = w.WriteExt(ext_, req); !r) return std::unexpected(r.error());
  for (;;) {
    auto ext = w.ReadExt();
    if (!ext) return std::unexpected(ext.error());
    if (TypeOf(ext->Dict) == reply_type) return std::move(ext->Dict);
  }
}

base::Result<std::string> SecureSession::ChanPut(const std::string& channel, std::string msgs,
                                                 std::chrono::nanoseconds timeout) {
  bencode::Dict req{{"t", "chan-put"}, {"channel", channel}};
  req.emplace("msgs", std::move(msgs));  // a batch may be megabytes: moved, not copied as a list would
  return refusalOr(Do(req, "chan-put-result", timeout), "acked");
}

base::Result<std::string> SecureSession::ChanWait(const std::string& channel, std::int64_t after,
                                                  std::chrono::milliseconds wait) {
  bencode::Dict req{{"t", "chan-wait"}, {"channel", channel}, {"after", after}, {"wait", wait.count()}};
  return refusalOr(Do(req, "chan-wait-result", wait + kWaitSlack), "msgs");
}

void SecureSession::Close() {
  if (closed_ || !sock_) return;
  closed_ = true;
  sock_->SetDeadline(Clock::now() + kCloseBudget);
  (void)wire::Conn(*sock_).WriteExt(ext_, {{"t", "bye"}});
  (void)sock_->Close();
}

base::Result<std::unique_ptr<SecureSession>> openSecure(const std::string& host, int port, std::string_view infohash,
                                                        bool short_hello, const Identity& id,
                                                        const std::optional<SecCfg>& sec,
                                                        std::chrono::nanoseconds timeout) {
  if (!sec) return base::Errorf("the secure wire needs this node's keys (LIRSO_WIRE_TLS=0, or a library with none)");
  auto dialled = dialler().dial(host, port, kDialBudget, true);
  if (!dialled) return std::unexpected(dialled.error());
  std::unique_ptr<base::net::Conn> sock = std::move(*dialled);
  auto fail = [&sock](base::Error e) {
    (void)sock->Close();
    return std::unexpected(std::move(e));
  };
  sock->SetDeadline(Clock::now() + timeout);
  auto sess = secure::Client(sock, sec->PrivSeed, sec->Pub, sec->ExpectNodeID);
  if (!sess) return fail(base::Error::Wrap("secure", sess.error()));
  sock = std::move(sess->conn);
  wire::Conn w(*sock);
  auto peer_id = wire::FreshPeerID();
  if (!peer_id) return fail(peer_id.error());
  if (auto hs = w.Handshake(infohash, *peer_id); !hs) return fail(base::Error::Wrap("handshake", hs.error()));
  if (auto r = w.ExtHandshake({{std::string(kExtName), kLocalExtID}}); !r) return fail(r.error());
  std::int64_t theirs = 0;
  for (;;) {
    auto ext = w.ReadExt();
    if (!ext) return fail(base::Error::Wrap("awaiting ext-handshake", ext.error()));
    if (ext->ID != wire::kExtHandshakeID) continue;
    auto m = ext->Dict.find("m");
    if (m != ext->Dict.end() && m->second.AsDict()) theirs = IntKey(*m->second.AsDict(), kExtName);
    break;
  }
  if (theirs <= 0 || theirs > 255) return fail(base::Error(fmt::format("peer does not support {}", kExtName)));
  const auto ext = static_cast<std::uint8_t>(theirs);
  if (auto r = w.WriteExt(ext, sessionHello(id, short_hello)); !r) return fail(r.error());
  return std::make_unique<SecureSession>(std::move(sock), ext);
}

base::Result<std::unique_ptr<SecureSession>> OpenSecureSession(const std::string& host, int port,
                                                               const std::string& library, const Identity& id,
                                                               const std::optional<SecCfg>& sec,
                                                               std::chrono::nanoseconds timeout) {
  return openSecure(host, port, LibraryInfohash(library), false, id, sec, timeout);
}

}  // namespace kestrune::sync
