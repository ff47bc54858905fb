#pragma once
// The distributed-query planner: one SELECT over the node's tables split into
// a partial query that each executor runs over its share of one table's
// members and a merge query run over the union of the partial results, held
// in the table `partials`. The planner reads the statement's text (clauses,
// top-level commas, quotes, parentheses); what it cannot split it refuses
// with a message that names the shape and, where there is one, the way out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::lake {

// The split of one SELECT.
struct Plan {
  std::string ScatterView{};                  // the table whose members are divided
  std::vector<std::string> BroadcastViews{};  // the other tables, needed whole
  std::string Partial{};                      // what each executor runs over its share
  std::string Merge{};                        // run over `partials`; empty: concatenate
  std::string Mode{};                         // "aggregate", "count-distinct", "distinct",
                                              // "projection", "passthrough", "nested-…"
  std::string Where{};                        // the WHERE condition, without the keyword
  bool Limited = false;                       // the LIMIT was copied into the partial
  std::vector<std::string> GroupKeys{};       // GROUP BY items, ordinals resolved
  std::vector<std::string> MergeKeyCols{};    // key columns of the partial, quoted ("k0")
  std::int64_t GroupsCap = 0;                 // groups ceiling in partial and merge, 0: none
  std::vector<std::string> DistinctCols{};    // COUNT(DISTINCT …) arguments, first seen first

  bool operator==(const Plan&) const = default;
};

}  // namespace kestrune::lake
