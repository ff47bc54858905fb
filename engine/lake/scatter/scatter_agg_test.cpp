/*
 * Checks the aggregate decomposition on three levels: findAggCalls and varianceKind alone, then
 * aggCtx::rewrite with the partial columns it leaves behind. Expected SQL is compared as exact
 * text, so a change to spacing, parentheses or column numbering shows up here. Within a test,
 * successive rewrites share one context on purpose, because reuse and numbering of columns depend
 * on earlier calls.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/lake/scatter/scatter_internal.h"

namespace kestrune::lake::detail {
namespace {

// Flattens each call into one string. The last part is cut from the input by start and end, so
// wrong offsets fail even when function and argument are right.
std::vector<std::string> Spans(const std::string& text) {
  std::vector<std::string> out;
  for (const aggCall& c : findAggCalls(text)) {
    out.push_back(c.fn + "|" + c.arg + "|" + c.filter + "|" + text.substr(c.start, c.end - c.start));
  }
  return out;
}

TEST(AggregateCalls, Finding) {
  // The cases cover names that merely end in an aggregate's name, quoted text, parentheses inside
  // literals, the word filter without a clause, and an unclosed call, which drops only itself.
  struct Case {
    std::string text;
    std::vector<std::string> want;  // fn|arg|filter|span
  } cases[] = {
      {"COUNT(*)", {"count|*||COUNT(*)"}},
      {"sum ( x ) + Avg(y)", {"sum|x||sum ( x )", "avg|y||Avg(y)"}},
      {"my_sum(x) + xcount(y) + t2sum(z)", {}},
      {"'sum(x)' || \"max(y)\"", {}},
      {"count(x) FILTER (WHERE y > 0) + 1",
       {"count|x|FILTER (WHERE y > 0)|count(x) FILTER (WHERE y > 0)"}},
      {"count(x)\n filter\t(where f(y) = ')')", {"count|x|filter\t(where f(y) = ')')|count(x)\n filter\t(where f(y) = ')')"}},
      {"count(x) filtered", {"count|x||count(x)"}},
      {"count(x) filter", {"count|x||count(x)"}},
      {"sum(count(x))", {"sum|count(x)||sum(count(x))"}},
      {"max(f(')', a)) - min(b)", {"max|f(')', a)||max(f(')', a))", "min|b||min(b)"}},
      {"stddev_pop(a) + var_samp(b)", {"stddev_pop|a||stddev_pop(a)", "var_samp|b||var_samp(b)"}},
      {"sum(a) + sum(b", {"sum|a||sum(a)"}},
      {"minute(ts)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Spans(c.text), c.want) << c.text;
}

TEST(AggregateCalls, VarianceKinds) {
  // The upper-case entry shows that case does not matter; avg stands for functions that are no
  // variance at all.
  struct Case {
    const char* fn;
    bool sample, root, isVariance;
  } cases[] = {
      {"stddev", true, true, true},      {"stddev_samp", true, true, true}, {"STDDEV_POP", false, true, true},
      {"var_samp", true, false, true},   {"variance", true, false, true},   {"var_pop", false, false, true},
      {"avg", false, false, false},
  };
  for (const Case& c : cases) {
    const varianceFlags k = varianceKind(c.fn);
    EXPECT_EQ(k.sample, c.sample) << c.fn;
    EXPECT_EQ(k.root, c.root) << c.fn;
    EXPECT_EQ(k.isVariance, c.isVariance) << c.fn;
  }
}

TEST(AggregateContext, RegistersEachCallOnce) {
  aggCtx ctx;
  // Two equal calls in one text must share "a0".
  auto r = ctx.rewrite("sum(x) + sum(x)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, R"(sum("a0") + sum("a0"))");
  EXPECT_TRUE(r->hadAgg);
  // Differs from the first call only in case and blanks, so it must find the existing entry and
  // add no column.
  r = ctx.rewrite("Sum( x ) * 2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, R"(sum("a0") * 2)");
  // Numbering goes on from 1. avg uses one number for its two columns, and the three counts differ
  // in their filters, so each gets its own number, 2 to 4.
  r = ctx.rewrite("avg(y) + count(*) + count(*) FILTER (WHERE y > 0) + count(*) FILTER (WHERE y > 1)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out,
            R"((sum("a1_s")/sum("a1_c")) + CAST(sum("a2") AS BIGINT) + CAST(sum("a3") AS BIGINT) + )"
            R"(CAST(sum("a4") AS BIGINT))");
  // The list is cumulative over all rewrites so far, in order of registration, with sum(x) present
  // once.
  EXPECT_EQ(ctx.partialItems(), (std::vector<std::string>{
                                    R"(sum(x) AS "a0")", R"(sum(y) AS "a1_s")", R"(count(y) AS "a1_c")",
                                    R"(count(*) AS "a2")", R"(count(*) FILTER (WHERE y > 0) AS "a3")",
                                    R"(count(*) FILTER (WHERE y > 1) AS "a4")"}));
  EXPECT_TRUE(ctx.sawPlain());
  EXPECT_TRUE(ctx.countdCols().empty());

  // A call inside a literal is plain text: nothing is replaced and hadAgg stays false.
  r = ctx.rewrite("region || 'sum(x)'");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "region || 'sum(x)'");
  EXPECT_FALSE(r->hadAgg);
}

TEST(AggregateContext, CountDistinctColumns) {
  aggCtx ctx;
  // The second call spells the column differently but normalises to the same key, so it reuses
  // "d0", and the stored column keeps the first spelling.
  auto r = ctx.rewrite("count(DISTINCT a) + count(distinct  A ) + count(DISTINCT b)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, R"(count(DISTINCT "d0") + count(DISTINCT "d0") + count(DISTINCT "d1"))");
  ASSERT_EQ(ctx.countdCols().size(), 2u);
  EXPECT_EQ(ctx.countdCols()[0].col, "a");
  EXPECT_EQ(ctx.countdCols()[0].alias, "d0");
  EXPECT_EQ(ctx.countdCols()[1].col, "b");
  EXPECT_EQ(ctx.countdCols()[1].alias, "d1");
  // DISTINCT counts leave the plain side untouched; the planner relies on this to detect a mix of
  // both kinds.
  EXPECT_FALSE(ctx.sawPlain());
  EXPECT_TRUE(ctx.partialItems().empty());
}

TEST(AggregateContext, Refusals) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"count(DISTINCT a) FILTER (WHERE b)", "COUNT(DISTINCT … ) FILTER does not decompose — use --merge"},
      {"avg(DISTINCT a)", "AVG(DISTINCT …) does not decompose"},
      {"sum(count(x))", "nested aggregate in sum(count(x))"},
      {"max(1 + MIN (y))", "nested aggregate in max(1 + MIN (y))"},
  };
  for (const Case& c : cases) {
    // A new context for each case, so that no result depends on calls another case registered.
    aggCtx ctx;
    auto r = ctx.rewrite(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(AggregateContext, VarianceColumnsAndMerges) {
  aggCtx ctx;
  // The filter must appear on each of the three partial columns and nowhere in the merge
  // expression.
  auto r = ctx.rewrite("var_pop(x) FILTER (WHERE x > 0)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, R"(((sum("a0_q")) - (sum("a0_s"))*(sum("a0_s"))/(sum("a0_c")))/(sum("a0_c")))");
  EXPECT_EQ(ctx.partialItems(), (std::vector<std::string>{
                                    R"(count(x) FILTER (WHERE x > 0) AS "a0_c")",
                                    R"(sum(x) FILTER (WHERE x > 0) AS "a0_s")",
                                    R"(sum((x)::DOUBLE*(x)::DOUBLE) FILTER (WHERE x > 0) AS "a0_q")"}));
  // The same column x without the filter is a different call and takes number 1.
  r = ctx.rewrite("stddev(x)");
  ASSERT_TRUE(r.has_value());
  const std::string sample =
      R"(CASE WHEN (sum("a1_c")) > 1 THEN ((sum("a1_q")) - (sum("a1_s"))*(sum("a1_s"))/(sum("a1_c")))/((sum("a1_c"))-1) END)";
  // The sample variance appears twice because the CASE first tests it against 0 and then returns
  // it to sqrt.
  EXPECT_EQ(r->out, "sqrt(CASE WHEN " + sample + " < 0 THEN 0 ELSE " + sample + " END)");
}

}  // namespace
}  // namespace kestrune::lake::detail
