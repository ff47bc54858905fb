#pragma once
// What the node does with the hellos its peer server hears: it remembers the
// peer and the address it came from, so that later rounds can dial it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "engine/repo/repo.h"
#include "engine/sync/messages.h"
#include "engine/sync/round.h"

namespace kestrune::peersync {

// The hello hook over r, which must outlive it. Hellos without a node id,
// with r's own id or without any port are passed over. A node known to speak
// the secure wire is recorded again only from a connection that proved its
// id, so an unproven hello can neither lower its flag nor move its addresses.
std::function<void(const sync::HelloInfo&)> HelloHook(repo::Repo& r);

// What a hello says of its sender, as the store keeps it: node_id at
// host:port, tls for whether it speaks the secure wire.
repo::PeerInfo PeerInfoOf(const sync::HelloInfo& h, std::string node_id, std::string host, int port, int tls);

// Rounds ConvergeWithin runs at most: LIRSO_SYNC_ROUNDS, else 50.
std::int64_t MaxRounds();
// The time-out of one round: LIRSO_SYNC_TIMEOUT seconds, else 15.
std::chrono::seconds Timeout();

// One round with the peer at host:port, and what it taught remembered in r.
// The round is secured against a node known to speak the secure wire at this
// address, or noted for it by an earlier round. A plain round proves nothing
// about who answered: when it names a node known to speak the secure wire,
// only that id is noted for the address, so the next round there is secured.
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
