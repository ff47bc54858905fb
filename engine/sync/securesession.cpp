/*
 * Opens a secured connection to a peer and runs request/reply exchanges over it. The opening
 * dials, secures the wire, learns the peer's id for the sync extension and sends a hello, then
 * hands the socket to a session object. Channel calls build a request, pass it through the one
 * exchange routine and sort the outcome into text, refusal or transport failure. The steps share
 * the socket's deadline: each sets its own, replacing the one before.
 */
#include "engine/sync/securesession.h"

#include "engine/keys/keys.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"
#include "engine/sync/opening_internal.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialBudget = 15s;
constexpr auto kCloseBudget = 2s;
// Time for the reply to travel once the peer's wait is over: a wait of 60 s gives a deadline of 90
// s.
constexpr auto kWaitSlack = 30s;

// A refusal under "err", or the reply's text under key.
base::Result<std::string> refusalOr(const base::Result<bencode::Dict>& reply, std::string_view key) {
  if (!reply) return std::unexpected(reply.error());
  // The peer did answer here, so the error gets its own kind: callers can tell that the session is
  // still usable, unlike after the transport error above.
  if (std::string err = TextKey(*reply, "err"); !err.empty()) return std::unexpected(ChanRefused(std::move(err)));
  return TextKey(*reply, key);
}

}  // namespace

base::Error ChanRefused(std::string msg) { return base::Error(std::move(msg), kErrChanRefused); }

std::string ChannelsInfohash(std::string_view node_id) {
  // A BitTorrent infohash is 20 bytes, so the 32-byte digest is cut.
  return keys::Sha256({"lirso-library:", "kestrune-channels:", node_id}).substr(0, 20);
}

SecureSession::~SecureSession() { Close(); }

base::Result<bencode::Dict> SecureSession::Do(const bencode::Dict& req, MsgType reply_type,
                                              std::chrono::nanoseconds timeout) {
  // Set once for the write and all the reads, so skipped messages do not extend the time.
  sock_->SetDeadline(Clock::now() + timeout);
  wire::Conn w(*sock_);
  if (auto r = w.WriteExt(ext_, req); !r) return std::unexpected(r.error());
  for (;;) {
    auto ext = w.ReadExt();
    if (!ext) return std::unexpected(ext.error());
    // Another type is dropped, such as the hello a server sends at the start of a session.
    if (TypeOf(ext->Dict) == reply_type) return std::move(ext->Dict);
  }
}

base::Result<std::string> SecureSession::ChanPut(const std::string& channel, std::string msgs,
                                                 std::chrono::nanoseconds timeout) {
  bencode::Dict req{{"t", kMsgChanPut}, {"channel", channel}};
  req.emplace("msgs", std::move(msgs));  // a batch may be megabytes: moved, not copied as a list would
  return refusalOr(Do(req, kMsgChanPutResult, timeout), "acked");
}

base::Result<std::string> SecureSession::ChanWait(const std::string& channel, std::int64_t after,
                                                  std::chrono::milliseconds wait) {
  bencode::Dict req{{"t", kMsgChanWait}, {"channel", channel}, {"after", after}, {"wait", wait.count()}};
  return refusalOr(Do(req, kMsgChanWaitResult, wait + kWaitSlack), "msgs");
}

void SecureSession::Close() {
  if (closed_ || !sock_) return;
  // Set before the bye, so the destructor does nothing after an explicit Close.
  closed_ = true;
  // The last exchange may have left a deadline already past; the bye needs one of its own.
  sock_->SetDeadline(Clock::now() + kCloseBudget);
  (void)wire::Conn(*sock_).WriteExt(ext_, {{"t", kMsgBye}});
  (void)sock_->Close();
}

base::Result<std::unique_ptr<SecureSession>> openSecure(const std::string& host, int port, std::string_view infohash,
                                                        bool short_hello, const Identity& id,
                                                        const std::optional<SecCfg>& sec,
                                                        std::chrono::nanoseconds timeout) {
  if (!sec) return base::Errorf("the secure wire needs this node's keys (LIRSO_WIRE_TLS=0, or a library with none)");
  auto dialled = dialler().dial(host, port, kDialBudget, true);
  if (!dialled) return std::unexpected(dialled.error());
  (*dialled)->SetDeadline(Clock::now() + timeout);
  // The socket is handed over here, and every return below gives it up with the object that holds
  // it.
  auto o = detail::openOn(std::move(*dialled), infohash, sec);
  if (!o) {
    if (o.error().At == detail::Stage::kSecure) return std::unexpected(base::Error::Wrap("secure", o.error().Err));
    if (o.error().At == detail::Stage::kHandshake) return std::unexpected(base::Error::Wrap("handshake", o.error().Err));
    return std::unexpected(o.error().Err);
  }
  wire::Conn& w = (*o)->w();
  std::uint8_t ext = 0;
  for (;;) {
    auto got = w.ReadExt();
    if (!got) return std::unexpected(base::Error::Wrap("awaiting ext-handshake", got.error()));
    // Nothing can be sent to the peer before its handshake names an id, so earlier messages are
    // passed over.
    if (got->ID != wire::kExtHandshakeID) continue;
    ext = detail::syncIDOf(got->Dict);
    break;
  }
  // 0 belongs to the extension handshake itself, so it can stand for "not offered".
  if (ext == 0) return base::Errorf("peer does not support {}", kExtName);
  const HelloKind hello = short_hello ? HelloKind::kSessionShort : HelloKind::kSession;
  if (auto r = w.WriteExt(ext, WriteHello(hello, id)); !r) return std::unexpected(r.error());
  // From here the session owns the socket and closes it with a bye.
  return std::make_unique<SecureSession>((*o)->release(), ext);
}

base::Result<std::unique_ptr<SecureSession>> OpenSecureSession(const std::string& host, int port,
                                                               const std::string& library, const Identity& id,
                                                               const std::optional<SecCfg>& sec,
                                                               std::chrono::nanoseconds timeout) {
  return openSecure(host, port, LibraryInfohash(library), false, id, sec, timeout);
}

}  // namespace kestrune::sync
