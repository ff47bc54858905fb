#pragma once
// The planner's pieces: name normalisation, select items, the nested
// aggregate, the FROM reader and the aggregate context that rewrites calls
// into their partial and merge forms.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/lake/tables/prune_internal.h"
#include "engine/lake/scatter/scatter.h"

namespace kestrune::lake {

// The text and kind of the failure that a query asked to need a peer gives
// when no peer would run any of it.
inline constexpr std::string_view kErrNoPeerWouldRun = "no peer would run any of this query";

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

// One local table as the planner and the scatter stage see it.
struct TableInfo {
  std::string View{};                     // DuckDB view name
  std::string Name{};                     // catalogue file name
  std::vector<std::string> Members{};     // member blob hashes
  std::int64_t Bytes = 0;                 // summed catalogue lengths of the members
  repo::NumStats Stats{};                 // per member, per column [min, max]
  repo::TextStats StrStats{};             // the same for texts
  std::vector<repo::SchemaCol> Schema{};  // manifest schema columns
};

// The FROM clause as the partial uses it.
struct fromPlan {
  std::string From{};                         // qualified names flattened to view names
  std::string ScatterView{};                  // the largest table read
  std::vector<std::string> BroadcastViews{};  // the others, in FROM order
};

// The plan of sql over the given tables (only View and Bytes are read), or
// the refusal that says why it does not split.
base::Result<Plan> PlanQuery(std::string_view sql, const std::vector<TableInfo>& tables);

// The tables of a FROM text matched with the given ones: the largest is
// scattered (the first named among equals), the rest broadcast.
base::Result<fromPlan> planFrom(std::string_view from, const std::vector<TableInfo>& tables);

// LIRSO_NUM_GROUPS_LIMIT, read on every call: the groups ceiling, 0 for none.
std::int64_t groupsCap();

}  // namespace kestrune::lake

namespace kestrune::lake::detail {

// Lower case, white space outside single-quoted literals removed (the
// literals kept as written): the form every expression comparison uses.
std::string norm(std::string_view s);
// norm with double quotes removed: names compared as written or quoted.
std::string unquoted(std::string_view s);

// The words that never count as a bare alias.
const std::set<std::string, std::less<>>& sqlKeywords();

// A select item split into expression and alias (empty when none).
std::pair<std::string, std::string> splitAlias(std::string_view item);

// Refuses a WHERE whose subquery over the scatter view would give each shard
// its own answer.
base::Result<void> checkWherePushable(std::string_view where, std::string_view scatterView);

// A nested aggregate's plan, when sql has that shape.
struct nestedPlan {
  Plan plan;
  bool handled = false;
};
// An aggregating SELECT as the only FROM item: its plan becomes the partial
// and the outer statement runs over its merge. handled is false for any other
// shape. sql is the checked statement and clauses its clause positions.
base::Result<nestedPlan> planNestedAggregate(std::string_view sql, const std::vector<clausePos>& clauses,
                                             const std::vector<TableInfo>& tables);

// The text of each clause keyword's first occurrence up to the next clause,
// trimmed; empty when the keyword does not occur.
std::string clauseText(std::string_view sql, const std::vector<clausePos>& clauses, std::string_view kw);
// Whether the keyword occurs among the clauses.
bool hasClause(const std::vector<clausePos>& clauses, std::string_view kw);

// The tables a FROM text reads (last name part, unquoted) and, at the same
// positions, their names as written and their aliases (unquoted; empty when
// none).
struct fromTables {
  std::vector<std::string> tables;
  std::vector<std::string> raw;
  std::vector<std::string> aliases;
};
base::Result<fromTables> parseFrom(std::string_view from);
// A parenthesised SELECT with an optional alias: the SELECT and the alias;
// ok false for any other text.
struct derivedSelect {
  std::string inner;
  std::string alias;
  bool ok = false;
};
derivedSelect parseDerived(std::string_view from);
// The inner FROM text of a derived table that only filters rows; ok false
// for any other text.
struct derivedFrom {
  std::string from;
  bool ok = false;
};
derivedFrom unwrapDerived(std::string_view from);
// Whether a name as written must become the plain view name in the partial:
// it is qualified by something other than "main" or "lirso".
bool needsFlattening(std::string_view raw, std::string_view view);

// One aggregate call found in a text.
struct aggCall {
  std::string fn;      // lower case
  std::string arg;     // between the parentheses, trimmed
  std::string filter;  // "filter (…)" as written, or empty
  std::size_t start = 0;
  std::size_t end = 0;  // after the call's ")" or its FILTER clause
};

// One COUNT(DISTINCT …) column.
struct countdCol {
  std::string col;
  std::string alias;  // "d0", "d1", …
};

// A text with its calls replaced by their merge expressions.
struct rewritten {
  std::string out;
  bool hadAgg = false;
};

// The aggregate calls of text, in text order; calls inside quotes or inside
// another call's argument are not recorded.
std::vector<aggCall> findAggCalls(std::string_view text);

// The FILTER clause following offset from, and the offset after it; an empty
// clause and from when none follows.
struct filterClause {
  std::string clause;
  std::size_t end = 0;
};
filterClause scanFilterClause(std::string_view text, std::size_t from);

struct varianceFlags {
  bool sample = false;
  bool root = false;
  bool isVariance = false;
};
varianceFlags varianceKind(std::string_view fn);

// The aggregates of one statement: the partial select items that compute them
// and the merge expression of each distinct call.
class aggCtx {
 public:
  // The merge expression of one call, registering its partial items when the
  // call is new.
  base::Result<std::string> registerCall(std::string_view fn, std::string_view arg, std::string_view filter);
  // text with each call replaced by its merge expression.
  base::Result<rewritten> rewrite(std::string_view text);

  const std::vector<std::string>& partialItems() const { return partialItems_; }
  const std::vector<countdCol>& countdCols() const { return countdCols_; }
  bool sawPlain() const { return sawPlain_; }

 private:
  std::vector<std::string> partialItems_;
  std::map<std::string, std::string> mergeOf_;
  int nextAgg_ = 0;
  std::vector<countdCol> countdCols_;
  bool sawPlain_ = false;
};

}  // namespace kestrune::lake::detail
