#pragma once
// What of docput.h only the lake itself uses.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/write/docput.h"

namespace kestrune::lake {

// After a committed put whose rows' times end at lastTs: fills the pairs under
// the commit's member set, or evicts them when a later write time was taken
// meanwhile and may hold a newer version.
void hotFillCommitted(repo::Repo& r, std::string_view collection, const repo::TableResult& committed,
                      std::int64_t lastTs, const std::vector<hotPair>& pairs);

}  // namespace kestrune::lake
