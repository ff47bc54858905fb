#pragma once
// What of sql.h only the lake itself uses.

#include "engine/lake/tables/sql.h"

namespace kestrune::lake {

// Runs sql over the views of the tables held whole (fetching the missing
// members of followed tables first) and writes its result to out: JSON rows
// with json, else box text. Tables still missing members get no view and are
// named in the store's log.
base::Result<void> SqlRunTo(repo::Repo& r, std::string_view sql, bool json, const Writer& out);

// The JSON rows of sql as DuckDB's COPY writes them, wide numbers as texts and
// non-finite numbers as null; allowed lists the folders the query may read
// besides its own temporary folders (see sandboxStmts).
base::Result<void> sqlCopyJSON(std::string_view runner, const std::vector<std::string>& setup, std::string_view sql,
                               const Writer& out, const std::vector<std::string>& allowed);
// query with its HUGEINT, UHUGEINT, UBIGINT and DECIMAL columns (from the rows
// of its DESCRIBE) cast to VARCHAR in place; unchanged without such columns.
std::string quoteWideNumerics(const nlohmann::json& describe, std::string_view query);

// "kestrune-<name>-<pid>-<n>.parquet" in a folder of this process's own under
// the system's temporary folder; n counts from 1 per process.
std::string TmpParquet(std::string_view name);

// The statements that confine what follows them to reading and writing under
// the folders and spill (each with a trailing "/"), make spill DuckDB's
// folder for spilled data, and lock DuckDB's settings.
std::vector<std::string> sandboxStmts(std::vector<std::string> folders, const std::string& spill);
// The folders user SQL may reach in r: its blob folder and the registered
// dataset roots.
std::vector<std::string> sandboxFolders(repo::Repo& r);

}  // namespace kestrune::lake
