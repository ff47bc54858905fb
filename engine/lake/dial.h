#pragma once
// Ranked dialling of known peers: a peer's addresses in the order worth
// trying, when an address counts as down, a dial that walks them and records
// each outcome in the catalogue, and the known peers worth dialling.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/repo/peers.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Dials one address; an error when it did not answer.
using DialFn = std::function<base::Result<void>(const std::string& host, int port)>;

// The peer's current address first (carrying its record's statistics when it
// has one, even with an empty host or port 0), then its other recorded
// addresses in the catalogue's ranked order. Never empty.
std::vector<repo::PeerAddr> candidateAddrs(repo::Repo& r, const repo::PeerInfo& p);

// Whether the address counts as down at now_ms (milliseconds since the Unix
// epoch): 3 failures or more since a success, the last less than 10 minutes
// ago and, after a success, at least 2 minutes after it.
bool peerDown(const repo::PeerAddr& a, std::int64_t now_ms);
// peerDown now.
bool peerDown(const repo::PeerAddr& a);

// Calls dial on every candidate address in order, down ones included, until
// one answers; records each failure and the success. The last error when none
// answered.
base::Result<void> WithRankedDial(repo::Repo& r, const repo::PeerInfo& p, const DialFn& dial);

// The known peers with a host and port whose first candidate is not down:
// those whose last dial there succeeded first, each group most recently seen
// first. Empty when the peers cannot be read; dials nothing.
std::vector<repo::PeerInfo> ReachablePeers(repo::Repo& r);

}  // namespace kestrune::lake
