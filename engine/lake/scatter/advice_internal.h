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
#include "engine/lake/scatter/scatter_internal.h"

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


struct Advice {
  std::string Note{};  // what is costly
  std::string Fix{};   // what to do; empty when there is nothing to suggest

  bool operator==(const Advice&) const = default;
};

// The declared length of a string type such as VARCHAR(64).
std::optional<int> declaredLen(std::string_view type);
// The schema type of a column among the tables of views, "" when unknown.
std::string colType(const std::vector<TableInfo>& tables, const std::vector<std::string>& views,
                    std::string_view column);
// The group keys and COUNT(DISTINCT …) columns that are strings wider than an
// inline string, or of no declared width.
std::vector<std::string> WideStringGroupKeys(const Plan* plan, const std::vector<TableInfo>& tables);

std::vector<Advice> AdviseOnPlan(const Plan* plan, const std::vector<TableInfo>& tables, int executors);
std::string formatAdvice(const std::vector<Advice>& advice);

struct columnSizes {
  std::map<std::string, std::int64_t> bytes{};  // compressed bytes per column
  std::int64_t rows = 0;
};
// Read from the footer of the member's blob file.
base::Result<columnSizes> columnFootprint(const repo::Repo& r, std::string_view member);

// sql without its quoted runs, quotes and all.
std::string stripSQLLiterals(std::string_view sql);
// The columns of columnBytes that a bare word of sql names, sorted.
std::vector<std::string> columnsReferenced(std::string_view sql,
                                           const std::map<std::string, std::int64_t>& columnBytes);

SizingFacts CollectSizingFacts(const repo::Repo& r, const std::vector<TableInfo>& tables, const Plan* plan,
                               int executors);
// A shell command line; the group key and the view are shell-quoted.
std::string EstimatorCommand(const SizingFacts& f);
std::string formatSizing(const SizingFacts& f);

}  // namespace kestrune::lake
