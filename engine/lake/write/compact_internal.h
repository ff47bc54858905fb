#pragma once
// What of compact.h only the lake itself uses.

#include "engine/lake/write/compact.h"
#include "engine/lake/read/indexspec_internal.h"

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

// The rows a plain Parquet file's footer counts; none for an encrypted
// footer or a file that is no Parquet.
std::optional<std::int64_t> footerRows(const std::string& path);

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

// Folds the members whose blob size s has lower <= s < upper, when at least
// minCount (and 2) of them; the number folded, 0 when nothing was done.
base::Result<std::int64_t> docCompactTier(repo::Repo& r, std::string_view collection, std::int64_t lower,
                                          std::int64_t upper, std::int64_t minCount);
// Folds the members under 256 MiB, keeping the larger ones.
base::Result<CompactResult> DocCompactCapped(repo::Repo& r, std::string_view collection);

}  // namespace kestrune::lake
