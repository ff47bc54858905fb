/*
 * Fetches manifests that the repo lacks from peers, either one hash as a swarm or in bulk over
 * direct dials. The bulk path takes hashes from the meta table, drops those held, deleted, too
 * long or lately tried, then asks peers for one manifest at a time, recorded holders first. It
 * consults a process-wide miss cache, guarded by missMu, where the check itself records the
 * attempt, so a successful fetch must clear its entry afterwards. The single fetch neither reads
 * nor writes that cache and leaves both steps to its caller.
 */
#include "engine/lake/manifest_fetch.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "engine/lake/catalog_internal.h"
#include "engine/lake/dial.h"
#include "engine/lake/fetcher.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using std::chrono::seconds;

constexpr std::int64_t kMissWindowSecs = 300;
constexpr auto kSwarmTimeout = seconds(5);
constexpr auto kEndpointTimeout = seconds(30);

std::mutex missMu;  // guards misses and missClock
// The transparent std::less<> allows lookups by string_view without building a string. An expired
// entry is overwritten at its next check, not swept.
std::map<std::string, std::int64_t, std::less<>> misses;  // hash → whole seconds since the Unix epoch
std::shared_ptr<base::Clock> missClock;

// Call with missMu held, since setMissClock can replace missClock from another thread. A null
// missClock means the system clock.
std::int64_t missNowLocked() {
  const auto now = (missClock ? missClock : base::SystemClock())->Now();
  return std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
}

struct Wanted {
  std::string Hash;
  std::string Name;
};

// Which nodes the catalogue records as holding each hash; empty when unreadable.
std::map<std::string, std::set<std::string>> holdersByHash(repo::Repo& r) {
  std::map<std::string, std::set<std::string>> out;
  auto rows = r.DB().Query("SELECT node_id, hash FROM peer_blobs");
  if (!rows) return out;
  while (rows->Next()) {
    std::string node, hash;
    if (rows->Scan(node, hash)) out[std::move(hash)].insert(std::move(node));
  }
  return out;
}

// Tries the candidates for one manifest, holders first; the peer it came from.
const repo::PeerInfo* fetchFromCandidates(repo::Repo& r, BlobFetcher& fetcher, const Wanted& w,
                                          const std::vector<repo::PeerInfo>& candidates,
                                          const std::set<std::string>* holders) {
  // Pass 0 takes the holders and pass 1 the rest, keeping the candidates' order within each: A, B,
  // C with B a holder gives B, A, C. The pointers refer into candidates, so the returned one is
  // valid only while that vector stays unchanged.
  std::vector<const repo::PeerInfo*> order;
  for (int pass = 0; pass < 2; ++pass) {
    for (const repo::PeerInfo& p : candidates) {
      const bool holds = holders && holders->contains(p.NodeID);
      if (holds == (pass == 0)) order.push_back(&p);
    }
  }
  for (const repo::PeerInfo* p : order) {
    auto got = WithRankedDial(r, *p, [&](const std::string& host, int port) {
      return fetcher.FromEndpoint(r, w.Hash, Endpoint{.Host = host, .Port = port, .NodeID = p->NodeID},
                                  kEndpointTimeout);
    });
    if (got) return p;
  }
  return nullptr;
}

}  // namespace

void detail::setMissClock(std::shared_ptr<base::Clock> clock) {
  std::lock_guard lk(missMu);
  missClock = std::move(clock);
}

void detail::resetManifestMisses() {
  std::lock_guard lk(missMu);
  misses.clear();
}

// Checks and stamps under one lock, so of two callers racing on a new hash only one gets false,
// which means try now. With a stamp of 1000, a call at 1299 returns true and leaves the stamp
// alone, while one at 1300 returns false and restamps.
bool missedManifest(std::string_view hash) {
  std::lock_guard lk(missMu);
  const std::int64_t now = missNowLocked();
  auto it = misses.find(hash);
  if (it != misses.end() && now - it->second < kMissWindowSecs) return true;
  if (it == misses.end()) {
    misses.emplace(std::string(hash), now);
  } else {
    it->second = now;
  }
  return false;
}

void clearManifestMiss(std::string_view hash) {
  std::lock_guard lk(missMu);
  if (auto it = misses.find(hash); it != misses.end()) misses.erase(it);
}

bool fetchManifestFromPeers(repo::Repo& r, std::string_view hash) {
  std::vector<Endpoint> endpoints;
  for (const repo::PeerInfo& p : ReachablePeers(r)) {
    if (!p.Host.empty() && p.Port > 0) endpoints.push_back({.Host = p.Host, .Port = p.Port, .NodeID = p.NodeID});
  }
  if (endpoints.empty()) return false;
  if (!CurrentBlobFetcher()->Swarm(r, hash, endpoints, kSwarmTimeout)) return false;
  // The repo has the last word: a swarm that reports success counts only if the blob is now held.
  return r.HasBlob(hash);
}

std::vector<std::string> manifestHashes(repo::Repo& r) {
  std::vector<std::string> out;
  auto rows = r.DB().Query("SELECT DISTINCT hash FROM meta WHERE key = 'members'");
  if (!rows) return out;
  while (rows->Next()) {
    std::string hash;
    if (rows->Scan(hash)) out.push_back(std::move(hash));
  }
  return out;
}

int hydrateManifests(const ScatterEnv& env, repo::Repo& r) {
  std::vector<Wanted> wanted;
  for (std::string& hash : manifestHashes(r)) {
    if (r.HasBlob(hash)) continue;
    auto rec = r.FileRecord(hash);
    // missedManifest must stay last, because it stamps the hash; asked earlier, it would also mark
    // hashes that another test then skips.
    if (!rec || rec->Deleted || rec->Length > detail::kListingCap || missedManifest(hash)) continue;
    wanted.push_back({.Hash = std::move(hash), .Name = rec->Name});
  }
  if (wanted.empty()) return 0;

  auto peers = r.KnownPeers(0);
  if (!peers) return 0;
  std::vector<repo::PeerInfo> candidates;
  for (repo::PeerInfo& p : *peers) {
    if (p.Host.empty() || p.Port <= 0 || peerDown(candidateAddrs(r, p).front())) continue;
    candidates.push_back(std::move(p));
  }
  if (candidates.empty()) {
    env.Log("catalog: {} manifest(s) named but not held, and no known peer to ask", wanted.size());
    return 0;
  }

  const auto holders = holdersByHash(r);
  const auto fetcher = CurrentBlobFetcher();
  int fetched = 0;
  for (const Wanted& w : wanted) {
    const auto h = holders.find(w.Hash);
    const repo::PeerInfo* from =
        fetchFromCandidates(r, *fetcher, w, candidates, h == holders.end() ? nullptr : &h->second);
    if (!from) continue;
    env.Log("catalog: fetched manifest {} from {}", w.Name, from->Name.empty() ? from->Host : from->Name);
    // Undoes the stamp set while collecting. Manifests that failed keep theirs, so a run within
    // the next 300 s passes over them.
    clearManifestMiss(w.Hash);
    ++fetched;
  }
  if (fetched < static_cast<int>(wanted.size())) {
    env.Log("catalog: {} of {} missing manifest(s) could not be fetched — those tables stay invisible to the planner",
            wanted.size() - fetched, wanted.size());
  }
  return fetched;
}

}  // namespace kestrune::lake
