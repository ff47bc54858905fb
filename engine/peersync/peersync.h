#pragma once
// What the node does with the hellos its peer server hears: it remembers the
// peer and the address it came from, so that later rounds can dial it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "engine/repo/repo.h"
#include "engine/sync/messages.h"
#include "engine/sync/reverse_keeper.h"
#include "engine/sync/round.h"
#include "engine/sync/server.h"

namespace kestrune::peersync {

// The hello hook over r, which must outlive it. Hellos without a node id or
// with r's own id are passed over. A hello on a connection that proved its
// id records the peer at the connection's host and the port it names (none
// without a port), as speaking the secure wire. Any other hello stores
// nothing it says: a known peer heard from its recorded host counts as seen.
std::function<void(const sync::HelloInfo&)> HelloHook(repo::Repo& r);

// What admission asks beyond the store; each may be absent.
struct AdmissionHooks {
  // Takes an invite token this node issued: "" when it admits the node that
  // presents it (once for each token), else why not.
  std::function<std::string(const std::string& token)> Redeem;
  // Whether this library is published in the public directory, so that any
  // node may read it as a guest.
  std::function<bool()> Published;
};

// Who the peer server over r (which must outlive it) serves. A member is a
// node that proved on the secure wire r's own id or a known peer's, or the
// id of a node whose hello carries a token Redeem takes: that node is then
// recorded as a known peer speaking the secure wire. With LIRSO_WIRE_TLS "0",
// a plain hello from a known peer's id at its recorded host is a member too.
// Anyone else is a guest when the library is published, else refused.
std::function<sync::Admitted(const sync::HelloInfo&)> Admission(repo::Repo& r, AdmissionHooks hooks = {});

// Whether a node id is a known peer's in r (which must outlive it); a failed
// read of the known peers says no.
std::function<bool(const std::string& node_id)> KnownPeerID(repo::Repo& r);

// What a hello says of its sender, as the store keeps it: node_id at
// host:port, tls for whether it speaks the secure wire.
repo::PeerInfo PeerInfoOf(const sync::HelloInfo& h, std::string node_id, std::string host, int port, int tls);

// Rounds ConvergeWithin runs at most: LIRSO_SYNC_ROUNDS, else 50.
std::int64_t MaxRounds();
// The time-out of one round: LIRSO_SYNC_TIMEOUT seconds, else 15.
std::chrono::seconds Timeout();

// The reverse keeper that every round hands its peer's "revwant" to, with
// the host and port it dialled; none, as the node leaves it, hands it
// nowhere. One for the process, set and read under a lock.
void SetReverseKeeper(std::shared_ptr<sync::ReverseKeeper> keeper);
std::shared_ptr<sync::ReverseKeeper> InstalledReverseKeeper();

// One round with the peer at host:port, and what it taught remembered in r.
// The round is secured against a node known to speak the secure wire at this
// address, or noted for it by an earlier round. A plain round proves nothing
// about who answered: when it names a node known to speak the secure wire,
// only that id is noted for the address, so the next round there is secured.
// The peer's "revwant" goes to the installed reverse keeper, whose channel
// must then reach the node the round named.
base::Result<sync::Result> OnceWithin(repo::Repo& r, sync::Peer& replica, const std::string& host, int port,
                                      std::chrono::nanoseconds timeout, const std::string& invite);
base::Result<sync::Result> Once(repo::Repo& r, sync::Peer& replica, const std::string& host, int port);

struct ConvergeResult {
  std::int64_t Sent = 0;
  std::int64_t Received = 0;
  std::int64_t Rounds = 0;  // rounds run, a failed one counted
  bool Secured = false;     // any round was
  bool Converged = false;   // the last round left nothing pending on either side
  std::string PeerNode;     // the first one a round named
  std::optional<base::Error> Err;
};

// Rounds with the store as its own replica until neither side holds more
// back, the round limit or the context ends, or a round fails.
ConvergeResult ConvergeWithin(const base::Context& ctx, repo::Repo& r, const std::string& host, int port,
                         const std::string& invite);
ConvergeResult Converge(repo::Repo& r, const std::string& host, int port);

}  // namespace kestrune::peersync
