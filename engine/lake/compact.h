#pragma once
// Folds: a set of a collection's members becomes one new member holding the
// newest version of each document, committed as a compacted manifest in
// which it takes their place. The commit is guarded on the head the fold
// read; when writers moved it meanwhile, the fold retries with commits paused
// and carries their members. The member itself is written without the pause.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/collection.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Members of 256 MiB and more stay out of capped folds.
inline constexpr std::int64_t kLargeMember = 268435456;

// A member listing with the head it was read under; no listing for a
// collection without a readable version.
struct StableRead {
  std::optional<CollMembers> Listing{};
  std::string Head{};
};
// Lists the members between two equal head resolutions, with the
// collection's commits paused.
base::Result<StableRead> stableCollectionRead(repo::Repo& r, std::string_view collection);
// The same for a caller that already holds the pause.
base::Result<StableRead> stableCollectionReadPaused(repo::Repo& r, std::string_view collection);

// Refuses a commit over head, the collection's newest version, when no node
// reachable from here holds its manifest: the commit would hide its documents.
base::Result<void> checkHeadHeld(repo::Repo& r, std::string_view collection, const std::string& head);

// Manifest key changes: a key with a value is set, one without removed.
using ManifestChanges = std::map<std::string, std::optional<nlohmann::json>>;

// Runs select (which reads the collection's view) into a new member and
// commits it in place of the members read: subset (none: all) is what the
// view covers, keep stays in the manifest as it is.
base::Result<repo::TableResult> rewriteCollectionSubset(repo::Repo& r, std::string_view collection,
                                                        std::string_view select, std::string_view tmpName,
                                                        std::string_view copyOptions, const ManifestChanges& changes,
                                                        const std::optional<std::vector<std::string>>& subset,
                                                        const std::vector<std::string>& keep);

// The SELECT of a full fold and its COPY options.
base::Result<std::pair<std::string, std::string>> compactSrc(repo::Repo& r, std::string_view collection,
                                                             const std::vector<std::string>& num,
                                                             const std::vector<std::string>& text,
                                                             const std::vector<std::string>& arr,
                                                             const std::vector<std::string>& search,
                                                             const std::string& geo);
// The manifest changes of a full fold, further ones applied last.
ManifestChanges rewritePatch(const std::vector<std::string>& num, const std::vector<std::string>& text,
                             const std::vector<std::string>& arr, const std::vector<std::string>& search,
                             const std::string& geo, const std::string& specsHash, const ManifestChanges& further);

struct CompactResult {
  std::string Head{};  // the new head; empty when nothing was folded
  std::int64_t Folded = 0;
};
// Every member becomes one base with the index columns the declarations want.
base::Result<CompactResult> DocCompact(repo::Repo& r, std::string_view collection);
// Folds the members whose blob size s has lower <= s < upper, when at least
// minCount (and 2) of them; the number folded, 0 when nothing was done.
base::Result<std::int64_t> docCompactTier(repo::Repo& r, std::string_view collection, std::int64_t lower,
                                          std::int64_t upper, std::int64_t minCount);
// Folds the members under 256 MiB, keeping the larger ones.
base::Result<CompactResult> DocCompactCapped(repo::Repo& r, std::string_view collection);

// Tests only: runs between a fold of the library's COPY and its first commit.
void setFoldHook(repo::Repo& r, std::function<void()> hook);

}  // namespace kestrune::lake
