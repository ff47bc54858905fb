#pragma once
// The distributed query as the SQL route reaches it: a function set by the
// node that has one (or by a test), so that the route does not depend on how
// a query is spread over peers.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "engine/sync/identity.h"

namespace kestrune::repo {
class Repo;
struct QueryPart;
}  // namespace kestrune::repo

namespace kestrune::ui {

// The caller's context of one distributed query.
struct ScatterEnv {
  repo::Repo* Repo = nullptr;
  std::string Library{};
  sync::Identity Identity{};  // NodeID, NodeName and KeyHolder only
  base::Logf Log{};           // may be empty
  std::function<void(const std::vector<repo::QueryPart>&)> OnParts{};  // the executors' reports
};

// View name -> the member hashes to read for it.
using ScatterViews = std::map<std::string, std::vector<std::string>>;

using ScatterRunFunc =
    std::function<base::Result<std::string>(const ScatterEnv& env, const std::string& sql, const std::string& merge,
                                            bool json, bool explain, bool sizing, const ScatterViews& views,
                                            bool noRefresh, bool requirePeer)>;

// Sets the function ScatterRun calls; an empty one puts back the default.
void setScatterRun(ScatterRunFunc f);

// Plans sql, runs its partial queries here and on the peers holding members,
// and merges them (with json, a JSON array of row objects; "[]" when no
// partial produced a file). Without a function set it fails with
// "distributed SQL is not in this build", which a caller does not retry.
base::Result<std::string> ScatterRun(const ScatterEnv& env, const std::string& sql, const std::string& merge, bool json,
                                     bool explain, bool sizing, const ScatterViews& views, bool noRefresh,
                                     bool requirePeer);

}  // namespace kestrune::ui
