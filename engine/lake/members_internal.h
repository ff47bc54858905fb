#pragma once
// What the member, follow and offload sources share.

#include <string_view>
#include <vector>

#include "engine/lake/catalog.h"

namespace kestrune::lake::detail {

// The first listed table called name, name.table or name.collection; null
// when none is.
const Table* findListed(const std::vector<Table>& tables, std::string_view name);

}  // namespace kestrune::lake::detail
