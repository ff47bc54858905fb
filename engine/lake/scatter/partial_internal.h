#pragma once
// One executor's share of a distributed query: views over the member blob
// files it is given (members it lacks fetched from the holder named for
// each), the partial SQL typed once, then written by DuckDB's COPY into the
// partial file, a Parquet file the merge reads by column name.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/repo/manifest.h"
#include "engine/sync/requests.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// What a partial run wrote.
struct partialOut {
  std::int64_t bytes = 0;   // the partial file's size
  std::int64_t inRows = 0;  // rows of the member files read; 0 when not counted
};

// The columns a view without files takes, by view; a view not named has one
// NULL column.
using viewTypes = std::map<std::string, std::vector<repo::SchemaCol>>;

// Runs sql over the views into the Parquet file out; HUGEINT columns are
// written as DECIMAL(38,0). With sandbox the run reads only the store's
// blobs and writes only beside out. threads above 0 is the caller's wish,
// kept unless LIRSO_DUCKDB_THREADS is set or the run fits at every
// processor. Waits for one of the process's partial slots once every member
// is here.
base::Result<partialOut> RunPartialToFile(repo::Repo& r, const std::vector<sync::ViewSpec>& views,
                                          const std::string& sql, const std::string& out, bool sandbox, int threads,
                                          const viewTypes& emptyTypes = {});

// The blob from the node at source ("host:port", or a bare host for port
// 47801; a port that is no number above 0 is 47800), over the secure wire
// when the first known peer of that host speaks it.
base::Result<void> fetchForPartial(repo::Repo& r, std::string_view hash, std::string_view source);
// The host and port fetchForPartial dials for source.
std::pair<std::string, int> partialSource(std::string_view source);

// Whether the partial of the shape over the views may use every processor:
// its local input, or this node's earlier output of the shape, is small
// against 60 % of the machine's memory.
bool partialFitsAtFullThreads(repo::Repo& r, const std::string& shape, const std::vector<sync::ViewSpec>& views);
// Whether this node's fresh sample of the shape, scaled to members, fits in
// 60 % of memBytes at threads.
bool observedGroupsFit(repo::Repo& r, const std::string& shape, std::int64_t members, int threads,
                       std::int64_t memBytes);

// The query to write and the input rows (0 without files), from one DESCRIBE
// of query on the session.
struct typedPartial {
  std::string query;
  std::int64_t inRows = 0;
};
base::Result<typedPartial> widenHugeints(DuckSession& session, std::string_view query,
                                         const std::vector<std::string>& files);
// query with every column DESCRIBE gives as exactly HUGEINT cast to
// DECIMAL(38,0) under its own name; unchanged without one.
std::string widenHugeintCols(const nlohmann::json& rows, std::string_view query);
// The first row's "__in_rows", a number or decimal text; 0 without one.
std::int64_t inRowsOf(const nlohmann::json& rows);

// The machine's logical processors, at least 1.
int logicalProcessors();

}  // namespace kestrune::lake
