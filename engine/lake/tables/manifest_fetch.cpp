/*
 * Fetches table manifests that the catalogue names but the store lacks, and remembers failed
 * attempts so that they are not repeated at once. A listing first asks missedManifest, which
 * claims the attempt, and then fetchManifest, which asks all reachable peers together. Bulk
 * hydration makes the same claim for each manifest, then goes through the known peers one by one,
 * recorded holders first. Both paths end by clearing the memory on success or noting the reason on
 * failure, and all of them share one mutex-guarded map per library.
 */
#include "engine/lake/tables/manifest_fetch_internal.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/tables/dial.h"
#include "engine/lake/tables/dial_internal.h"
#include "engine/lake/tables/fetcher_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using std::chrono::seconds;

// Measured from the start of an attempt, and again from its failure if a peer was asked.
constexpr std::int64_t kMissWindowSecs = 300;
// Limits the whole swarm fetch of one manifest, since a listing waits for it.
constexpr auto kSwarmTimeout = seconds(5);
// Limits one request to one address during hydration.
constexpr auto kEndpointTimeout = seconds(30);

// One manifest fetch that started or failed lately.
struct Miss {
  std::int64_t at = 0;  // whole seconds since the Unix epoch
  std::string why;      // how the last attempt failed; empty while none has
};

// The manifests the library lately failed to fetch, and the clock they go by.
struct Misses {
  explicit Misses(State&) {}
  // The caller must hold mu, because clock may be replaced. Both ends of a window are cut to whole
  // seconds, so it can close up to a second early: a miss at 10.9 s is stored as 10, and at 310.0
  // s the difference is already 300.
  std::int64_t nowLocked() const {
    const auto now = (clock ? clock : base::SystemClock())->Now();
    return std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  }
  std::mutex mu;  // guards byHash and clock
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, Miss, std::less<>> byHash;
  // Null until setMissClock gives one; the system clock is used meanwhile.
  std::shared_ptr<base::Clock> clock;
};

// Remembers how a fetch of hash failed, logging the first failure since the
// manifest was last had. Without hold the next attempt may come at once: a
// fetch that had no peer to ask costs nothing, and a peer may be known soon.
void noteMiss(repo::Repo& r, std::string_view hash, const std::string& why, bool hold) {
  auto st = StateOf(r);
  auto& m = st->Part<Misses>();
  bool first = false;
  {
    // The lock ends with this block, so the log callback runs without it and cannot block other
    // lookups or deadlock by coming back here.
    std::lock_guard lk(m.mu);
    const std::int64_t now = m.nowLocked();
    auto it = m.byHash.try_emplace(std::string(hash)).first;
    // An entry made by missedManifest has an empty reason until a fetch fails, so this is true
    // once. Later failures stay quiet until clearManifestMiss erases the entry.
    first = it->second.why.empty();
    // Without hold the time is set back by the full window: now - at is then 300, which is not
    // below 300, so missedManifest lets the next caller through.
    it->second = {.at = hold ? now : now - kMissWindowSecs, .why = why};
  }
  if (first) {
    r.Log()("catalog: manifest {}… is not held here and could not be fetched: {} — not asked for again for 5 minutes",
            hash.substr(0, 10), why);
  }
}

// A manifest to hydrate; the name serves the log line.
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

// Tries the candidates for one manifest, holders first; the peer it came
// from, else why each candidate failed.
base::Result<const repo::PeerInfo*> fetchFromCandidates(repo::Repo& r, BlobFetcher& fetcher, const Wanted& w,
                                                        const std::vector<repo::PeerInfo>& candidates,
                                                        const std::set<std::string>* holders) {
  // Points into candidates, as does the returned peer, so the caller must keep that vector alive
  // and unchanged.
  std::vector<const repo::PeerInfo*> order;
  for (int pass = 0; pass < 2; ++pass) {
    for (const repo::PeerInfo& p : candidates) {
      const bool holds = holders && holders->contains(p.NodeID);
      // The first pass takes the holders and the second the rest, each in the given order: [far,
      // bee] with bee recorded as a holder becomes [bee, far]. With holders null, the first pass
      // takes nothing and the order stays as it was.
      if (holds == (pass == 0)) order.push_back(&p);
    }
  }
  std::vector<std::string> failures;
  for (const repo::PeerInfo* p : order) {
    // The peer may be known at several addresses; the lambda makes the request for whichever one
    // it is handed.
    auto got = WithRankedDial(r, *p, [&](const std::string& host, int port) {
      return fetcher.FromEndpoint(r, w.Hash, Endpoint{.Host = host, .Port = port, .NodeID = p->NodeID},
                                  kEndpointTimeout);
    });
    if (got) return p;
    failures.push_back(fmt::format("{}: {}", p->Name.empty() ? p->Host : p->Name, got.error().Text()));
  }
  // The joined text is passed as an argument and not as the format, so braces in a peer's error
  // are not read as placeholders.
  return base::Errorf("{}", fmt::join(failures, "; "));
}

}  // namespace

// Remembered times are kept as they are, so a clock should be set before the first miss is
// recorded.
void detail::setMissClock(repo::Repo& r, std::shared_ptr<base::Clock> clock) {
  auto st = StateOf(r);
  auto& m = st->Part<Misses>();
  std::lock_guard lk(m.mu);
  m.clock = std::move(clock);
}

// Forgets times and reasons but keeps the clock.
void detail::resetManifestMisses(repo::Repo& r) {
  auto st = StateOf(r);
  auto& m = st->Part<Misses>();
  std::lock_guard lk(m.mu);
  m.byHash.clear();
}

// A false answer is a claim: the caller is expected to fetch now, and others are turned away for
// the window. The test and the record happen under one lock, so two callers cannot both get false
// for the same moment.
bool missedManifest(repo::Repo& r, std::string_view hash) {
  auto st = StateOf(r);
  auto& m = st->Part<Misses>();
  std::lock_guard lk(m.mu);
  const std::int64_t now = m.nowLocked();
  auto it = m.byHash.find(hash);
  // With at = 1000, a call at 1299 is turned away and one at 1300 goes through. Being turned away
  // does not extend the window.
  if (it != m.byHash.end() && now - it->second.at < kMissWindowSecs) return true;
  if (it == m.byHash.end()) {
    m.byHash.emplace(std::string(hash), Miss{.at = now, .why = ""});
  } else {
    // Renews the time alone. The old reason stays, so manifestMissWhy can still give it and a
    // repeated failure is not logged again.
    it->second.at = now;
  }
  return false;
}

std::string manifestMissWhy(repo::Repo& r, std::string_view hash) {
  auto st = StateOf(r);
  auto& m = st->Part<Misses>();
  std::lock_guard lk(m.mu);
  auto it = m.byHash.find(hash);
  if (it == m.byHash.end()) return {};
  // An entry without a reason means that a fetch was claimed and has not failed so far.
  return it->second.why.empty() ? "another read is fetching it" : it->second.why;
}

void clearManifestMiss(repo::Repo& r, std::string_view hash) {
  auto st = StateOf(r);
  auto& m = st->Part<Misses>();
  std::lock_guard lk(m.mu);
  if (auto it = m.byHash.find(hash); it != m.byHash.end()) m.byHash.erase(it);
}

// Does not look at the miss window itself; a caller that wants the limit asks missedManifest
// first.
base::Result<void> fetchManifest(repo::Repo& r, std::string_view hash) {
  std::vector<Endpoint> endpoints;
  for (const repo::PeerInfo& p : ReachablePeers(r)) {
    if (!p.Host.empty() && p.Port > 0) endpoints.push_back({.Host = p.Host, .Port = p.Port, .NodeID = p.NodeID});
  }
  // Stands as the result when no peer has a usable address.
  base::Result<void> got = base::Errorf("no reachable peer to ask");
  if (!endpoints.empty()) got = CurrentBlobFetcher(r)->Swarm(r, hash, endpoints, kSwarmTimeout);
  // A fetch that reports success counts only if the store really has the blob afterwards.
  if (got && !r.HasBlob(hash)) got = base::Errorf("the fetch ended without the blob");
  if (got) {
    clearManifestMiss(r, hash);
  } else {
    // With no endpoint nobody was asked, so the next attempt need not wait.
    noteMiss(r, hash, got.error().Text(), !endpoints.empty());
  }
  return got;
}

bool fetchManifestFromPeers(repo::Repo& r, std::string_view hash) { return fetchManifest(r, hash).has_value(); }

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

// Manifests are fetched one after another, and one failure does not stop the rest.
int hydrateManifests(const base::Logf& log, repo::Repo& r) {
  std::vector<Wanted> wanted;
  for (std::string& hash : manifestHashes(r)) {
    if (r.HasBlob(hash)) continue;
    auto rec = r.Catalog().FileRecord(hash);
    // missedManifest must come last, because asking it records an attempt. Were it earlier, a
    // deleted or oversized manifest would be marked as being fetched.
    if (!rec || rec->Deleted || rec->Length > detail::kListingCap || missedManifest(r, hash)) continue;
    wanted.push_back({.Hash = std::move(hash), .Name = rec->Name});
  }
  if (wanted.empty()) return 0;

  auto peers = r.Peers().KnownPeers(0);
  if (!peers) return 0;
  std::vector<repo::PeerInfo> candidates;
  for (repo::PeerInfo& p : *peers) {
    // The address checks come before the candidate list is built, and the first candidate address
    // decides whether the peer counts as down.
    if (p.Host.empty() || p.Port <= 0 || peerDown(candidateAddrs(r, p).front())) continue;
    candidates.push_back(std::move(p));
  }
  if (candidates.empty()) {
    log("catalog: {} manifest(s) named but not held, and no known peer to ask", wanted.size());
    return 0;
  }

  const auto holders = holdersByHash(r);
  const auto fetcher = CurrentBlobFetcher(r);
  int fetched = 0;
  for (const Wanted& w : wanted) {
    const auto h = holders.find(w.Hash);
    // Null when no node is recorded as holding the manifest; the candidates are then asked in
    // their listed order.
    auto from = fetchFromCandidates(r, *fetcher, w, candidates, h == holders.end() ? nullptr : &h->second);
    if (!from) {
      // There is at least one candidate here, so the failure holds for the full window.
      noteMiss(r, w.Hash, from.error().Text(), true);
      continue;
    }
    log("catalog: fetched manifest {} from {}", w.Name, (*from)->Name.empty() ? (*from)->Host : (*from)->Name);
    clearManifestMiss(r, w.Hash);
    ++fetched;
  }
  if (fetched < static_cast<int>(wanted.size())) {
    log("catalog: {} of {} missing manifest(s) could not be fetched — those tables stay invisible to the planner",
            wanted.size() - fetched, wanted.size());
  }
  return fetched;
}

}  // namespace kestrune::lake
