#pragma once
// What of offload.h only the lake itself uses.

#include "engine/lake/tables/offload.h"

namespace kestrune::lake {

// A holding older than this does not vouch for a member.
inline constexpr std::int64_t kHolderFreshMs = 6LL * 60 * 60 * 1000;

}  // namespace kestrune::lake
