#pragma once
// How hard a distributed query works: partial tasks at once, DuckDB threads
// for wide string group keys, the row counts of partial files, and the
// executors' reports merged by name. Settings are read on every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/lake/scatter/scatter.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/repo/query_log.h"

namespace kestrune::lake {

// At most LIRSO_SCATTER_CONCURRENCY (64) of jobs, at least 1.
int partialConcurrency(int jobs);
// LIRSO_WIDEKEY_THREADS: 2 when unset or blank, a whole number from 0 as it
// is, anything else 0 (no thread setting).
int wideKeyThreads();
// wideKeyThreads when the plan groups by a wide string key, else 0.
int partialThreads(const Plan* plan, const std::vector<TableInfo>& tables);
// LIRSO_WIDEKEY_MERGE_MIN_ROWS (from 0, 256,000,000): rows of partial results
// from which a wide-key merge is held to wideKeyThreads.
std::int64_t mergeHintMinRowsEnv();

// A count read from Parquet footers. A failed count is 0 for every decision
// made from it, and failed tells the caller that it is not known.
struct rowCount {
  std::int64_t n = 0;
  bool failed = false;
};
// Rows in the files.
rowCount mergeRows(const std::vector<std::string>& files);
// The same, read on a session's database (whose sandbox must let it read them).
rowCount mergeRows(DuckSession& s, const std::vector<std::string>& files);
// Files holding at least ceiling rows.
rowCount partialsAtCap(const std::vector<std::string>& files, std::int64_t ceiling);

// The threads to set for a merge of files whose plan has a wide string key
// (wideStringKey), 0 for none.
int mergeThreads(bool wideStringKey, const std::vector<std::string>& files);

// Reports of the same name as one, in the order of each name's first report:
// members, seconds and rows added, the first error and basis kept.
std::vector<repo::QueryPart> mergeParts(const std::vector<repo::QueryPart>& parts);

}  // namespace kestrune::lake

// Reading counts out of DuckDB's JSON rows, shared by the footer readers.
namespace kestrune::lake::detail {

// A whole number given as a JSON number or as a string of decimal digits.
std::optional<std::int64_t> jsonCount(const nlohmann::json& v);
// The rows of a JSON-mode run's output: its last JSON array, which must hold
// objects only.
std::optional<nlohmann::json> jsonRows(std::string_view output);
// The "n" of the first row of query, run with JSON output and no time limit.
rowCount countOf(const std::string& query);
// The "n" of the first row of a JSON-mode run's output.
rowCount countIn(const base::Result<std::string>& output);

}  // namespace kestrune::lake::detail
