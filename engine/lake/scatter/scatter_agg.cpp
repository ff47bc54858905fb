// Aggregate decomposition: each call becomes partial columns that every
// executor computes over its share and one merge expression that combines them.

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/utf8.h"
#include "engine/lake/tables/prune_internal.h"
#include "engine/lake/scatter/scatter_internal.h"

namespace kestrune::lake::detail {

namespace {

// Matches up to and including the opening parenthesis, which is how findAggCalls locates it. The
// names here and in CallAnywhere have to stay the same set, or a nested call would slip past the
// check in registerCall.
const RE2& CallAt() {
  static const RE2 re(R"((?i)^(count|sum|avg|min|max|stddev|stddev_pop|stddev_samp|var_pop|var_samp|variance)\s*\()");
  return re;
}

const RE2& CallAnywhere() {
  static const RE2 re(R"((?i)\b(count|sum|avg|min|max|stddev|stddev_pop|stddev_samp|var_pop|var_samp|variance)\s*\()");
  return re;
}

const RE2& DistinctArg() {
  static const RE2 re(R"((?is)^distinct\s+(.+)$)");
  return re;
}

// The offset of the ")" that closes the "(" at open, quotes respected; npos
// when the text ends first.
std::size_t ClosingParen(std::string_view text, std::size_t open) {
  // The scan starts on the opening parenthesis itself, so the first ")" that brings it back to the
  // top level is the partner.
  TopLevel scan;
  for (std::size_t i = open; i < text.size(); ++i) {
    scan.Feed(text[i]);
    if (text[i] == ')' && scan.AtTop()) return i;
  }
  return std::string_view::npos;
}

std::size_t SkipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

// The merge expression of a variance kind over the partial columns of n.
std::string VarianceMerge(varianceFlags kind, int n) {
  const std::string c = fmt::format(R"(sum("a{}_c"))", n);
  const std::string s = fmt::format(R"(sum("a{}_s"))", n);
  const std::string q = fmt::format(R"(sum("a{}_q"))", n);
  // Count, sum and sum of squares can be added across nodes; variances cannot. For 1, 2, 3 they
  // are 3, 6 and 14: the population form gives (14 - 36/3)/3 = 2/3, the sample form (14 - 12)/2 =
  // 1. With fewer than two values the sample CASE yields NULL.
  std::string merge = kind.sample
                          ? fmt::format("CASE WHEN ({0}) > 1 THEN (({1}) - ({2})*({2})/({0}))/(({0})-1) END", c, q, s)
                          : fmt::format("(({1}) - ({2})*({2})/({0}))/({0})", c, q, s);
  // Rounding can leave the variance of equal values a hair below 0, where
  // DuckDB's sqrt fails the query; the CASE keeps a NULL variance NULL.
  return kind.root ? fmt::format("sqrt(CASE WHEN {0} < 0 THEN 0 ELSE {0} END)", merge) : merge;
}

}  // namespace

// Returns the clause as written and the offset behind it. Without a complete clause it gives from
// back unchanged, so the call ends at its own parenthesis. "filtered" fails because a "(" must
// follow the word.
filterClause scanFilterClause(std::string_view text, std::size_t from) {
  const std::size_t word = SkipBlanks(text, from);
  if (word + 6 > text.size() || !base::EqualFoldASCII(text.substr(word, 6), "filter")) return {"", from};
  const std::size_t open = SkipBlanks(text, word + 6);
  if (open >= text.size() || text[open] != '(') return {"", from};
  const std::size_t close = ClosingParen(text, open);
  if (close == std::string_view::npos) return {"", from};
  return {std::string(text.substr(word, close + 1 - word)), close + 1};
}

// Lists the outermost aggregate calls in text order, with spans that do not overlap, as rewrite
// needs for splicing. Quoted text is skipped whole. An unclosed quote or parenthesis ends the scan
// but keeps the calls already found.
std::vector<aggCall> findAggCalls(std::string_view text) {
  std::vector<aggCall> calls;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const std::size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    re2::StringPiece m[2];
    const std::string_view rest = text.substr(i);
    const bool named = CallAt().Match(rest, 0, rest.size(), RE2::ANCHOR_START, m, 2);
    // A word character or a quote just before means the match is the tail of a longer name, as in
    // "my_sum(x)".
    if (!named || (i > 0 && (IsWordChar(text[i - 1]) || text[i - 1] == '\'' || text[i - 1] == '"'))) {
      ++i;
      continue;
    }
    const std::size_t open = i + m[0].size() - 1;
    const std::size_t close = ClosingParen(text, open);
    if (close == std::string_view::npos) break;
    filterClause filter = scanFilterClause(text, close + 1);
    calls.push_back(aggCall{.fn = base::ToLowerASCII(std::string_view(m[1].data(), m[1].size())),
                            .arg = std::string(base::TrimSpace(text.substr(open + 1, close - open - 1))),
                            .filter = std::move(filter.clause),
                            .start = i,
                            .end = filter.end});
    // Continues behind the whole call, so an aggregate inside the argument is not listed;
    // registerCall finds it in the argument and refuses it.
    i = filter.end;
  }
  return calls;
}

// The flags are sample, root and isVariance, in that order. Any other function leaves isVariance
// false, which sends registerCall on to its other cases.
varianceFlags varianceKind(std::string_view fn) {
  const std::string name = base::ToLowerASCII(fn);
  if (name == "stddev" || name == "stddev_samp") return {true, true, true};
  if (name == "stddev_pop") return {false, true, true};
  if (name == "var_samp" || name == "variance") return {true, false, true};
  if (name == "var_pop") return {false, false, true};
  return {};
}

// Returns the merge expression for one call and, the first time it is seen, records the partial
// columns behind it. DISTINCT calls return before sawPlain_ is set, which lets Planner tell the
// two kinds apart.
base::Result<std::string> aggCtx::registerCall(std::string_view fn, std::string_view arg, std::string_view filter) {
  if (std::string distinct; RE2::FullMatch(arg, DistinctArg(), &distinct)) {
    if (fn != "count") return base::Errorf("{}(DISTINCT …) does not decompose", base::ToUpperASCII(fn));
    if (!filter.empty()) return base::Errorf("COUNT(DISTINCT … ) FILTER does not decompose — use --merge");
    const std::string col(base::TrimSpace(distinct));
    // The prefix keeps these entries apart from plain calls in the shared map.
    const std::string key = norm("countd:" + col);
    if (auto seen = mergeOf_.find(key); seen != mergeOf_.end()) return seen->second;
    countdCol added{.col = col, .alias = fmt::format("d{}", countdCols_.size())};
    std::string merge = fmt::format(R"(count(DISTINCT "{}"))", added.alias);
    countdCols_.push_back(std::move(added));
    return mergeOf_[key] = std::move(merge);
  }
  if (RE2::PartialMatch(arg, CallAnywhere())) return base::Errorf("nested aggregate in {}({})", fn, arg);
  sawPlain_ = true;
  // The filter is part of the key: count(*) with and without FILTER need separate columns.
  const std::string key = norm(fmt::format("{}({}){}", fn, arg, filter));
  if (auto seen = mergeOf_.find(key); seen != mergeOf_.end()) return seen->second;
  const int n = nextAgg_++;
  const std::string f = filter.empty() ? std::string() : fmt::format(" {}", filter);
  std::string merge;
  if (const varianceFlags kind = varianceKind(fn); kind.isVariance) {
    // Counts the argument rather than rows, so NULLs are left out here just as sum leaves them
    // out. The filter has to be on all three columns for the same reason.
    partialItems_.push_back(fmt::format(R"(count({}){} AS "a{}_c")", arg, f, n));
    partialItems_.push_back(fmt::format(R"(sum({}){} AS "a{}_s")", arg, f, n));
    // Squaring as DOUBLE keeps large integer arguments from overflowing their own type.
    partialItems_.push_back(fmt::format(R"(sum(({0})::DOUBLE*({0})::DOUBLE){1} AS "a{2}_q")", arg, f, n));
    merge = VarianceMerge(kind, n);
  } else if (fn == "avg") {
    // Sum and count travel separately, because averaging averages would weigh nodes equally. Sums
    // 10 and 20 over 1 and 4 rows give 30/5 = 6, not (10 + 5)/2 = 7.5.
    partialItems_.push_back(fmt::format(R"(sum({}){} AS "a{}_s")", arg, f, n));
    partialItems_.push_back(fmt::format(R"(count({}){} AS "a{}_c")", arg, f, n));
    merge = fmt::format(R"((sum("a{0}_s")/sum("a{0}_c")))", n);
  } else {
    // count, sum, min, max: the same function over the partial column, counts
    // summed back to a whole number.
    const std::string_view outer = fn == "count" ? "sum" : fn;
    partialItems_.push_back(fmt::format(R"({}({}){} AS "a{}")", fn, arg, f, n));
    merge = fmt::format(R"({}("a{}"))", outer, n);
    // DuckDB's sum over BIGINT returns a wider type; the cast restores the type count has.
    if (fn == "count") merge = fmt::format("CAST({} AS BIGINT)", merge);
  }
  return mergeOf_[key] = std::move(merge);
}

// Replaces each call's span, FILTER included, by its merge expression and copies the text between.
// On an error, calls registered earlier in the same text stay in the context, so a caller that
// goes on after a failure works on a copy, as Planner::OrderBy does.
base::Result<rewritten> aggCtx::rewrite(std::string_view text) {
  const std::vector<aggCall> calls = findAggCalls(text);
  if (calls.empty()) return rewritten{std::string(text), false};
  rewritten r{.out = {}, .hadAgg = true};
  std::size_t done = 0;
  for (const aggCall& call : calls) {
    auto merge = registerCall(call.fn, call.arg, call.filter);
    if (!merge) return std::unexpected(merge.error());
    r.out.append(text.substr(done, call.start - done));
    r.out += *merge;
    done = call.end;
  }
  r.out.append(text.substr(done));
  return r;
}

}  // namespace kestrune::lake::detail
