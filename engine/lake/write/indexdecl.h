#pragma once
// Index declarations: recorded as the collection's policies, with the unique
// fields checked against the documents held here first.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/lake/read/indexspec.h"

namespace kestrune::lake {

// Validates every declaration, then records them (with the unique fields
// and, last, the expiry policy); nothing is written when one fails. Gives
// the collection's new list.
base::Result<std::vector<IndexSpec>> DocCreateIndexes(repo::Repo& r, std::string_view collection,
                                                      const std::vector<IndexSpec>& specs);
// Removes the declaration named name with its unique field or expiry; gives
// the remaining list.
base::Result<std::vector<IndexSpec>> DocDropIndex(repo::Repo& r, std::string_view collection, std::string_view name);

}  // namespace kestrune::lake
