#pragma once
// The distributed-query planner: one SELECT over the node's tables split into
// a partial query that each executor runs over its share of one table's
// members and a merge query run over the union of the partial results, held
// in the table `partials`. The planner reads the statement's text (clauses,
// top-level commas, quotes, parentheses); what it cannot split it refuses
// with a message that names the shape and, where there is one, the way out.
//
// ScatterRun is the distributed query's entry: the plan, the partials on the
// executors that hold the members, and their merge on this node.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "engine/lake/tables/runner.h"
#include "engine/repo/manifest.h"
#include "engine/repo/query_log.h"
#include "engine/sync/identity.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// The caller's context of one distributed query.
struct ScatterEnv {
  repo::Repo* Repo = nullptr;
  std::string Library{};      // sent with every peer's partial
  sync::Identity Identity{};  // this node: NodeID, NodeName and KeyHolder
  base::Logf Log{};           // progress and notes; may be empty
  std::function<void(const std::vector<repo::QueryPart>&)> OnParts{};  // the executors' reports, once, at the end
};

// View name → the member hashes to read for it in place of its table's.
using ScatterViews = std::map<std::string, std::vector<std::string>>;

// ScatterRunTo into a buffer; its text, nothing on a failure.
base::Result<std::string> ScatterRun(const ScatterEnv& env, const std::string& sql, const std::string& merge, bool json,
                                     bool explain, bool sizing, const ScatterViews& views, bool noRefresh,
                                     bool requirePeer);
// Plans sql (merge, when given, is the caller's merge over `partials` and sql
// the partial itself), runs its partials on the executors that hold the
// members and writes their merge to out: with json a JSON array of row
// objects, "[]" when no partial produced a file; else DuckDB's table text.
// A member that no reachable executor holds fails the query with a message
// holding "no reachable participant holding it".
base::Result<void> ScatterRunTo(const ScatterEnv& env, const std::string& sql, const std::string& merge, bool json,
                                bool explain, bool sizing, const ScatterViews& views, bool noRefresh, bool requirePeer,
                                const Writer& out);

}  // namespace kestrune::lake
