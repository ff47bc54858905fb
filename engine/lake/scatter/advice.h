#pragma once
// What a distributed query's explanation adds to its plan: notes on what will
// make the plan costly, each with a fix, and facts measured from the Parquet
// footer of one held member of the scattered table, with a command line for
// an external cluster-sizing estimator filled from them. Nothing here fails
// the explanation: what cannot be measured becomes a note.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/scatter/scatter.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct SizingFacts {
  std::int64_t Rows = 0;                              // rows of the sampled member times the members
  std::int64_t StoredBytes = 0;                       // the scattered table's stored size
  std::int64_t ReadBytes = 0;                         // ReadFraction of StoredBytes
  double ReadFraction = 0;                            // share of the sampled member's bytes in the columns read
  std::vector<std::string> Columns{};                 // the columns the partial names, sorted
  std::map<std::string, std::int64_t> ColumnBytes{};  // compressed bytes per column of the sample
  std::string GroupKey{};
  std::string GroupKeyType{};
  int GroupKeyChars = 0;  // declared string length
  std::string Mode{};
  int Executors = 0;
  int Members = 0;
  int Sampled = 0;  // members whose footer was read
  std::vector<std::string> Notes{};
  std::string scatterView{};  // for the estimator command; not written
};
void to_json(nlohmann::ordered_json& j, const SizingFacts& f);

}  // namespace kestrune::lake
