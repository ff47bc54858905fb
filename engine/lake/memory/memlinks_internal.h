#pragma once
// What of memlinks.h only the lake itself uses.

#include "engine/lake/memory/memlinks.h"

namespace kestrune::lake {

// The first 200 bytes (and "…") of the note's first chunk; "" when it has
// none or the find fails.
std::string memoryHook(repo::Repo& r, std::string_view collection, std::string_view name);

}  // namespace kestrune::lake
