#pragma once
// Document reads: every read sees, per _id, the row with the greatest _ts and
// nothing when that row is a tombstone. Each query runs in a fresh DuckDB
// over a view of the collection's member files, without a time limit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/read/crdt_internal.h"
#include "engine/lake/read/filter.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct SortField {
  std::string Field{};  // a document field path as the filter language writes it
  bool Desc = false;
};

// One listed collection.
struct CollInfo {
  std::string Name{};  // the catalogue name without ".collection"
  std::string Hash{};  // its head manifest
  std::int64_t Members = 0;
  std::vector<std::string> Indexes{};
};

// A find's documents and, when distances were asked for, theirs in one order.
struct FoundDocs {
  std::vector<std::string> Docs{};
  std::vector<double> Dists{};
};

// A sample's documents with the members held here and all members; Err
// leaves the counts in place.
struct DocSample {
  std::vector<std::string> Docs{};
  std::int64_t Held = 0;
  std::int64_t Members = 0;
  base::Result<void> Err{};
};

// True when the collection has exactly one member and its newest manifest's
// "compacted" is true.
bool collectionSingleCompacted(repo::Repo& r, std::string_view collection);

// True when the newest manifest names a base that is one of at least two
// members, so the deltas can be ranked apart from it.
bool deltaAware(repo::Repo& r, std::string_view collection, const std::vector<std::string>& members);
// The WITH clause defining __latest (with __rn): the split form when
// deltaAware holds, else the plain form over the view. with, when given, are
// definitions placed first; ids, when given, a query of the _id values that
// alone are ranked (all their versions, so the newest still wins).
std::string latestCTEFor(repo::Repo& r, std::string_view collection, std::string_view view,
                         const std::vector<std::string>& members, std::string_view with = {},
                         std::string_view ids = {});
// What a compiled filter may use for this collection; precomputed columns
// only when columns is set.
FilterCtx filterCtxFor(repo::Repo& r, std::string_view collection, bool columns);

// The newest live documents meeting the filter, sorted (a distance in the
// filter orders nearest first instead), after skip, at most limit (0 or
// less: none). Every member must be held here.
base::Result<FoundDocs> docFindCore(repo::Repo& r, std::string_view collection, const nlohmann::json& filter,
                                    const std::vector<SortField>& sort, std::int64_t skip, std::int64_t limit,
                                    bool withDistances);
base::Result<std::vector<std::string>> DocFind(repo::Repo& r, std::string_view collection,
                                               const nlohmann::json& filter, std::int64_t limit);
// The document with the id, from the hot cache when it can; empty when absent.
base::Result<std::string> DocGet(repo::Repo& r, std::string_view collection, std::string_view id);
base::Result<std::int64_t> DocCount(repo::Repo& r, std::string_view collection, const nlohmann::json& filter);
// Up to n (0 or less: all) newest versions held here, unordered.
DocSample DocSampleLocal(repo::Repo& r, std::string_view collection, std::int64_t n);
// One entry per head of every collection of the library.
base::Result<std::vector<CollInfo>> ListCollections(repo::Repo& r);

}  // namespace kestrune::lake
