#pragma once
// The index columns a DuckDB-written member carries beside its rows, and the
// write that reads the member's schema and statistics back from its footer.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// SELECT-list items, each beginning ", ", one per field in order; empty for
// no field. Each field reads the filter's quoted path (jpath), so it must
// pass checkFieldPath.
std::string ixColsSQL(const std::vector<std::string>& fields);   // ix_<f>: the value as DOUBLE or NULL
// ", ROW_GROUP_SIZE n" for a full fold of rows rows: about 1024 row groups,
// each a multiple of 2048 rows and at least 2048.
std::string compactRowGroupSQL(std::int64_t rows);

}  // namespace kestrune::lake
