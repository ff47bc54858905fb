#pragma once
// The library's local SQL interface: one query over every table this node
// holds whole, as JSON rows, box text or a Parquet file. The caller's text is
// one statement, checked before anything runs, and it runs sandboxed: it may
// read the store's blobs, its own temporary folder and the registered dataset
// roots, nothing else, and cannot change DuckDB's settings.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/tables/runner.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// SqlRunTo into a buffer; nothing on a failure.
base::Result<std::string> SqlRun(repo::Repo& r, std::string_view sql, bool json);
// The result of one query as a Parquet file written to out.
base::Result<void> SqlRunParquetTo(repo::Repo& r, std::string_view sql, const Writer& out);

// None when sql (trimmed of white space and trailing ";") is exactly one
// statement by DuckDB's parser; otherwise the parser's message or
// "several statements: one query per request".
base::Result<void> oneStatement(std::string_view sql);

}  // namespace kestrune::lake
