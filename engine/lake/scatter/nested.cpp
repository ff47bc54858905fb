// An aggregate over an aggregate: the inner SELECT is split as usual and the
// outer statement runs over its merged result.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/lake/tables/prune_internal.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/lake/scatter/scatter_internal.h"

namespace kestrune::lake::detail {

// Takes over a query whose FROM is a derived table that groups or aggregates. A plan with handled
// left unset hands the query back to the caller. clauses must not be empty, and its first entry is
// taken to be the FROM.
base::Result<nestedPlan> planNestedAggregate(std::string_view sql, const std::vector<clausePos>& clauses,
                                             const std::vector<TableInfo>& tables) {
  const derivedSelect derived = parseDerived(clauseText(sql, clauses, "from"));
  if (!derived.ok) return nestedPlan{};
  const std::string& inner = derived.inner;
  const std::string& alias = derived.alias;
  if (!hasClause(findClauses(inner), "group by") && findAggCalls(inner).empty()) return nestedPlan{};
  const std::size_t fromAt = clauses.front().at;
  if (!findAggCalls(sql.substr(0, fromAt)).empty()) return nestedPlan{};
  if (hasClause(clauses, "group by") || hasClause(clauses, "having")) return nestedPlan{};

  // From here on the shape is ours, so an inner query that cannot be split is an error, not a plan
  // left unhandled.
  auto innerPlan = PlanQuery(inner, tables);
  if (!innerPlan) return base::Wrapf(innerPlan.error(), "subquery does not decompose");
  nestedPlan nested{.plan = {}, .handled = true};
  Plan& plan = nested.plan;
  plan.ScatterView = innerPlan->ScatterView;
  plan.BroadcastViews = innerPlan->BroadcastViews;
  plan.Partial = innerPlan->Partial;
  plan.Where = innerPlan->Where;
  plan.Mode = "nested-" + innerPlan->Mode;
  // An inner plan without a merge step just has its partials read as they are.
  const std::string innerMerge =
      base::TrimSpace(innerPlan->Merge).empty() ? std::string("SELECT * FROM partials") : innerPlan->Merge;
  // For "SELECT x FROM (...) t WHERE x > 1" rest is "WHERE x > 1". It starts at the keyword, so a
  // space is added to keep it from running into the alias as "tWHERE".
  std::string_view rest = clauses.size() > 1 ? sql.substr(clauses[1].at) : std::string_view();
  const bool joined = rest.empty() || base::IsSpace(static_cast<unsigned char>(rest.front()));
  plan.Merge = fmt::format("{}FROM ({}){}{}{}", sql.substr(0, fromAt), innerMerge, alias.empty() ? "" : " " + alias,
                           joined ? "" : " ", rest);
  return nested;
}

}  // namespace kestrune::lake::detail
