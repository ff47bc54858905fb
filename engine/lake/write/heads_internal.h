#pragma once
// What of heads.h only the lake itself uses.

#include "engine/lake/write/heads.h"

namespace kestrune::lake {

// The live heads among the live versions of the catalogue name, in the
// catalogue's order.
base::Result<std::vector<std::string>> liveHeadHashes(repo::Repo& r, std::string_view name);

// Commits one head holding the members of every live head whose manifest can
// be had (the newest one's first, and it is the base) and tombstones the
// others; 1 when a fork was healed, 0 when there was none to heal.
base::Result<int> mergeCollectionHeads(repo::Repo& r, std::string_view collection);

// Tombstones the name's live versions that are neither its head nor another
// live head, oldest first, at most limit when limit is positive; how many.
base::Result<std::int64_t> pruneTableHistory(repo::Repo& r, std::string_view name, std::int64_t limit);

// What an ancestor pruning did; the count stands even when Err is set.
struct AncestorPrune {
  std::int64_t Pruned = 0;  // manifest versions tombstoned
  base::Result<void> Err{};
};
// Tombstones the head's ancestors that it supersedes (older than the newest
// compacted version, or naming only members the head names) and the members
// that only they named. Live heads and versions newer than the head stay.
AncestorPrune PruneCollectionAncestors(repo::Repo& r, std::string_view collection);

}  // namespace kestrune::lake
