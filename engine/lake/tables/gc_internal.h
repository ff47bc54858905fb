#pragma once
// What of gc.h only the lake itself uses.

#include "engine/lake/tables/gc.h"

namespace kestrune::lake {

// A partial download changed this recently may belong to a fetch in progress.
inline constexpr std::int64_t kLivePartialSecs = 600;

// The hashes of every version of every live file, and the members of each
// held manifest of at most 1 MiB (or typed application/json); the second is
// how many hashes the members added.
base::Result<std::pair<std::set<std::string>, std::int64_t>> liveHashes(repo::Repo& r);

}  // namespace kestrune::lake
