#pragma once
// What of dial.h only the lake itself uses.

#include "engine/lake/tables/dial.h"

namespace kestrune::lake {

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

// The known peers with a host and port whose first candidate is not down:
// those whose last dial there succeeded first, each group most recently seen
// first. Empty when the peers cannot be read; dials nothing.
std::vector<repo::PeerInfo> ReachablePeers(repo::Repo& r);

}  // namespace kestrune::lake
