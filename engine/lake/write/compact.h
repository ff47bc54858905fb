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
#include "engine/lake/tables/collection_internal.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct CompactResult {
  std::string Head{};  // the new head; empty when nothing was folded
  std::int64_t Folded = 0;
};
// Every member becomes one base with the index columns the declarations want.
base::Result<CompactResult> DocCompact(repo::Repo& r, std::string_view collection);

// Tests only: runs between a fold of the library's COPY and its first commit.
void setFoldHook(repo::Repo& r, std::function<void()> hook);

}  // namespace kestrune::lake
