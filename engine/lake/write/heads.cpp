/*
 * Merges forked heads of a collection, folds its members and tombstones the manifest versions and
 * members that are no longer needed. CompactCollectionPrune is the full pass: it merges, fetches,
 * folds, and then drops superseded members and old versions. PruneCollectionAncestors is a lighter
 * pass that only tombstones and commits nothing. Both read versions through versionOf and set a
 * blind flag when one cannot be read, which stops member tombstones but not version tombstones. A
 * new head is committed before what it replaces is tombstoned, so a failure between the two leaves
 * extra files rather than missing documents.
 */
#include "engine/lake/write/heads.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/write/compact.h"
#include "engine/lake/write/compact_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/write/heads_internal.h"
#include "engine/lake/tables/manifest_fetch_internal.h"
#include "engine/lake/tables/members.h"
#include "engine/lake/tables/sql_stats_internal.h"
#include "engine/lake/tables/table_manifest.h"
#include "engine/lake/tables/table_manifest_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// The most rounds a compaction spends on fetching missing members before it goes on with what it
// has.
constexpr int kFetchAttempts = 3;

// The hashes a query of the catalogue gives; rows that do not scan are skipped.
template <typename... A>
base::Result<std::vector<std::string>> queryHashes(repo::Repo& r, std::string_view sql, A&&... args) {
  auto rows = r.DB().Query(sql, std::forward<A>(args)...);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string hash;
    if (rows->Scan(hash)) out.push_back(std::move(hash));
  }
  // Next also ends the loop on an error. Without this check a cut-off list would pass for a
  // complete one, and callers decide from it what to tombstone.
  if (auto ok = rows->Err(); !ok) return std::unexpected(ok.error());
  return out;
}

// The query sets no order, so callers that need the newest or oldest version must get it
// elsewhere.
base::Result<std::vector<std::string>> liveVersionHashes(repo::Repo& r, std::string_view name) {
  return queryHashes(r, "SELECT hash FROM files WHERE name = ? AND deleted = 0", name);
}

// Peers are asked only when the blob is not held here. After a true result the merge reads the
// manifest with ReadBlob.
bool manifestHad(repo::Repo& r, const std::string& hash) {
  return r.HasBlob(hash) || fetchManifestFromPeers(r, hash);
}

// What a version lists, from the version cache or else its manifest (then
// cached); none when the manifest is not held here or does not parse.
std::optional<ManifestVersion> versionOf(repo::Repo& r, const std::string& hash) {
  // Checked before the cache, so that a cached listing does not answer for a manifest this node no
  // longer holds.
  if (!r.HasBlob(hash)) return std::nullopt;
  if (auto cached = manifestVersionCached(r, hash)) return cached;
  auto bytes = r.ReadBlob(hash);
  if (!bytes) return std::nullopt;
  auto man = ParseManifest(*bytes);
  if (!man) return std::nullopt;
  // Has to come before the return, which moves the members out of man.
  cacheManifestVersion(r, hash, man->Members, man->Compacted, false);
  return ManifestVersion{.Members = std::move(man->Members), .Compacted = man->Compacted, .Skip = false};
}

// Null and false count as unset; any other value, even an empty string or object, counts as set.
bool isSet(const json& v) { return !v.is_null() && !(v.is_boolean() && !v.get<bool>()); }

// Keeps the first occurrence of each member. The caller's seen set spans calls, so adding [s, b]
// and then [s, a] gives [s, b, a].
void appendNew(std::vector<std::string>& out, std::set<std::string>& seen, const std::vector<std::string>& add) {
  for (const std::string& m : add) {
    if (seen.insert(m).second) out.push_back(m);
  }
}

}  // namespace

base::Result<std::vector<std::string>> liveHeadHashes(repo::Repo& r, std::string_view name) {
  auto versions = liveVersionHashes(r, name);
  if (!versions) return versions;
  std::vector<std::string> heads;
  for (std::string& h : *versions) {
    if (r.Catalog().IsHead(h)) heads.push_back(std::move(h));
  }
  return heads;
}

// Lists the members of all recoverable heads under one new head without folding them. Heads that
// cannot be had are left out and stay live: of three heads with one out of reach, the other two
// are merged.
base::Result<int> mergeCollectionHeads(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  auto heads = liveHeadHashes(r, name);
  if (!heads) return std::unexpected(heads.error());
  if (heads->size() < 2) return 0;
  std::vector<std::string> recoverable;
  for (const std::string& h : *heads) {
    if (manifestHad(r, h)) recoverable.push_back(h);
  }
  if (recoverable.empty()) return base::Errorf("no forked head of {} is held by this node or any peer", collection);
  // A single recoverable head has nothing to merge with. This is not an error, unlike having none
  // at all.
  if (recoverable.size() < 2) return 0;

  auto newestFirst = r.Catalog().ListFilesNamed(name);
  if (!newestFirst) return std::unexpected(newestFirst.error());
  std::string winner;
  // The list runs from newest to oldest, so the first match is the newest recoverable head.
  for (const repo::FileRec& f : *newestFirst) {
    if (std::find(recoverable.begin(), recoverable.end(), f.Hash) != recoverable.end()) {
      winner = f.Hash;
      break;
    }
  }
  // The winner goes first for two reasons: its members lead the merged list, and the losers are
  // later taken as everything after the first element.
  std::vector<std::string> order{winner};
  for (const std::string& h : recoverable) {
    if (h != winner) order.push_back(h);
  }

  std::vector<std::string> members;
  std::set<std::string> seen;
  for (const std::string& h : order) {
    auto bytes = r.ReadBlob(h);
    if (!bytes) return base::Wrapf(bytes.error(), "forked head {} unreadable", h.substr(0, 10));
    auto man = ParseManifest(*bytes);
    if (!man) return base::Errorf("forked head {} is not a manifest", h.substr(0, 10));
    appendNew(members, seen, man->Members);
  }

  const auto raw = latestManifestRaw(r, collection);
  repo::TableEntry e;
  e.Name = name;
  e.Members = members;
  e.Indexes = collectionIndexes(r, collection);
  e.IxText = collectionIxText(r, collection);
  e.TextIndex = collectionTextIndex(r, collection);
  if (raw && raw->is_object()) e.Extra = extrasFrom(*raw);
  // The split read lets any delta row beat the base; a loser's deltas may be
  // older than the base, so the merged members are read by _ts alone.
  e.Extra.erase("base");
  // Guard with Base makes the commit fail if the winner is no longer the head, instead of
  // overwriting a commit that came in since.
  e.Guard = true;
  e.Base = winner;
  // Nothing was folded here. PruneCollectionAncestors drops versions older than a compacted one
  // without comparing members, so the flag must not be set on a mere union.
  e.Compacted = false;
  if (raw && raw->is_object()) {
    if (auto enc = raw->find("encrypted"); enc != raw->end() && isSet(*enc)) e.Encrypted = *enc;
  }
  // Schema and statistics are computed from the members only for a collection that is not
  // encrypted; otherwise the entry goes without them.
  if (!e.Encrypted) {
    auto schema = SchemaForMembers(r, members);
    if (!schema) return base::Errorf("schema across forked heads: {}", schema.error().Text());
    e.Schema = std::move(*schema);
    FooterStats stats = AllStatsForMembers(r, members);
    e.Stats = std::move(stats.Num);
    e.StrStats = std::move(stats.Text);
  }
  if (auto res = r.Files().CommitTables({e}); !res) return base::Wrapf(res.error(), "committing merged head");

  // Runs only after the merged head is committed. The winner is skipped and stays live as an
  // ordinary older version. If the tombstoning fails, the merged head stands and the error is
  // returned.
  const std::vector<std::string> losers(order.begin() + 1, order.end());
  if (auto ok = r.Files().TombstoneFiles(losers); !ok) {
    return base::Wrapf(ok.error(), "tombstoning {} losing head(s)", losers.size());
  }
  return 1;
}

CompactPruneResult CompactCollectionPrune(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  // Every commit links the name's newest head as its ancestor: over a head
  // that cannot be read, the fold would leave its documents behind.
  if (auto head = r.Catalog().ResolveRef(name); head) {
    if (auto ok = checkHeadHeld(r, collection, *head); !ok) return {.Err = ok};
  }
  if (auto merged = mergeCollectionHeads(r, collection); !merged) {
    return {.Err = base::Wrapf(merged.error(), "merging forked heads")};
  }
  // A round with nothing to attempt ends the loop. Members still missing after the last round do
  // not stop the compaction here.
  for (int i = 0; i < kFetchAttempts; ++i) {
    const FetchResult got = FetchMissingMembers(r, collection);
    if (!got.Err || got.Attempted == 0) break;
  }

  // Collected before the fold, because the fold's new head no longer names these members and the
  // list of candidates would be lost.
  auto versions = liveVersionHashes(r, name);
  if (!versions) return {.Err = std::unexpected(versions.error())};
  std::vector<std::string> old;
  std::set<std::string> seen;
  bool blind = false;  // a live version whose members are unknown here
  for (const std::string& h : *versions) {
    auto v = versionOf(r, h);
    if (!v) {
      blind = true;
      continue;
    }
    appendNew(old, seen, v->Members);
  }

  auto folded = DocCompactCapped(r, collection);
  if (!folded) return {.Err = std::unexpected(folded.error())};
  // Set at once, so that every later error return still reports the fold that has been committed.
  CompactPruneResult out{.Folded = folded->Folded};
  auto headHash = r.Catalog().ResolveRef(name);
  auto head = currentTable(r, name);
  if (!headHash || !head) {
    out.Err = base::Errorf("no head manifest after compacting {}", base::Quote(collection));
    return out;
  }
  // What must stay: the new head's members, and below those of any other live head.
  std::set<std::string> named(head->Members.begin(), head->Members.end());
  // A fork that arrived meanwhile keeps what it names.
  auto heads = liveHeadHashes(r, name);
  // If the heads cannot be listed, there may be a fork that is not seen, so this counts as an
  // unreadable version.
  if (!heads) blind = true;
  for (const std::string& h : heads.value_or(std::vector<std::string>{})) {
    if (h == *headHash) continue;
    auto v = versionOf(r, h);
    if (!v) {
      blind = true;
      continue;
    }
    named.insert(v->Members.begin(), v->Members.end());
  }
  std::vector<std::string> superseded;
  // When blind, superseded stays empty and Pruned is 0. Otherwise, for a fork with shared member s
  // and deltas a and b, old is {s, b, a} and the new head names only the fold, so all three go.
  if (!blind) {
    for (const std::string& m : old) {
      if (!named.contains(m)) superseded.push_back(m);
    }
  }
  if (auto ok = r.Files().TombstoneFiles(superseded); !ok) {
    out.Err = base::Wrapf(ok.error(), "tombstoning {} superseded member(s)", superseded.size());
    return out;
  }
  out.Pruned = static_cast<std::int64_t>(superseded.size());
  // A limit of 0 means no limit. Versions go after members: if the member tombstones fail, the
  // manifests that name those members are still live for a later run to find them by.
  if (auto pruned = pruneTableHistory(r, name, 0); !pruned) {
    out.Err = base::Wrapf(pruned.error(), "pruning manifest trail");
  }
  return out;
}

base::Result<std::int64_t> pruneTableHistory(repo::Repo& r, std::string_view name, std::int64_t limit) {
  auto head = r.Catalog().ResolveRef(name);
  if (!head) return base::Errorf("no head manifest for {}", base::Quote(name));
  // Ordering by ts puts the oldest first, which is what the limit below relies on.
  auto listed =
      queryHashes(r, "SELECT hash FROM files WHERE name = ? AND deleted = 0 AND hash != ? ORDER BY ts", name, *head);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> older = std::move(*listed);
  // Another live head is an unhealed fork, or one whose manifest cannot be
  // had yet: its writer's documents are nowhere else.
  std::erase_if(older, [&r](const std::string& h) { return r.Catalog().IsHead(h); });
  // Applied after other heads are removed, so they do not use up the limit. With three removable
  // versions and a limit of 2, the two oldest go. The test for limit > 0 keeps 0 from emptying the
  // list.
  if (limit > 0 && static_cast<std::size_t>(limit) < older.size()) older.resize(static_cast<std::size_t>(limit));
  if (auto ok = r.Files().TombstoneFiles(older); !ok) return std::unexpected(ok.error());
  return static_cast<std::int64_t>(older.size());
}

AncestorPrune PruneCollectionAncestors(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  auto recs = r.Catalog().ListFilesNamed(name);
  if (!recs) return {.Err = std::unexpected(recs.error())};
  if (recs->size() < 2) return {};
  auto head = r.Catalog().ResolveRef(name);
  auto man = head ? currentTable(r, name) : std::nullopt;
  // Without a readable head there is nothing to compare against, so nothing is pruned and no error
  // is given.
  if (!man) return {};
  const std::set<std::string> headSet(man->Members.begin(), man->Members.end());

  // rec points into recs, which must stay alive and unchanged while parts is in use.
  struct Part {
    const repo::FileRec* rec;
    ManifestVersion v;
  };
  std::vector<Part> parts;
  bool blind = false;  // a live version whose members are unknown here
  std::int64_t headTs = 0;
  bool headListed = false;
  for (const repo::FileRec& f : *recs) {
    // Noted before the version is read, so the head's time is known even if its manifest gives
    // nothing.
    if (f.Hash == *head) {
      headTs = f.Ts;
      headListed = true;
    }
    auto v = versionOf(r, f.Hash);
    if (!v) {
      blind = true;
      continue;
    }
    if (!v->Skip) parts.push_back({&f, std::move(*v)});
  }
  // The head is resolved after the listing, so a commit in between can make it one that the list
  // lacks. Its time is then unknown and nothing is pruned.
  if (!headListed) return {};

  // The time of the newest compacted version no newer than the head, or 0 when there is none. With
  // {m1} at 1, {m1, m2} at 2, a compacted {f} at 3 and the head {f, m3} at 4, the floor is 3.
  std::int64_t floor = 0;
  for (const Part& p : parts) {
    if (p.v.Compacted && p.rec->Ts <= headTs) floor = std::max(floor, p.rec->Ts);
  }
  std::vector<std::string> pruned;
  std::vector<bool> isPruned(parts.size(), false);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    if (p.rec->Hash == *head || p.rec->Ts > headTs) continue;
    // In that example the version at 3 is not below the floor but is covered, since the head names
    // f. A version with no members counts as covered too.
    const bool covered = std::all_of(p.v.Members.begin(), p.v.Members.end(),
                                     [&headSet](const std::string& m) { return headSet.contains(m); });
    // The head check protects a fork that is older than the floor: the fold never took in its
    // documents.
    if ((p.rec->Ts < floor || covered) && !r.Catalog().IsHead(p.rec->Hash)) {
      pruned.push_back(p.rec->Hash);
      isPruned[i] = true;
    }
  }
  if (pruned.empty()) return {};
  if (auto ok = r.Files().TombstoneFiles(pruned); !ok) return {.Err = std::unexpected(ok.error())};
  AncestorPrune out{.Pruned = static_cast<std::int64_t>(pruned.size())};
  // The pruned versions stay counted, but an unreadable version might name any of their members,
  // so those are kept.
  if (blind) return out;

  // Members named by a surviving version, whether the head, a fork or a version newer than the
  // head.
  std::set<std::string> kept;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!isPruned[i]) kept.insert(parts[i].v.Members.begin(), parts[i].v.Members.end());
  }
  std::vector<std::string> orphans;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!isPruned[i]) continue;
    for (const std::string& m : parts[i].v.Members) {
      // A member that several pruned versions name is listed once: m1 above is in two of them.
      if (!kept.contains(m) && seen.insert(m).second) orphans.push_back(m);
    }
  }
  if (auto ok = r.Files().TombstoneFiles(orphans); !ok) out.Err = std::unexpected(ok.error());
  return out;
}

}  // namespace kestrune::lake
