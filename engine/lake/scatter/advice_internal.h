#pragma once
// What of advice.h only the lake itself uses.

#include "engine/lake/scatter/advice.h"
#include "engine/lake/scatter/scatter_internal.h"

namespace kestrune::lake {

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
