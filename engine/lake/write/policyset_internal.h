#pragma once
// What of policyset.h only the lake itself uses.

#include "engine/lake/write/policyset.h"

namespace kestrune::lake {

// Manifest key changes: a key with a value is set, one without is removed.
using PolicyChanges = std::map<std::string, std::optional<nlohmann::json>>;
// Commits a new head manifest of the collection with the changed keys.
base::Result<repo::TableResult> declareCollectionMeta(repo::Repo& r, std::string_view collection,
                                                      const PolicyChanges& changes);
// declareCollectionMeta, then one policy document per changed key.
base::Result<repo::TableResult> declareCollectionPolicy(repo::Repo& r, std::string_view collection,
                                                        const PolicyChanges& changes);

}  // namespace kestrune::lake
