// The peer server's channel requests: inside a sync session, and on the
// node's own channels-only sessions.

#include "base/gofmt.h"
#include "engine/sync/opening_internal.h"
#include "engine/sync/securesession.h"
#include "engine/sync/server.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

using Clock = std::chrono::steady_clock;

namespace {

// The longest wait a channel request may ask for, in milliseconds. It matches the 60 s that
// OnChanWait's contract in server.h names.
constexpr std::int64_t kMaxWaitMs = 60000;
constexpr std::int64_t kDefaultWaitMs = 25000;

}  // namespace

// An empty "err" means served: a hook's refusal is copied there even when it is empty. Without a
// proven id no hook runs, because the hooks take that id as the caller's identity.
bencode::Dict Server::chanReply(MsgType type, const bencode::Dict& d, const std::string& proven,
                                base::net::Conn& stream) {
  bencode::Dict reply{{"t", type == kMsgChanPut ? kMsgChanPutResult : kMsgChanWaitResult}};
  const std::string channel = TextKey(d, "channel");
  if (proven.empty()) {
    reply["err"] = "channels need the secure wire: this connection proved no node id";
  } else if (type == kMsgChanPut && hooks_.OnChanPut) {
    ChanAnswer a = hooks_.OnChanPut(proven, channel, TextKey(d, "msgs"));
    reply["acked"] = std::move(a.Text);
    reply["err"] = std::move(a.Refusal);
  } else if (type == kMsgChanWait && hooks_.OnChanWait) {
    std::int64_t wait = IntKey(d, "wait");
    // A wait out of range gets the default and is not clamped: 70000 and -1 both become 25000,
    // while 0 and 60000 stay.
    if (wait > kMaxWaitMs || wait < 0) wait = kDefaultWaitMs;
    // The hook may block for the whole wait, so the deadline covers it on top of the time-out: 60
    // s and a wait of 25000 give 85 s. The second SetDeadline gives the reply a full time-out of
    // its own.
    stream.SetDeadline(Clock::now() + serverDeadline() + std::chrono::milliseconds(wait));
    ChanAnswer a = hooks_.OnChanWait(proven, channel, IntKey(d, "after"), wait);
    stream.SetDeadline(Clock::now() + serverDeadline());
    reply["msgs"] = std::move(a.Text);
    reply["err"] = std::move(a.Refusal);
  } else {
    reply["err"] = "this node does not serve channels";
  }
  return reply;
}

void Server::serveChannelsOnly(wire::Conn& w, base::net::Conn& stream, const std::string& proven) {
  const base::Logf log = logf();
  if (proven.empty()) {
    log("channels-only connection from {} without the secure wire: refused", stream.RemoteAddr());
    return;
  }
  auto peer_id = wire::FreshPeerID();
  if (!peer_id) return;
  if (!w.WriteHandshake(ChannelsInfohash(opts_.Identity.NodeID), *peer_id)) return;
  if (!w.ExtHandshake({{std::string(kExtName), kLocalExtID}})) return;
  std::uint8_t peer_ext = 0;
  const bencode::Dict hello = WriteHello(HelloKind::kChannels, opts_.Identity);
  for (;;) {
    auto ext = w.ReadExt();
    if (!ext) return;
    if (ext->ID == wire::kExtHandshakeID) {
      // A later extended handshake that names no sync id leaves the earlier one in force, and the
      // hello is then sent again.
      if (const std::uint8_t id = detail::syncIDOf(ext->Dict); id != 0) peer_ext = id;
      if (peer_ext != 0 && !w.WriteExt(peer_ext, hello)) return;
      continue;
    }
    // Replies carry the id the peer chose, so before it names one there is nothing to answer with.
    if (peer_ext == 0) return;
    const MsgType type = TypeOf(ext->Dict);
    if (type == kMsgBye) return;
    if (type == kMsgHello) continue;
    if (type == kMsgChanPut || type == kMsgChanWait) {
      if (!w.WriteExt(peer_ext, chanReply(type, ext->Dict, proven, stream))) return;
      continue;
    }
    log("{}… asked a channels-only connection for {}: closed", proven.substr(0, 10), base::Quote(TextKey(ext->Dict, "t")));
    return;
  }
}

}  // namespace kestrune::sync
