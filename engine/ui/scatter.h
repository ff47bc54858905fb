#pragma once
// The distributed query as the SQL route calls it: planned over the nodes
// that hold the tables' members, run there and here, and merged. The
// distributed SQL installs its runner; until one is installed a scattered
// query fails.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "engine/repo/query_log.h"
#include "engine/sync/identity.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::ui {

// The caller's side of one distributed query, built afresh for each.
struct ScatterEnv {
  repo::Repo* Repo = nullptr;
  std::string Library{};
  sync::Identity Identity{};  // NodeID, NodeName and KeyHolder only
  base::Logf Log{};           // progress and notes; may be empty
  std::function<void(const std::vector<repo::QueryPart>&)> OnParts{};  // the participants
};

// (environment, SQL, the caller's merge SQL (empty: the planner's own), JSON
// output) -> the merged result: with JSON output a JSON array of row objects,
// "[]" when no partial produced a file. A failure names "no reachable
// participant holding it" when no reachable node holds some of the data.
using ScatterRunner = std::function<base::Result<std::string>(const ScatterEnv& env, const std::string& sql,
                                                              const std::string& merge, bool json)>;

// Installs the runner every later ScatterRun uses; empty removes it.
void SetScatterRunner(ScatterRunner run);
// Runs the query through the installed runner; "distributed SQL is not
// available on this node" without one.
base::Result<std::string> ScatterRun(const ScatterEnv& env, const std::string& sql, const std::string& merge,
                                     bool json);

}  // namespace kestrune::ui
