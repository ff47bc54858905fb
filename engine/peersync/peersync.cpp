/*
 * Runs sync rounds with a peer at a host and port, and decides how nodes that call in are admitted
 * and remembered. Converge and ConvergeWithin repeat OnceWithin until neither side has more to
 * send; each round first tells the dialler what the store knows, then writes back what the round
 * showed. HelloHook and Admission serve the incoming side and weigh a proven node id above a
 * claimed one. The functions they return keep a reference to the repo, which must outlive them.
 * The reverse keeper is a single slot for the process, guarded by a mutex.
 */
#include "engine/peersync/peersync.h"
#include "engine/peersync/peersync_internal.h"

#include <mutex>

#include "base/env.h"
#include "base/net/net.h"
#include "engine/repo/replica.h"
#include "engine/sync/dial.h"
#include "engine/util/hex.h"

namespace kestrune::peersync {

namespace {

// The port to remember: "lport", else "port", else "aport", when above 0.
int portOf(const sync::HelloInfo& h) {
  // The first value above 0 wins: 0, 4100 and 5000 give 4100. The result 0 means the hello named
  // no usable port.
  for (std::int64_t p : {h.ListenPort, h.Port, h.AddrPort}) {
    if (p > 0) return static_cast<int>(p);
  }
  return 0;
}

constexpr std::string_view kNotAMember = "not a member of this library";

// Whether the stored record of a node says it speaks the secure wire; a
// failed read counts as yes, so that nothing unproven is written over it.
bool knownSecure(repo::Repo& r, const std::string& node_id) {
  auto p = r.Peers().KnownPeer(node_id);
  // Three outcomes: a failed read gives true, a node with no record gives false, and a record
  // decides by its flag.
  if (!p) return true;
  return *p && (*p)->WireTls == 1;
}

}  // namespace

std::function<bool(const std::string& node_id)> KnownPeerID(repo::Repo& r) {
  return [&r](const std::string& node_id) {
    if (node_id.empty()) return false;
    auto known = r.Peers().KnownPeer(node_id);
    // A failed read counts as unknown here, the opposite of knownSecure.
    return known && known->has_value();
  };
}

// The caller passes the id, address and secure-wire flag because it knows how far each was proven;
// the remaining fields are taken from the hello as stated.
repo::PeerInfo PeerInfoOf(const sync::HelloInfo& h, std::string node_id, std::string host, int port, int tls) {
  return repo::PeerInfo{
      .NodeID = std::move(node_id),
      .Host = std::move(host),
      .Port = port,
      .Name = h.Name,
      .XferPort = static_cast<int>(h.XferPort),
      .WireTls = tls,
      .KeyHolder = static_cast<int>(h.Kh),
      .Version = h.Version,
      .DhtPort = static_cast<int>(h.DhtPort),
      .QuicHost = h.QuicHost,
      .QuicPort = static_cast<int>(h.QuicPort),
      .QuicPub = static_cast<int>(h.QuicPub),
      .Res = h.Res,
      .LastSeen = 0,
      .QuicN = static_cast<int>(h.QuicN),
  };
}

std::function<void(const sync::HelloInfo&)> HelloHook(repo::Repo& r) {
  return [&r](const sync::HelloInfo& h) {
    if (h.NodeID.empty() || h.NodeID == r.Config().NodeID) return;
    // An unproven hello can at most pass on a name, and only for a node already recorded at the
    // same host. Its ports and other claims are dropped, and it adds no new peer.
    if (h.ProvenID != h.NodeID) {
      auto known = r.Peers().KnownPeer(h.NodeID);
      if (known && *known && (*known)->Host == h.Host) (void)r.Peers().RememberPeer({.NodeID = h.NodeID, .Name = h.Name});
      return;
    }
    const int port = portOf(h);
    if (port == 0) return;
    (void)r.Peers().RememberPeer(PeerInfoOf(h, h.NodeID, h.Host, port, 1));
  };
}

// Settles standing in order: a proven id that is this node's own or a known peer is a member, then
// a redeemed invitation makes one. Whoever is left is a guest if the library is published, and is
// otherwise refused with the reason gathered on the way.
std::function<sync::Admitted(const sync::HelloInfo&)> Admission(repo::Repo& r, AdmissionHooks hooks) {
  using sync::Admitted;
  using sync::Standing;
  return [&r, hooks = std::move(hooks)](const sync::HelloInfo& h) -> Admitted {
    const std::string& own = r.Config().NodeID;
    std::string why;
    if (!h.ProvenID.empty()) {
      if (h.ProvenID == own) return {.As = Standing::kMember, .Reason = "", .Invited = false};
      auto known = r.Peers().KnownPeer(h.ProvenID);
      // A failed read refuses at once, without reaching the published check below, since
      // membership could not be determined.
      if (!known) return {.As = Standing::kRefused, .Reason = "this node cannot read its known peers: " + known.error().Text(), .Invited = false};
      if (*known) return {.As = Standing::kMember, .Reason = "", .Invited = false};
      why = std::string(kNotAMember);
      if (!h.Invite.empty() && hooks.Redeem) {
        // An empty string from Redeem means success; other text is the reason for refusal.
        std::string refused = hooks.Redeem(h.Invite);
        if (refused.empty()) {
          auto recorded = r.Peers().RememberPeer(PeerInfoOf(h, h.ProvenID, h.Host, portOf(h), 1));
          // Membership also needs the peer record to be stored. If that fails, the caller goes on
          // to the published check like any other non-member.
          if (recorded) return {.As = Standing::kMember, .Reason = "", .Invited = true};
          refused = "the invitation could not be recorded: " + recorded.error().Text();
        }
        why += ": " + refused;
      }
    } else {
      // Without a proven id, membership is possible only when the variable is exactly 0, and then
      // only for a known node calling from its recorded host.
      if (!h.NodeID.empty() && h.NodeID != own && base::EnvString("LIRSO_WIRE_TLS", "") == "0") {
        auto known = r.Peers().KnownPeer(h.NodeID);
        if (known && *known && (*known)->Host == h.Host) return {.As = Standing::kMember, .Reason = "", .Invited = false};
      }
      why = std::string(kNotAMember) + ": members prove their node id on the secure wire";
    }
    // Both branches above end here, so a published library turns a refusal into guest standing and
    // the reason is not reported.
    if (hooks.Published && hooks.Published()) return {.As = Standing::kGuest, .Reason = "", .Invited = false};
    return {.As = Standing::kRefused, .Reason = std::move(why), .Invited = false};
  };
}

std::int64_t MaxRounds() { return base::EnvPositiveInt("LIRSO_SYNC_ROUNDS", 50, base::Spaces::kTrimmed); }

std::chrono::seconds Timeout() {
  return std::chrono::seconds(base::EnvPositiveInt("LIRSO_SYNC_TIMEOUT", 15, base::Spaces::kTrimmed));
}

namespace {

// A node's QUIC address texts: its host with its QUIC port, then its QUIC
// host with its public port.
std::vector<std::string> quicCandidates(const std::string& host, std::int64_t quic_port, const std::string& quic_host,
                                        std::int64_t quic_pub) {
  // Host a with port 4000 and QUIC host b with public port 5000 give a:4000, then b:5000. A part
  // without a port above 0 is left out, so the list may be empty.
  std::vector<std::string> out;
  if (quic_port > 0) out.push_back(base::net::JoinHostPort(host, static_cast<int>(quic_port)));
  if (!quic_host.empty() && quic_pub > 0) out.push_back(base::net::JoinHostPort(quic_host, static_cast<int>(quic_pub)));
  return out;
}

}  // namespace

namespace {
// Guards the process's one keeper slot.
std::mutex keeper_mu;
std::shared_ptr<sync::ReverseKeeper> keeper_slot;
}  // namespace

void SetReverseKeeper(std::shared_ptr<sync::ReverseKeeper> keeper) {
  // The previous keeper is released while the lock is held, so a keeper's destructor must not call
  // back into these two functions.
  std::lock_guard lock(keeper_mu);
  keeper_slot = std::move(keeper);
}

std::shared_ptr<sync::ReverseKeeper> InstalledReverseKeeper() {
  std::lock_guard lock(keeper_mu);
  // The copy shares ownership, so a caller can go on using the keeper after another has been
  // installed.
  return keeper_slot;
}

// Runs one round in three steps: brief the dialler from the store, sync, then record what was
// learnt about the peer. An error is returned before the recording step, so a failed round leaves
// the peer's record as it was.
base::Result<sync::Result> OnceWithin(repo::Repo& r, sync::Peer& replica, const std::string& host, int port,
                                      std::chrono::nanoseconds timeout, const std::string& invite) {
  sync::Dialler& dm = sync::dialler();
  const std::string addr = base::net::JoinHostPort(host, port);
  std::vector<repo::PeerInfo> known;
  // If the peers cannot be read the list stays empty and the round goes on without them.
  if (auto peers = r.Peers().KnownPeers(1000)) known = std::move(*peers);
  std::string expect;
  for (const auto& p : known) {
    const std::string at = base::net::JoinHostPort(p.Host, p.Port);
    if (auto q = quicCandidates(p.Host, p.QuicPort, p.QuicHost, p.QuicPub); !q.empty()) dm.RememberQUIC(at, q);
    dm.RememberNode(at, p.NodeID, sync::NodeProof::kClaimed);
    dm.RememberPorts(at, p.QuicN);
    // Only a record of exactly this address that is marked secure sets the expected id; if several
    // match, the last one counts.
    if (p.Host == host && p.Port == port && p.WireTls == 1) expect = p.NodeID;
  }
  if (expect.empty()) {
    // An id an earlier plain round noted here, of a node that must prove itself.
    if (std::string noted = dm.NodeFor(addr); !noted.empty() && knownSecure(r, noted)) expect = noted;
  }
  std::optional<sync::SecCfg> sec;
  // The security settings are filled only when some node id is expected. Keys that do not decode
  // end the round before the peer is contacted.
  if (!expect.empty()) {
    auto seed = util::FromHex(r.Config().PrivateKey);
    auto pub = util::FromHex(r.Config().PublicKey);
    if (!seed || !pub) return base::Errorf("the store's key does not read as hex");
    sec = sync::SecCfg{.PrivSeed = *seed, .Pub = *pub, .ExpectNodeID = expect};
  }
  const sync::Identity id{.NodeID = r.Config().NodeID,
                          .NodeName = r.Config().NodeName,
                          .Invite = invite,
                          .KeyHolder = !r.EncryptionKey().empty(),
                          .Version = ""};
  auto res = sync::SyncWithSecure(host, port, r.Config().Library, id, replica, timeout, sec);
  if (!res) return res;
  const std::string& node = res->PeerNode;
  if (node.empty() || node == r.Config().NodeID) return res;
  // A plain round with a node recorded as secure changes nothing in the store. The id is noted as
  // claimed, so a later call can find it through NodeFor and expect that node to prove itself.
  if (!res->Secured && knownSecure(r, node)) {
    dm.RememberNode(addr, node, sync::NodeProof::kClaimed);
    return res;
  }
  // A secured round proves the flag, even when the peer's hello was not
  // believed; a hello that does not say is taken as a peer without it.
  const sync::HelloInfo& h = res->Hello;
  // A secured round gives 1 whatever the hello says. In a plain round 1 or more gives 1, 0 and -1
  // give 0, and lower values give -1.
  const int tls = res->Secured || h.Tls >= 1 ? 1 : (h.Tls == 0 || h.Tls == -1 ? 0 : -1);
  (void)r.Peers().RememberPeer(PeerInfoOf(h, node, h.Addr.empty() ? host : h.Addr,
                                  h.AddrPort >= 1 ? static_cast<int>(h.AddrPort) : port, tls));
  // Results of these store writes are discarded: the exchange is already complete, and a failed
  // note about the peer must not turn it into an error.
  if (res->PeerBlobs) (void)r.Peers().StorePeerBlobs(node, *res->PeerBlobs);
  if (auto keeper = InstalledReverseKeeper()) keeper->Apply(host, port, res->PeerRev, node);
  dm.RememberQUIC(addr, quicCandidates(host, h.QuicPort, h.QuicHost, h.QuicPub));
  dm.RememberNode(addr, node, res->Secured ? sync::NodeProof::kProven : sync::NodeProof::kClaimed);
  dm.RememberPorts(addr, static_cast<int>(h.QuicN));
  // Marks the address that was dialled, which can differ from the one in the hello that was stored
  // above.
  r.Peers().MarkAddrOK(node, host, port);
  return res;
}

base::Result<sync::Result> Once(repo::Repo& r, sync::Peer& replica, const std::string& host, int port) {
  return OnceWithin(r, replica, host, port, Timeout(), "");
}

namespace detail {

ConvergeResult convergeRounds(const base::Context& ctx, const RoundFunc& round) {
  using Clock = std::chrono::steady_clock;
  ConvergeResult out;
  for (std::int64_t n = 1;; ++n) {
    // With a limit of 2, rounds 1 and 2 run and n = 3 returns with the totals so far, setting
    // neither Converged nor Err.
    if (MaxRounds() < n) return out;
    std::chrono::nanoseconds timeout = Timeout();
    if (auto dl = ctx.Deadline()) {
      const auto left = *dl - Clock::now();
      if (left <= Clock::duration::zero()) {
        // The clock can pass the deadline before the context reports an error, so a text is
        // supplied for that case.
        out.Err = ctx.Err().value_or(base::Error("context deadline exceeded"));
        return out;
      }
      // A round never gets more than the time left: with a 15 s timeout and 4 s to the deadline it
      // gets 4 s.
      timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    if (auto e = ctx.Err()) {
      out.Err = *e;
      return out;
    }
    // Counted before the round runs, so a failed round is included, while the totals of earlier
    // rounds stay in the result.
    ++out.Rounds;
    auto res = round(timeout);
    if (!res) {
      out.Err = res.error();
      return out;
    }
    out.Sent += res->Sent;
    out.Received += res->Received;
    out.Secured = out.Secured || res->Secured;
    if (out.PeerNode.empty()) out.PeerNode = res->PeerNode;
    // When the peer does not say whether more is waiting, 256 or more received operations are
    // taken as a sign that there is. So 255 ends the loop, while 256 costs one more round, which
    // may bring nothing.
    const bool more = res->SentMore || res->MoreToReceive || (!res->MoreKnown && res->Received >= 256);
    if (!more) {
      out.Converged = true;
      return out;
    }
  }
}

}  // namespace detail

ConvergeResult ConvergeWithin(const base::Context& ctx, repo::Repo& r, const std::string& host, int port,
                              const std::string& invite) {
  // One replica serves all the rounds. The lambda may capture by reference because convergeRounds
  // has finished with it before this function returns.
  repo::Peer replica(r);
  return detail::convergeRounds(ctx, [&](std::chrono::nanoseconds timeout) {
    return OnceWithin(r, replica, host, port, timeout, invite);
  });
}

ConvergeResult Converge(repo::Repo& r, const std::string& host, int port) {
  return ConvergeWithin(base::Context(), r, host, port, "");
}

}  // namespace kestrune::peersync
