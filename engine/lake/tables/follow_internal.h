#pragma once
// What of follow.h only the lake itself uses.

#include "engine/lake/tables/follow.h"

namespace kestrune::lake {

// Reads every head member of the table (name, name.table or name.collection)
// held in the local blob folder once through; (members read, bytes read).
base::Result<std::pair<std::int64_t, std::int64_t>> WarmTable(repo::Repo& r, std::string_view name);
// Reads the file to its end; the bytes read.
base::Result<std::int64_t> warmBlob(const std::string& path);

}  // namespace kestrune::lake
