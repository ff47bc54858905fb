/*
 * Makes a folder a member of the library a link names, then replicates with the inviting node
 * until a round moves nothing or the round limit is reached. Join opens or creates the store,
 * opens a QUIC endpoint, announces its facts and runs the first round; the announcement comes
 * first so that the hello can carry those facts. Rounds then takes over from the first result, and
 * finish enters the same loop for a caller that already has one. JoinState carries the totals, the
 * log and the round function through the loop.
 */
#include "engine/invite/join.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/host.h"
#include "base/net/net.h"
#include "engine/peersync/peersync.h"
#include "engine/repo/peers.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/stun/stun.h"
#include "engine/sync/messages.h"
#include "engine/util/hex.h"

namespace kestrune::invite {

namespace fs = std::filesystem;

namespace {

// A shape value as a whole number, whether sent as an integer or a float.
std::int64_t Whole(const bencode::Dict& d, const std::string& key) {
  // A missing key and a value of another type both read as 0; a float loses its fraction, so 3.9
  // gives 3.
  auto it = d.find(key);
  if (it == d.end()) return 0;
  if (const auto* i = it->second.Int()) return *i;
  if (const auto* f = std::get_if<double>(&it->second.variant())) return static_cast<std::int64_t>(*f);
  return 0;
}

// Closes the store a join opened on every way out.
struct Owned {
  std::unique_ptr<repo::Repo> r;
  ~Owned() {
    // The pointer is still null when creating or opening the store failed. A destructor has no way
    // to return an error, so the result of Close is dropped.
    if (r) (void)r->Close();
  }
};

}  // namespace

base::Result<std::unique_ptr<Endpoint>> announceOwnMapping(const OpenEndpoint& open, int port,
                                                           sync::Announced& facts) {
  auto ep = open(port);
  // The wanted port may be taken, so a second try lets the system choose. If that fails too, facts
  // are left untouched.
  if (!ep) ep = open(0);
  if (!ep) return std::unexpected(ep.error());
  // The hook stays installed after the endpoint closes; a later dial then fails over QUIC and has
  // to succeed over TCP.
  if (auto d = (*ep)->Dial()) sync::dialler().SetQUICDial(std::move(d));
  facts.QuicPort = (*ep)->Port();
  // Asking through the endpoint's own socket matters: a router maps each local port separately, so
  // another socket would learn a mapping peers cannot use.
  const stun::Discovery found = stun::Discover((*ep)->STUN(), {}, kSTUNTimeout);
  // A mapping seen by one server alone may be that server's view only.
  if (found.Answered >= 2 && found.Public) {
    const std::string text = found.Public->String();
    // Cutting at the last colon keeps the colons inside an IPv6 address.
    facts.QuicHost = text.substr(0, text.rfind(':'));
    facts.QuicPub = found.Public->Port;
  }
  return ep;
}

std::string human(std::int64_t n) {
  // The unit is chosen before rounding: 1023 gives "1023 B", 1536 gives "2 KB", 1572864 gives "1.5
  // MB", and 1048575 still gives "1024 KB".
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  const double v = static_cast<double>(n);
  if (v >= kTB) return fmt::format("{:.1f} TB", v / kTB);
  if (v >= kGB) return fmt::format("{:.1f} GB", v / kGB);
  if (v >= kMB) return fmt::format("{:.1f} MB", v / kMB);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", v / kKB);
}

std::string ShapeLine(const std::optional<bencode::Dict>& shape) {
  if (!shape) return "";
  const bencode::Dict& s = *shape;
  return fmt::format("{} files ({} of data, fetched only on request), {} tables, {} collections; catalog {} ops ({})",
                     Whole(s, "files"), human(Whole(s, "bytes")), Whole(s, "tables"), Whole(s, "collections"),
                     Whole(s, "ops"), human(Whole(s, "catalog_bytes")));
}

// The result doubles as the memory of what was logged: once Shape or SnapshotFiles is set, later
// rounds leave it alone and stay silent.
void tell(JoinResult& res, const sync::Result& round, const base::Logf& log) {
  if (!res.Shape && round.Shape) {
    res.Shape = round.Shape;
    log("library: {}", ShapeLine(res.Shape));
  }
  if (res.SnapshotFiles == 0 && round.SnapshotFiles > 0) {
    res.SnapshotFiles = round.SnapshotFiles;
    log("took the catalog as a snapshot of {} file(s); the history behind it was not copied", res.SnapshotFiles);
  }
}

Credentials credentials(const repo::Repo& store, const Invite& inv) {
  const auto& rc = store.Config();
  Credentials c;
  // The store keeps its keys as hex text; one that does not decode becomes an empty string here
  // without an error. ExpectNodeID binds the handshake to the node the link names.
  c.Sec = {.PrivSeed = util::FromHex(rc.PrivateKey).value_or(""),
           .Pub = util::FromHex(rc.PublicKey).value_or(""),
           .ExpectNodeID = inv.NodeID};
  c.Id = {.NodeID = rc.NodeID, .NodeName = rc.NodeName, .Invite = inv.Secret,
          .KeyHolder = !store.EncryptionKey().empty(), .Version = ""};
  return c;
}

namespace {

// The inviting node as a known peer, from the first round's hello.
base::Result<void> RememberInviter(repo::Repo& store, const Invite& inv, const sync::Result& r) {
  // Only a round that proved the link's id on the secure wire says so.
  const int tls = r.Secured && r.PeerNode == inv.NodeID ? 1 : 0;
  repo::PeerInfo p = peersync::PeerInfoOf(r.Hello, r.PeerNode, inv.Host, inv.Port, tls);
  if (p.QuicN < 1) p.QuicN = 1;
  if (auto stored = store.Peers().RememberPeer(p); !stored) return stored;
  // The link's address just reached the proven node: it is where that node
  // is dialled from now on, even when an earlier record named another.
  if (tls == 1) store.Peers().MarkAddrOK(inv.NodeID, inv.Host, inv.Port);
  return base::Ok();
}

// Join leaves the round function empty and so gets the real one; a caller of finish can supply its
// own.
RoundFn Or(const RoundFn& f) { return f ? f : RoundFn(sync::SyncWithSecure); }

base::Result<JoinResult> Rounds(repo::Repo& store, const Invite& inv, const sync::Result& first, JoinState& state,
                                std::chrono::seconds later) {
  const Credentials cred = credentials(store, inv);
  const RoundFn round = Or(state.Round);
  repo::Peer replica(store);
  sync::Result r = first;
  for (std::int64_t n = 1;; ++n) {
    // Checked before anything is counted or remembered, so a wrong node leaves no trace in the
    // totals or the peer list. An empty id passes, but then no inviter is remembered.
    if (!r.PeerNode.empty() && r.PeerNode != inv.NodeID) {
      return base::Errorf("the node that answered is not the one in the link");
    }
    tell(state.Res, r, state.Log);
    state.Res.Sent += r.Sent;
    state.Res.Received += r.Received;
    state.Res.PeerName = r.Hello.Name;
    state.Res.PeerNode = r.PeerNode;
    state.Res.Rounds = n;
    if (n == 1 && !r.PeerNode.empty()) {
      if (auto known = RememberInviter(store, inv, r); !known) return std::unexpected(known.error());
    }
    // The first result counts as round 1, so a limit of 50 allows at most 49 further calls.
    // Reaching the limit is a normal end, not an error.
    if ((r.Sent == 0 && r.Received == 0) || n >= kMaxRounds) return state.Res;
    auto next = round(inv.Host, inv.Port, inv.Library, cred.Id, replica, later, cred.Sec);
    if (!next) return std::unexpected(next.error());
    r = std::move(*next);
  }
}

}  // namespace

base::Result<JoinResult> finish(repo::Repo& store, const Invite& inv, const sync::Result& first, JoinState& state) {
  return Rounds(store, inv, first, state, kFinishRoundTimeout);
}

base::Result<JoinResult> Join(const std::string& folder, const Invite& inv, const std::string& node_name,
                              const base::Logf& log, const OpenEndpoint& open) {
  JoinState state{.Res = {}, .Log = log, .Round = {}};
  Owned store;
  std::error_code ec;
  // With an error code, exists does not throw; a path that cannot be examined reads as absent and
  // goes on to Init.
  if (!fs::exists(fs::path(folder) / repo::kStoreDir, ec)) {
    const std::string name = node_name.empty() ? base::HostName().value_or("") : node_name;
    auto made = repo::Init(folder, inv.Library, name, {.Log = log});
    if (!made) return base::Wrapf(made.error(), "initialising the library here");
    store.r = std::move(*made);
    log("initialised library {} here as node {}", base::Quote(inv.Library), name);
    state.Res.Created = true;
  } else {
    auto opened = repo::Open(folder, {.Log = log});
    if (!opened) return std::unexpected(opened.error());
    store.r = std::move(*opened);
    const std::string held = store.r->Config().Library;
    // Compared before any network work, so a link to another library never reaches its node.
    if (held != inv.Library) {
      return base::Errorf(
          "this directory holds library {}; the link is for {} — run join in a fresh directory (one library per circle)",
          base::Quote(held), base::Quote(inv.Library));
    }
  }

  // Without an endpoint the join goes on with TCP alone and no QUIC facts.
  sync::Announced facts;
  auto ep = announceOwnMapping(open, kJoinUDPPort, facts);
  // The announced listen port is fixed, while QuicPort is the one really bound; the two differ
  // when 47800 was taken.
  facts.ListenPort = kJoinUDPPort;
  // Once a process: a later join keeps the facts of the first.
  (void)sync::Announce(std::move(facts));
  // Declared after store and ep, so it runs first on return: the endpoint closes while its object
  // is alive and before the store closes.
  struct CloseEndpoint {
    Endpoint* e;
    ~CloseEndpoint() {
      if (e) e->Close();
    }
  } close_endpoint{ep ? ep->get() : nullptr};

  const Credentials cred = credentials(*store.r, inv);
  repo::Peer replica(*store.r);
  auto first = sync::SyncWithSecure(inv.Host, inv.Port, inv.Library, cred.Id, replica, kRoundTimeout, cred.Sec);
  // Only a failure of this first round names the address; later ones are returned as they are. A
  // store created above stays in the folder.
  if (!first) return base::Wrapf(first.error(), "reaching {}:{}", inv.Host, inv.Port);
  return Rounds(*store.r, inv, *first, state, kRoundTimeout);
}

}  // namespace kestrune::invite
