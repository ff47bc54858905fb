#pragma once
// Serving distributed queries to peers: the peer server's hooks that run a
// peer's partial over members held here, bid for one, and take a blob a peer
// pushes. A node installs none of them unless it is told to serve partials.

#include "base/log.h"
#include "engine/sync/server.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Sets hooks.OnQuery, OnEstimate and OnPull to serve over r, which must
// outlive the server. A partial reads only the store's blobs and writes only
// its own private folder; its views are named as view names are; it names
// members by hash, never by path; a member to fetch first comes only from a
// known peer's host; an encrypted view is served only on a session whose
// node id the secure wire proved, and only when that id is a known peer's. A
// pull is taken only from a known peer's proven node id.
void ServePartials(repo::Repo& r, sync::ServerHooks& hooks, base::Logf log = {});

}  // namespace kestrune::lake
