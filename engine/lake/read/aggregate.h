#pragma once
// Aggregation pipelines over one document collection, compiled into one
// DuckDB statement: a chain of CTEs that starts with the newest live version
// of every document and adds one CTE per stage. Compiling is pure; the
// statement runs once through the collection's view and data key.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/read/filter.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// The result documents, the statement's text (also on a run or parse
// failure; empty when compiling failed first) and the error.
struct AggRun {
  std::vector<std::string> Docs{};
  std::string SQL{};
  base::Result<void> Err{};
};
AggRun docAggregate(repo::Repo& r, std::string_view collection, const std::vector<nlohmann::json>& pipeline);
base::Result<std::vector<std::string>> DocAggregate(repo::Repo& r, std::string_view collection,
                                                    const std::vector<nlohmann::json>& pipeline);

}  // namespace kestrune::lake
