
/*
 * Decides how many partial tasks run at once and how many DuckDB threads a wide-key partial or
 * merge gets, and sums the executors' reports. Thread choices start from the environment settings;
 * a merge also needs the row total of its files, which is read from Parquet footers by a DuckDB
 * query. That count goes from SQL through the JSON rows to a rowCount, and a failure at any step
 * ends as n = 0 with failed set.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "engine/lake/scatter/advice_internal.h"
#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/scatter/sizing_internal.h"
#include "engine/lake/sqltext/sqltext_internal.h"

namespace kestrune::lake {

namespace detail {

// Takes 3, 3.0 and "3" as 3, but not 3.5, null or a boolean.
std::optional<std::int64_t> jsonCount(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2^63, about 9.223e18, because casting a larger double to int64 is
    // undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) return base::Atoi(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Parsing reports bad text as a discarded value instead of throwing. An empty array passes here;
// countIn is what turns it down.
std::optional<nlohmann::json> jsonRows(std::string_view output) {
  auto rows = nlohmann::json::parse(lastJSONResult(output), nullptr, false);
  if (rows.is_discarded() || !rows.is_array()) return std::nullopt;
  for (const auto& row : rows) {
    if (!row.is_object()) return std::nullopt;
  }
  return rows;
}

rowCount countOf(const std::string& query) {
  return countIn(runDuckTimed(DuckdbBinary(), {}, query, true, std::chrono::seconds(0)));
}

// A null n, such as a sum over no rows, is a failure too and not a count of 0.
rowCount countIn(const base::Result<std::string>& out) {
  if (!out) return {.failed = true};
  auto rows = detail::jsonRows(*out);
  if (!rows || rows->empty()) return {.failed = true};
  auto n = rows->front().find("n");
  if (n == rows->front().end()) return {.failed = true};
  auto count = detail::jsonCount(*n);
  if (!count) return {.failed = true};
  return {.n = *count};
}

}  // namespace detail

// The floor of 1 matters to runPass, whose semaphore would let no task through with 0 slots.
int partialConcurrency(int jobs) {
  if (jobs < 1) return 1;
  const std::int64_t cap = base::EnvPositiveInt("LIRSO_SCATTER_CONCURRENCY", 64, base::Spaces::kKept);
  return static_cast<int>(std::min<std::int64_t>(jobs, cap));
}

// Blank and malformed differ: blank gives 2, while "four" or "-1" gives 0. Larger numbers are held
// to what an int can carry.
int wideKeyThreads() {
  const std::string v = base::EnvTrimmed("LIRSO_WIDEKEY_THREADS");
  if (v.empty()) return 2;
  auto n = base::Atoi(v);
  return n && *n >= 0 ? static_cast<int>(std::min<std::int64_t>(*n, std::numeric_limits<int>::max())) : 0;
}

int partialThreads(const Plan* plan, const std::vector<TableInfo>& tables) {
  return WideStringGroupKeys(plan, tables).empty() ? 0 : wideKeyThreads();
}

std::int64_t mergeHintMinRowsEnv() {
  auto n = base::Atoi(base::EnvTrimmed("LIRSO_WIDEKEY_MERGE_MIN_ROWS"));
  return n && *n >= 0 ? *n : 256000000;
}

namespace {

std::string rowsQuery(const std::vector<std::string>& files) {
  return fmt::format("SELECT sum(num_rows) AS n FROM parquet_file_metadata([{}])", SqlFileList(files));
}

}  // namespace

rowCount mergeRows(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  return detail::countOf(rowsQuery(files));
}

rowCount mergeRows(DuckSession& s, const std::vector<std::string>& files) {
  if (files.empty()) return {};
  return detail::countIn(s.Run(rowsQuery(files), true, std::chrono::seconds(0)));
}

// Rows are summed per file first, then the files are counted: files of 3 and 2 rows give 1 at
// ceiling 3 and 2 at ceiling 2. A ceiling of 0 or less reads nothing.
rowCount partialsAtCap(const std::vector<std::string>& files, std::int64_t ceiling) {
  if (ceiling <= 0 || files.empty()) return {};
  return detail::countOf(
      fmt::format("SELECT count(*) AS n FROM (SELECT file_name, sum(num_rows) "
                  "r FROM parquet_file_metadata([{}]) GROUP BY "
                  "file_name) WHERE r >= {}",
                  SqlFileList(files), ceiling));
}

// The cheap tests come first so that footers are read only when the answer can matter. A thread
// cap set elsewhere, seen as a non-empty ThreadCapStmt, leaves the merge without a setting of its
// own.
int mergeThreads(bool wideStringKey, const std::vector<std::string>& files) {
  if (!wideStringKey || files.empty() || !ThreadCapStmt().empty()) return 0;
  const int t = wideKeyThreads();
  if (t == 0) return 0;
  return mergeRows(files).n >= mergeHintMinRowsEnv() ? t : 0;
}

std::vector<repo::QueryPart> mergeParts(const std::vector<repo::QueryPart>& parts) {
  std::vector<repo::QueryPart> out;
  std::map<std::string, std::size_t> at;
  for (const auto& p : parts) {
    // The map holds positions and not pointers, since out may move its elements as it grows.
    // out.size() is the place the new report is about to take.
    auto [it, fresh] = at.try_emplace(p.Name, out.size());
    if (fresh) {
      out.push_back(p);
      continue;
    }
    repo::QueryPart& m = out[it->second];
    m.Members += p.Members;
    m.Secs += p.Secs;
    m.InRows += p.InRows;
    if (m.Err.empty()) m.Err = p.Err;
    if (m.Basis.empty()) m.Basis = p.Basis;
  }
  return out;
}

}  // namespace kestrune::lake
