#pragma once
// The document reads' pieces, open to their tests.

#include <cstdint>

namespace kestrune::lake::detail {

// How many queries runWithViewsKeyedStmts has handed to DuckDB.
std::int64_t docRuns();

}  // namespace kestrune::lake::detail
