#pragma once
// What of indexdecl.h only the lake itself uses.

#include <string>
#include <string_view>
#include <vector>

#include "engine/lake/write/indexdecl.h"

namespace kestrune::lake {

// Types the untyped scalar keys from a sample of at most 20,000 rows of the
// members and records the types; gives the declarations.
base::Result<std::vector<IndexSpec>> resolveKeyTypes(repo::Repo& r, std::string_view collection,
                                                     const std::vector<std::string>& members);

}  // namespace kestrune::lake
