/*
 * Turns the text of one SELECT into a Plan holding two SQL strings, a partial and a merge.
 * PlanQuery strips and checks the statement, offers it to planNestedAggregate, and otherwise hands
 * it to a Planner used once. Planner::Run reads FROM, WHERE and the select list, then runs its
 * steps in a fixed order, since each reads what earlier ones left in items_, ctx_ and keyMap_.
 * Assemble writes both strings last. They meet only through the generated column names: "k" and
 * "g" for keys, "o" for hidden sort values, and the names ctx_ gives to aggregates.
 */
#include "engine/lake/scatter/scatter.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "engine/lake/tables/prune_internal.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/sqltext/sqltext_internal.h"

namespace kestrune::lake {

namespace detail {

namespace {

struct PlanPatterns {
  RE2 over{R"((?i)\bover\s*\()"};
  RE2 setOps{R"((?i)\b(union|intersect|except)\b)"};
  // Group 1 stays unset when DISTINCT is absent; Run tells the two cases apart by its null data
  // pointer.
  RE2 selectHead{R"((?i)^select\s+(distinct\s+)?)"};
  RE2 subSelect{R"((?is)\(\s*SELECT\b)"};
  RE2 whereAgg{R"((?i)\b(count|sum|avg|min|max|stddev|stddev_samp|stddev_pop|variance|var_samp|var_pop)\s*\()"};
  RE2 whereShape{R"((?i)\b(GROUP\s+BY|LIMIT|DISTINCT)\b)"};
  // An offset counts rows of the merged result, so no node can apply it to its own rows. The comma
  // catches the "LIMIT 5, 10" spelling.
  RE2 unpushable{R"((?i)\boffset\b|,)"};
  // An alias after AS may also be a quoted name with blanks in it.
  RE2 aliasAs{R"((?is)^(.*?)\s+as\s+("[^"]+"|"?\w+"?)$)"};
  // The greedy first group leaves only the last word or quoted name for the alias. Its closing \S
  // means the expression is never empty, which BareAliasFits relies on when it calls back().
  RE2 aliasBare{R"((?is)^(.*\S)\s+("[^"]+"|[a-zA-Z_]\w*)$)"};
  // The leading group keeps "t.first(" and "my_list(" from matching: a word character, dot or
  // quote before the name rules it out. Group 2 is the function's name for the message.
  RE2 oneRowPerNode{
      R"((?i)(^|[^\w."'])(approx_count_distinct|approx_quantile|approx_top_k|reservoir_quantile|quantile|)"
      R"(quantile_cont|quantile_disc|median|mode|string_agg|group_concat|listagg|list|array_agg|histogram|arg_min|)"
      R"(arg_max|argmin|argmax|first|last|any_value|corr|covar_pop|covar_samp|entropy|kurtosis|skewness|regr_slope|)"
      R"(regr_intercept|regr_r2|regr_avgx|regr_avgy|regr_count|regr_sxx|regr_syy|regr_sxy)\s*\()"};
  RE2 ordinal{R"(^\d+$)"};
  // The quoted alternatives come first so that a literal or quoted name is consumed whole and no
  // word inside it is taken for a column.
  RE2 token{R"("[^"]*"|'[^']*'|\b[a-zA-Z_]\w*\b)"};
  // The suffix keeps its leading blanks, so "x  DESC" splits into "x" and "  DESC" and the suffix
  // can be appended directly to a new column name.
  RE2 orderItem{R"((?is)^(.*?)(\s+(?:asc|desc))?$)"};
};

// The patterns are compiled on the first call and shared from then on; initialisation of a
// function-local static is thread-safe.
const PlanPatterns& P() {
  static const PlanPatterns p;
  return p;
}

std::string WithoutDoubleQuotes(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != '"') out += c;
  }
  return out;
}

// Nothing is escaped, so name must hold no double quote itself. selectItem::name() meets this,
// because aliases and expressions lose their quotes on the way.
std::string DoubleQuoted(std::string_view name) { return fmt::format("\"{}\"", name); }

// Words after which a bare word is the operand still to come, not an alias.
bool LeavesOperand(std::string_view word) {
  static const std::set<std::string, std::less<>> words = {"not",     "and",     "or",     "is",     "like",
                                                           "ilike",   "between", "similar", "escape", "collate"};
  return words.contains(base::ToLowerASCII(word));
}

// Whether word, standing after before, is an alias: it ends a complete
// expression ("x * qty" is an expression cut short, "NOT x" an operator and
// its operand).
bool BareAliasFits(std::string_view before, std::string_view word) {
  // A bare END or DESC closes the expression and is no alias, but the same word in double quotes
  // is one.
  if (word.front() != '"' && sqlKeywords().contains(base::ToLowerASCII(word))) return false;
  const char last = before.back();
  // The text before must end in something that can finish an operand. In "x * qty" it ends in "*",
  // so qty stays part of the expression.
  if (!IsWordChar(last) && last != ')' && last != ']' && last != '\'' && last != '"') return false;
  std::size_t start = before.size();
  while (start > 0 && IsWordChar(before[start - 1])) --start;
  // Looks at the last word before the candidate: "NOT x" leaves "NOT" and is rejected. After
  // "count(*)" that word is empty, so n in "count(*) n" is accepted.
  return !LeavesOperand(before.substr(start));
}

}  // namespace

// Builds a comparison key: text outside single quotes is lowered and loses its blanks, literals
// stay byte for byte. "Sum( x )" and "sum(x)" become equal, while 'A b' and 'ab' stay different.
// Double-quoted names are folded like other text.
std::string norm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\'') {
      const std::size_t close = s.find('\'', i + 1);
      // An unclosed literal runs to the end of the text. A doubled quote needs no special case:
      // 'it''s' is copied as two adjacent literals.
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 1;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t end = s.find('\'', i);
    if (end == std::string_view::npos) end = s.size();
    const std::string lower = base::ToLower(s.substr(i, end - i), base::InvalidUTF8::kKeep);
    for (std::size_t j = 0; j < lower.size();) {
      std::size_t width = 0;
      // Blanks are tested per decoded character, so a multi-byte character is kept or dropped as a
      // whole.
      const char32_t r = base::DecodeRune(std::string_view(lower).substr(j), &width);
      if (!base::IsSpace(r)) out.append(lower, j, width);
      j += width;
    }
    i = end;
  }
  return out;
}

// Makes "Region" in double quotes and a bare region compare equal. The result serves comparison
// only; the SQL is built from the original text.
std::string unquoted(std::string_view s) { return WithoutDoubleQuotes(norm(s)); }

// Lower-case only, so callers lower a word before looking it up. These words can end an
// expression, and BareAliasFits uses the set to keep them from being read as aliases.
const std::set<std::string, std::less<>>& sqlKeywords() {
  static const std::set<std::string, std::less<>> words = {
      "not",   "null",  "and",    "or",    "is",      "in",      "like",    "ilike",  "between", "similar", "distinct",
      "filter", "over", "end",    "else",  "then",    "when",    "case",    "interval", "collate", "asc",    "desc",
      "nulls", "first", "last",   "precision", "varying", "zone", "time",   "at",     "day",     "month",   "year",
      "hour",  "minute", "second", "all",  "any",     "some",    "exists",  "escape", "unknown", "true",    "false"};
  return words;
}

// Returns the trimmed expression and the alias without its quotes, or an empty alias. The AS form
// is tried first, as it needs no check of what stands before it.
std::pair<std::string, std::string> splitAlias(std::string_view item) {
  std::string expr;
  std::string alias;
  // The pattern is anchored at the end, so an AS inside parentheses does not split: "CAST(x AS
  // int) AS y" gives "CAST(x AS int)" and "y".
  if (RE2::FullMatch(item, P().aliasAs, &expr, &alias)) {
    return {std::string(base::TrimSpace(expr)), WithoutDoubleQuotes(alias)};
  }
  if (RE2::FullMatch(item, P().aliasBare, &expr, &alias) && BareAliasFits(expr, alias)) {
    if (alias.front() == '"') alias = alias.substr(1, alias.size() - 2);
    return {std::string(base::TrimSpace(expr)), alias};
  }
  return {std::string(base::TrimSpace(item)), ""};
}

// Refuses when three things meet in the clause: a subquery, an aggregate or a grouping word, and
// the name of the scattered view. With t scattered, "x > (SELECT avg(x) FROM t)" would compare
// against a different average on each node. The tests read the whole clause, so an aggregate word
// need not stand inside the subquery to count.
base::Result<void> checkWherePushable(std::string_view where, std::string_view scatterView) {
  if (where.empty() || !RE2::PartialMatch(where, P().subSelect)) return base::Ok();
  if (!RE2::PartialMatch(where, P().whereAgg) && !RE2::PartialMatch(where, P().whereShape)) return base::Ok();
  // The name is quoted for the pattern, so characters special to regular expressions match as
  // themselves.
  const RE2 view("(?i)\\b" + RE2::QuoteMeta(scatterView) + "\\b");
  if (!RE2::PartialMatch(where, view)) return base::Ok();
  return base::Errorf(
      "a subquery over {} inside WHERE does not decompose — each node would evaluate it over its own shard and "
      "filter to a different set of rows. Run it as two statements: resolve the subquery first, then pass its "
      "result in as literals",
      base::Quote(scatterView));
}

// Takes the text from behind the keyword to the start of the next clause, or to the end of the
// statement. The clauses must be in text order and hold offsets into this same sql. An absent
// clause gives an empty string, so callers that must tell absent from blank ask hasClause.
std::string clauseText(std::string_view sql, const std::vector<clausePos>& clauses, std::string_view kw) {
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (clauses[i].kw != kw) continue;
    const std::size_t start = clauses[i].at + kw.size();
    const std::size_t end = i + 1 < clauses.size() ? clauses[i + 1].at : sql.size();
    return std::string(base::TrimSpace(sql.substr(start, end - start)));
  }
  return {};
}

bool hasClause(const std::vector<clausePos>& clauses, std::string_view kw) {
  for (const clausePos& c : clauses) {
    if (c.kw == kw) return true;
  }
  return false;
}

}  // namespace detail

namespace {

using detail::DoubleQuoted;
using detail::P;

// One entry of the select list. expr stays as written, because the partial computes it from the
// source tables; merged is the form that reads the partial's columns.
struct selectItem {
  std::string expr;
  std::string alias;
  std::string merged;  // expr through the aggregate context
  bool hadAgg = false;

  // The column name the caller sees. Without an alias it is the expression's own text, so sum(x)
  // yields a column called "sum(x)".
  std::string name() const { return alias.empty() ? detail::WithoutDoubleQuotes(expr) : alias; }
};

// The steps of one statement's split, after the statement checks.
class Planner {
 public:
  // clauses must have been found in this very sql and must start with FROM, because Run takes the
  // first clause's offset as the end of the select list.
  Planner(std::string sql, std::vector<clausePos> clauses) : sql_(std::move(sql)), clauses_(std::move(clauses)) {}

  base::Result<Plan> Run(const std::vector<TableInfo>& tables);

 private:
  std::string Clause(std::string_view kw) const { return detail::clauseText(sql_, clauses_, kw); }
  bool Has(std::string_view kw) const { return detail::hasClause(clauses_, kw); }
  // "LIMIT 10" may run on each node, since the first ten rows overall are among each node's first
  // ten. "LIMIT 10 OFFSET 5" runs in the merge alone.
  bool LimitPushable() const { return Has("limit") && !RE2::PartialMatch(Clause("limit"), P().unpushable); }

  Plan Passthrough();
  base::Result<void> RefuseOneRowPerNode();
  base::Result<void> ReadGroupKeys();
  base::Result<void> RewriteItems();
  base::Result<void> Keys();
  base::Result<void> Having();
  base::Result<void> OrderBy();
  base::Result<Plan> Assemble();
  // text with every bare name the key map knows replaced by its key column.
  std::string Translate(std::string_view text) const;

  std::string sql_;
  std::vector<clausePos> clauses_;
  std::string from_;
  std::string whereFrag_;
  bool distinct_ = false;
  Plan plan_;
  std::vector<selectItem> items_;
  // Shared by the select list, HAVING and ORDER BY, so a call repeated in several of them is
  // computed in one partial column.
  detail::aggCtx ctx_;
  // Normalised name or expression to quoted key column, for example region to "k0". Filled by Keys
  // and read by OrderBy and Translate.
  std::map<std::string, std::string> keyMap_;
  std::vector<std::string> keyItems_;  // partial items of the key columns
  std::vector<std::string> mergeItems_;
  std::vector<std::string> hiddenItems_;  // ORDER BY values the select list lacks
  std::string having_;                    // translated for the merge
  std::vector<std::string> mergeOrder_;
  std::vector<std::string> partialOrder_;  // the same items over the partial's own columns
};

// FROM is planned first because the WHERE check needs the name of the scattered view it yields.
base::Result<Plan> Planner::Run(const std::vector<TableInfo>& tables) {
  auto from = planFrom(Clause("from"), tables);
  if (!from) return std::unexpected(from.error());
  from_ = std::move(from->From);
  plan_.ScatterView = std::move(from->ScatterView);
  plan_.BroadcastViews = std::move(from->BroadcastViews);
  plan_.Where = Clause("where");
  if (auto pushable = detail::checkWherePushable(plan_.Where, plan_.ScatterView); !pushable) {
    return std::unexpected(pushable.error());
  }
  if (!plan_.Where.empty()) whereFrag_ = " WHERE " + plan_.Where;

  re2::StringPiece head[2];
  P().selectHead.Match(sql_, 0, sql_.size(), RE2::ANCHOR_START, head, 2);
  distinct_ = head[1].data() != nullptr;
  const std::size_t listStart = head[0].size();
  // The max keeps the length below from wrapping around should the first clause start inside the
  // matched head.
  const std::size_t listEnd = std::max(listStart, clauses_.front().at);
  const std::string selectList(base::TrimSpace(std::string_view(sql_).substr(listStart, listEnd - listStart)));
  if (detail::norm(selectList) == "*") {
    if (Has("group by") || Has("having")) return base::Errorf("SELECT * with GROUP BY/HAVING — name the columns");
    return Passthrough();
  }
  for (const std::string& part : topSplit(selectList, ',')) {
    auto [expr, alias] = detail::splitAlias(part);
    items_.push_back(selectItem{.expr = std::move(expr), .alias = std::move(alias), .merged = {}, .hadAgg = false});
  }
  if (auto r = RefuseOneRowPerNode(); !r) return std::unexpected(r.error());
  // Order matters. Ordinals in GROUP BY need items_; Keys needs the group keys and each item's
  // hadAgg; HAVING and ORDER BY need keyMap_. The last two may also register further aggregates,
  // which is why Assemble reads ctx_ only after them.
  for (auto step :
       {&Planner::ReadGroupKeys, &Planner::RewriteItems, &Planner::Keys, &Planner::Having, &Planner::OrderBy}) {
    if (auto r = (this->*step)(); !r) return std::unexpected(r.error());
  }
  return Assemble();
}

// Handles a bare "*", whose columns are unknown here and so cannot be renamed to keys. Both
// queries select "*" and the merge repeats DISTINCT, ORDER BY and LIMIT over the union.
Plan Planner::Passthrough() {
  const std::string distinct = distinct_ ? "DISTINCT " : "";
  const std::string order = Clause("order by");
  const std::string limit = Clause("limit");
  plan_.Mode = "passthrough";
  plan_.Partial = fmt::format("SELECT {}* FROM {}{}", distinct, from_, whereFrag_);
  // Sorting a partial pays only when a LIMIT cuts it, as the union does not keep each node's
  // order. With LIMIT 10 and three nodes at most 30 rows reach the merge, which sorts them again
  // and keeps 10.
  if (LimitPushable()) {
    if (Has("order by")) plan_.Partial += " ORDER BY " + order;
    plan_.Partial += " LIMIT " + limit;
    plan_.Limited = true;
  }
  if (distinct_ || Has("order by") || Has("limit")) {
    plan_.Merge = fmt::format("SELECT {}* FROM partials", distinct);
    if (Has("order by")) plan_.Merge += " ORDER BY " + order;
    if (Has("limit")) plan_.Merge += " LIMIT " + limit;
  }
  return plan_;
}

// aggCtx does not know these functions and would leave them in the text as ordinary row values.
// They have to be stopped before the items are rewritten.
base::Result<void> Planner::RefuseOneRowPerNode() {
  for (const selectItem& item : items_) {
    re2::StringPiece fn;
    if (RE2::PartialMatch(item.expr, P().oneRowPerNode, nullptr, &fn)) {
      return base::Errorf("{}() does not decompose — it would return one row per node",
                          base::ToUpperASCII(std::string_view(fn.data(), fn.size())));
    }
  }
  return base::Ok();
}

// Replaces an ordinal by the select expression it points at: with "region, year(ts) AS y, sum(x)",
// GROUP BY 2 becomes year(ts). Later steps then deal with expressions only.
base::Result<void> Planner::ReadGroupKeys() {
  for (const std::string& item : topSplit(Clause("group by"), ',')) {
    if (!RE2::FullMatch(item, P().ordinal)) {
      plan_.GroupKeys.push_back(item);
      continue;
    }
    // As DuckDB: an ordinal names a select item or is refused.
    const std::size_t n = item.size() <= 9 ? std::stoul(item) : 0;
    // Ordinals of more than nine digits arrive here as 0 instead of going through stoul, which
    // could throw on them, and are refused like GROUP BY 0.
    if (n < 1 || n > items_.size()) {
      return base::Errorf("GROUP BY term out of range - should be between 1 and {}", items_.size());
    }
    plan_.GroupKeys.push_back(items_[n - 1].expr);
  }
  return base::Ok();
}

base::Result<void> Planner::RewriteItems() {
  for (selectItem& item : items_) {
    auto r = ctx_.rewrite(item.expr);
    if (!r) return std::unexpected(r.error());
    item.merged = std::move(r->out);
    item.hadAgg = r->hadAgg;
  }
  return base::Ok();
}

// Gives each non-aggregate item a key column and checks it against GROUP BY. For "sum(x), region"
// grouped by region, the item at index 1 adds region AS "k1" to the partial and "k1" AS "region"
// to the merge. The number is the list position, so aggregates leave gaps.
base::Result<void> Planner::Keys() {
  const bool aggregates = ctx_.sawPlain() || !ctx_.countdCols().empty();
  std::vector<std::string> groups;
  // Same indexes as plan_.GroupKeys: the normalised copy is compared, the original text goes into
  // the SQL.
  for (const std::string& g : plan_.GroupKeys) groups.push_back(detail::unquoted(g));
  auto names = [](const selectItem& item, const std::string& group) {
    return detail::unquoted(item.expr) == group || (!item.alias.empty() && detail::unquoted(item.alias) == group);
  };
  auto selected = [&](const std::string& group) {
    for (const selectItem& item : items_) {
      if (!item.hadAgg && names(item, group)) return true;
    }
    return false;
  };
  auto addKey = [&](const std::string& value, const std::string& key) {
    keyItems_.push_back(fmt::format("{} AS {}", value, key));
    plan_.MergeKeyCols.push_back(key);
  };

  for (std::size_t i = 0; i < items_.size(); ++i) {
    const selectItem& item = items_[i];
    const std::string name = DoubleQuoted(item.name());
    if (item.hadAgg) {
      mergeItems_.push_back(fmt::format("{} AS {}", item.merged, name));
      continue;
    }
    // In a plain projection this check is skipped and every item still becomes a key column;
    // Assemble later clears MergeKeyCols so that nothing is grouped.
    if (aggregates || !groups.empty()) {
      bool grouped = false;
      for (const std::string& g : groups) grouped = grouped || names(item, g);
      if (!grouped) return base::Errorf("non-aggregate {} is not in GROUP BY", base::Quote(item.expr));
    }
    const std::string key = fmt::format("\"k{}\"", i);
    addKey(item.expr, key);
    mergeItems_.push_back(fmt::format("{} AS {}", key, name));
    // Alias and expression both lead to the key column, so HAVING may use either when it is a
    // single bare name.
    keyMap_[detail::norm(item.name())] = key;
    if (!item.alias.empty()) keyMap_[detail::norm(item.expr)] = key;
  }
  // A group key missing from the select list must still travel with the partial, or the merge
  // would fold its groups together. "SELECT sum(x) ... GROUP BY region" carries region AS "g0";
  // the merge groups by it without showing it.
  for (std::size_t j = 0; j < groups.size(); ++j) {
    if (selected(groups[j])) continue;
    const std::string key = fmt::format("\"g{}\"", j);
    addKey(plan_.GroupKeys[j], key);
    keyMap_[detail::norm(plan_.GroupKeys[j])] = key;
  }
  // The first kind needs a partial of distinct rows, the second one of grouped rows, and a single
  // partial query cannot be both.
  if (!ctx_.countdCols().empty() && ctx_.sawPlain()) {
    return base::Errorf("COUNT(DISTINCT …) cannot mix with other aggregates — split the query or use --merge");
  }
  return base::Ok();
}

// Aggregates go first, then names: with region in "k0", "sum(x) > 10 AND region <> 'eu'" becomes
// sum("a0") > 10 AND "k0" <> 'eu'. An aggregate found only here still gets its partial column
// through ctx_.
base::Result<void> Planner::Having() {
  if (!Has("having")) return base::Ok();
  auto r = ctx_.rewrite(Clause("having"));
  if (!r) return std::unexpected(r.error());
  if (!r->hadAgg && plan_.MergeKeyCols.empty()) return base::Errorf("HAVING without aggregates or keys");
  having_ = Translate(r->out);
  return base::Ok();
}

// Tries each item as an ordinal, a select item's name, an aggregate and finally a plain source
// value. Two lists grow in step, because the merge sorts by output names and the partial by its
// own key columns.
base::Result<void> Planner::OrderBy() {
  int hidden = 0;
  for (const std::string& item : topSplit(Clause("order by"), ',')) {
    std::string expr;
    std::string suffix;
    RE2::FullMatch(item, P().orderItem, &expr, &suffix);
    expr = std::string(base::TrimSpace(expr));
    // Ordinals hold in both queries. The partial uses partialOrder_ only when there are no
    // aggregates, and then its first columns are the select items in their order.
    if (RE2::FullMatch(expr, P().ordinal)) {
      mergeOrder_.push_back(item);
      partialOrder_.push_back(item);
      continue;
    }
    const selectItem* named = nullptr;
    for (const selectItem& s : items_) {
      // The first item wins when two share a name.
      if (named == nullptr && detail::unquoted(expr) == detail::unquoted(s.name())) named = &s;
    }
    if (named != nullptr) {
      const std::string name = detail::WithoutDoubleQuotes(named->name());
      mergeOrder_.push_back(DoubleQuoted(name) + suffix);
      const auto key = keyMap_.find(detail::norm(name));
      // An aggregate item has no entry in keyMap_ and falls back to its output name; a partial
      // with aggregates does not use this list.
      partialOrder_.push_back((key != keyMap_.end() ? key->second : DoubleQuoted(name)) + suffix);
      continue;
    }
    // A failed rewrite leaves nothing behind: the item may still be a plain
    // value of the source tables.
    detail::aggCtx trial = ctx_;
    if (auto r = trial.rewrite(expr); r && r->hadAgg) {
      ctx_ = std::move(trial);
      mergeOrder_.push_back(Translate(r->out) + suffix);
      partialOrder_.push_back(mergeOrder_.back());
      continue;
    }
    // A grouped or distinct result row stands for many source rows, so an unselected value has no
    // single reading there, and an extra column would split rows DISTINCT should fold.
    if (ctx_.sawPlain() || !ctx_.countdCols().empty() || !plan_.GroupKeys.empty() || distinct_) {
      return base::Errorf("ORDER BY references something not in the select list — use --merge");
    }
    // "SELECT name FROM t ORDER BY age DESC LIMIT 5" sends age AS "o0" along with "k0". Both
    // queries sort by "o0" DESC, and the merge leaves it out of its select list.
    const std::string col = fmt::format("\"o{}\"", hidden++);
    hiddenItems_.push_back(fmt::format("{} AS {}", expr, col));
    mergeOrder_.push_back(col + suffix);
    partialOrder_.push_back(col + suffix);
  }
  return base::Ok();
}

// Picks the mode from what ctx_ holds once all clauses are read, then writes the partial and the
// merge.
base::Result<Plan> Planner::Assemble() {
  const std::vector<detail::countdCol>& countd = ctx_.countdCols();
  const bool aggregates = ctx_.sawPlain() || !countd.empty();
  // Checked again because HAVING or ORDER BY may have added the other kind: count(DISTINCT a)
  // sorted by sum(x) passes Keys and stops here.
  if (!countd.empty() && ctx_.sawPlain()) {
    return base::Errorf("COUNT(DISTINCT …) cannot mix with other aggregates — split the query or use --merge");
  }
  // One text serves both queries, since the partial names its keys by the same aliases the merge
  // reads.
  const std::string groupBy =
      plan_.MergeKeyCols.empty() ? "" : fmt::format(" GROUP BY {}", fmt::join(plan_.MergeKeyCols, ", "));
  std::vector<std::string> partial = keyItems_;
  std::int64_t cap = 0;
  // Nodes send distinct values, not counts, because a value may live on two nodes: {1,2} and {2,3}
  // make 3 distinct values, while adding the counts would give 4.
  if (!countd.empty()) {
    plan_.Mode = "count-distinct";
    for (const detail::countdCol& c : countd) {
      partial.push_back(fmt::format("{} AS \"{}\"", c.col, c.alias));
      plan_.DistinctCols.push_back(c.col);
    }
    plan_.Partial = fmt::format("SELECT DISTINCT {} FROM {}{}", fmt::join(partial, ", "), from_, whereFrag_);
  } else if (aggregates) {
    plan_.Mode = "aggregate";
    partial.insert(partial.end(), ctx_.partialItems().begin(), ctx_.partialItems().end());
    plan_.Partial = fmt::format("SELECT {} FROM {}{}{}", fmt::join(partial, ", "), from_, whereFrag_, groupBy);
    // The cap applies only where the query has neither ORDER BY nor LIMIT, so the merge never
    // receives two LIMIT clauses.
    if (const std::int64_t ceiling = groupsCap();
        ceiling > 0 && !plan_.MergeKeyCols.empty() && !Has("order by") && !Has("limit")) {
      cap = ceiling;
      plan_.Partial += fmt::format(" LIMIT {}", cap);
      plan_.GroupsCap = cap;
    }
  } else {
    plan_.Mode = distinct_ ? "distinct" : "projection";
    partial.insert(partial.end(), hiddenItems_.begin(), hiddenItems_.end());
    // groupBy is not empty for a plain projection either, as all its items are key columns.
    // Testing GroupKeys keeps such a query from grouping by every column and losing duplicate
    // rows.
    plan_.Partial = fmt::format("SELECT {}{} FROM {}{}{}", distinct_ ? "DISTINCT " : "", fmt::join(partial, ", "),
                                from_, whereFrag_, plan_.GroupKeys.empty() ? "" : groupBy);
    if (LimitPushable()) {
      // The sort has to accompany the LIMIT, or each node would keep arbitrary rows instead of its
      // first ones.
      if (!partialOrder_.empty()) plan_.Partial += fmt::format(" ORDER BY {}", fmt::join(partialOrder_, ", "));
      plan_.Partial += " LIMIT " + Clause("limit");
      plan_.Limited = true;
    }
  }
  // Done after the partial is written and before the merge, whose GROUP BY depends on this list
  // being non-empty.
  if (!aggregates && plan_.GroupKeys.empty()) plan_.MergeKeyCols.clear();

  // DISTINCT is repeated because two nodes can each send the same row.
  plan_.Merge = fmt::format("SELECT {}{} FROM partials", plan_.Mode == "distinct" ? "DISTINCT " : "",
                            fmt::join(mergeItems_, ", "));
  if (!plan_.MergeKeyCols.empty()) plan_.Merge += groupBy;
  if (Has("having")) plan_.Merge += " HAVING " + having_;
  if (!mergeOrder_.empty()) plan_.Merge += fmt::format(" ORDER BY {}", fmt::join(mergeOrder_, ", "));
  if (cap > 0) plan_.Merge += fmt::format(" LIMIT {}", cap);
  if (Has("limit")) plan_.Merge += " LIMIT " + Clause("limit");
  return plan_;
}

// Copies text token by token. Quoted tokens pass unchanged, which protects literals as well as
// columns such as "a0" that the aggregate rewrite has just put in.
std::string Planner::Translate(std::string_view text) const {
  std::string out;
  std::size_t done = 0;
  re2::StringPiece m;
  while (done < text.size() && P().token.Match(text, done, text.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
    const std::string_view token(m.data(), m.size());
    out.append(text.substr(done, at - done));
    const auto key = token.front() == '"' || token.front() == '\'' ? keyMap_.end() : keyMap_.find(detail::norm(token));
    out.append(key != keyMap_.end() ? std::string_view(key->second) : token);
    done = at + m.size();
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

// Assemble applies the cap only when this is above 0.
std::int64_t groupsCap() { return base::EnvPositiveInt("LIRSO_NUM_GROUPS_LIMIT", 0, base::Spaces::kTrimmed); }

base::Result<Plan> PlanQuery(std::string_view sql, const std::vector<TableInfo>& tables) {
  // Comments go first, because all later checks search the raw text and would react to words
  // inside them.
  std::string stmt(base::TrimSpace(withoutComments(sql)));
  // The closing semicolon is dropped so that the next check does not take it for a separator.
  stmt = std::string(base::TrimSpace(base::TrimRight(stmt, ";")));
  if (stmt.find(';') != std::string::npos) return base::Errorf("multiple statements");
  const RE2 select(R"((?i)^select\s)");
  if (!RE2::PartialMatch(stmt, select)) return base::Errorf("only SELECT queries scatter");
  if (RE2::PartialMatch(stmt, P().over)) return base::Errorf("window functions do not decompose");
  if (RE2::PartialMatch(stmt, P().setOps)) return base::Errorf("UNION/INTERSECT/EXCEPT do not scatter");
  // The clauses are offsets into stmt, so its text must not change from here on.
  std::vector<clausePos> clauses = findClauses(stmt);
  if (clauses.empty() || clauses.front().kw != "from") return base::Errorf("no FROM clause");
  auto nested = detail::planNestedAggregate(stmt, clauses, tables);
  if (!nested) return std::unexpected(nested.error());
  if (nested->handled) return std::move(nested->plan);
  return Planner(std::move(stmt), std::move(clauses)).Run(tables);
}

}  // namespace kestrune::lake
