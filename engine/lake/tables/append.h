#pragma once
// Appending a batch of rows, a local Parquet file, as a new member of a table:
// the batch is checked against the table's current head, added to the library
// and turned into the entry that the table commit records, guarded so that a
// head that moved meanwhile refuses it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// The guarded entry that adds the file as the last member of TableName(name)'s
// head (a new table without one), and the batch's row count. The file stays
// in the library when a later check fails; nothing is committed.
base::Result<std::pair<repo::TableEntry, std::int64_t>> PrepareAppend(repo::Repo& r, std::string_view name,
                                                                      const std::string& path);

}  // namespace kestrune::lake
