#pragma once
// Forked heads and the trail of manifest versions. Two nodes that commit
// from one head leave the collection with two live heads until a maintenance
// compaction merges them into one; ancestor pruning after appends keeps the
// trail of superseded manifests, and the members only they name, short.
//
// A head whose manifest neither this node nor a reachable peer holds may be
// the only record of an offline writer's documents: it is never tombstoned or
// compacted over, and while any live version cannot be read here no member of
// the collection is tombstoned, since that version may name it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// What a maintenance compaction did; the counts stand even when Err is set.
struct CompactPruneResult {
  std::int64_t Folded = 0;  // members folded
  std::int64_t Pruned = 0;  // superseded members tombstoned
  base::Result<void> Err{};
};
// Heals forks, fetches missing members, folds with the capped fold, then
// tombstones the members the new head no longer names and every version
// that is no live head.
CompactPruneResult CompactCollectionPrune(repo::Repo& r, std::string_view collection);

}  // namespace kestrune::lake
