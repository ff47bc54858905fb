#pragma once
// Manifests this node lacks, brought from peers: one at a time while listing
// (a miss cache stops a second attempt at the same manifest for 300 s), and
// in bulk before a distributed query is planned.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// True when a fetch of hash started, or failed asking some peer, less than
// 300 s ago; otherwise records now for it and gives false. One test-and-set per library, so of
// two tasks missing the same manifest only the first fetches it.
bool missedManifest(repo::Repo& r, std::string_view hash);
// Forgets the miss of hash.
void clearManifestMiss(repo::Repo& r, std::string_view hash);
// How the latest fetch of hash failed, the peers asked with their failures;
// empty when none is remembered.
std::string manifestMissWhy(repo::Repo& r, std::string_view hash);

// Fetches hash from the reachable peers within 5 s: held afterwards, or why
// not. A failure is remembered for the miss memory, and the first one since
// the manifest was last had is logged.
base::Result<void> fetchManifest(repo::Repo& r, std::string_view hash);
// Whether fetchManifest brought it.
bool fetchManifestFromPeers(repo::Repo& r, std::string_view hash);
// The distinct hashes of the catalogue's "members" meta rows: the manifests
// the catalogue names. Empty when the read fails.
std::vector<std::string> manifestHashes(repo::Repo& r);
// Fetches the named manifests of at most 1 MiB not held, not deleted and not
// recently missed, asking the peers recorded as holding each first; logs each
// one fetched and how many could not be. How many were fetched.
int hydrateManifests(const base::Logf& log, repo::Repo& r);

}  // namespace kestrune::lake
