/*
 * Checks the query planner against one list of statements in two ways. First each statement must
 * give exactly the plan written down for it, text for text. Then the same plans run on DuckDB: the
 * partial over each member of the scattered table, the results through Parquet into a table called
 * partials, the merge over that, and the answer against the original statement over all members.
 * The second way catches an expected plan that was itself written down wrongly. Smaller tests
 * cover refused statements and the text helpers the planner relies on.
 */
#include "engine/lake/scatter/scatter.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/testing/same_rows.h"
#include "engine/lake/testing/sql_fixture.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {

// Lets GoogleTest print a plan when a comparison fails. It is found by argument-dependent lookup,
// so it has to stay in the namespace of Plan, outside the unnamed one below.
void PrintTo(const Plan& p, std::ostream* os) {
  *os << fmt::format(
      "\n  ScatterView {}\n  BroadcastViews {}\n  Partial {}\n  Merge {}\n  Mode {}\n  Where {}\n  Limited {}\n"
      "  GroupKeys {}\n  MergeKeyCols {}\n  GroupsCap {}\n  DistinctCols {}\n",
      p.ScatterView, p.BroadcastViews, p.Partial, p.Merge, p.Mode, p.Where, p.Limited, p.GroupKeys, p.MergeKeyCols,
      p.GroupsCap, p.DistinctCols);
}

namespace {

using nlohmann::ordered_json;
using testing::ExpectSameRows;

TableInfo InfoOf(std::string view, std::int64_t bytes) {
  TableInfo t;
  t.View = std::move(view);
  t.Bytes = bytes;
  return t;
}

// The sizes are set by hand and have no link to the files the DuckDB tests write. They steer
// joins: sales is the largest and gets scattered, while customers and tiers tie at 100 so that the
// first one named is taken. The order of the list is also the order of the "known:" names in a
// refusal.
const std::vector<TableInfo>& Tables() {
  static const std::vector<TableInfo> tables = {InfoOf("sales", 3000), InfoOf("customers", 100), InfoOf("tiers", 100),
                                                InfoOf("visits", 500)};
  return tables;
}

// How the DuckDB run compares the distributed answer with the statement's own.
enum class Check {
  kRows,      // the same multiset of rows
  kOrdered,   // the same rows in the same order
  kBothFail,  // DuckDB refuses the statement, and the plan fails too
};

// One statement with its expected plan. The cap is applied in both the text test and the DuckDB
// run, as it changes the plan; null means the variable is unset. check and tolerance matter to the
// DuckDB run alone.
struct Golden {
  std::string name;
  std::string sql;
  Plan want;
  Check check = Check::kRows;
  const char* cap = nullptr;        // LIRSO_NUM_GROUPS_LIMIT
  double tolerance = 1e-9;          // relative, for fractional numbers
};

// Shared by the cases whose partial needs nothing but the region and a row count, however
// different their merges are.
const std::string kSalesK0 = R"(SELECT region AS "k0", count(*) AS "a0" FROM sales GROUP BY "k0")";

// The merge expressions of the variance kinds over the columns of aggregate n.
std::string Sample(int n) {
  // Count, sum and sum of squares can be added up over members, a variance cannot. Values 1, 2 and
  // 3 give c = 3, s = 6 and q = 14, so (14 - 36 / 3) / 2 = 1, however they were spread: {1} and
  // {2, 3} send 1 + 2, 1 + 5 and 1 + 13. With fewer than two values the CASE has no ELSE and gives
  // NULL.
  return fmt::format(
      R"(CASE WHEN (sum("a{0}_c")) > 1 THEN ((sum("a{0}_q")) - (sum("a{0}_s"))*(sum("a{0}_s"))/(sum("a{0}_c")))/((sum("a{0}_c"))-1) END)",
      n);
}
std::string Population(int n) {
  // The same numbers divided by the count itself: (14 - 12) / 3 = 0.67. A single value needs no
  // special case, as it gives a proper 0.
  return fmt::format(R"(((sum("a{0}_q")) - (sum("a{0}_s"))*(sum("a{0}_s"))/(sum("a{0}_c")))/(sum("a{0}_c")))", n);
}
// Rounding can leave a variance of equal values just below zero, where DuckDB's sqrt raises an
// error, so such a value is taken as 0. A NULL passes through the ELSE and stays NULL.
std::string Root(const std::string& v) { return fmt::format("sqrt(CASE WHEN {0} < 0 THEN 0 ELSE {0} END)", v); }
std::string Moments(int n, const char* arg) {
  // The three columns a partial must carry for one variance aggregate. Both factors are cast to
  // DOUBLE before they are multiplied, so squares of large integers are not computed in an integer
  // type.
  return fmt::format(R"(count({1}) AS "a{0}_c", sum({1}) AS "a{0}_s", sum(({1})::DOUBLE*({1})::DOUBLE) AS "a{0}_q")", n,
                     arg);
}

// Column names in the partials follow the role of the value: k for a selected item, g for a GROUP
// BY item that is not selected, a for an aggregate, d for the argument of count(DISTINCT), o for
// an ORDER BY value that is not selected. Each is numbered from 0. An average needs two columns,
// _s and _c, because averages cannot be averaged: members {1, 1, 1} and {5} have means 1 and 5,
// while the true mean is 8 / 4 = 2.
const std::vector<Golden>& GoldenPlans() {
  // HAVING is left to the merge, since a member sees only part of each group. ORDER BY with LIMIT
  // is pushed into the partial only for plain rows without an OFFSET: the first 3 rows of each
  // member contain the first 3 of all, but rows 7 to 9 may lie deeper in one member. Raw strings
  // use the delimiter ~ where the SQL has a parenthesis followed by a double quote, which would
  // otherwise end the literal.
  static const std::vector<Golden> cases = {
      {"worked aggregate",
       "SELECT region, count(*) AS n, avg(price) FROM sales WHERE year = 2024 GROUP BY region HAVING count(*) > 10 "
       "ORDER BY n DESC LIMIT 5",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT region AS "k0", count(*) AS "a0", sum(price) AS "a1_s", count(price) AS "a1_c" FROM )"
                   R"(sales WHERE year = 2024 GROUP BY "k0")",
        .Merge = R"(SELECT "k0" AS "region", CAST(sum("a0") AS BIGINT) AS "n", (sum("a1_s")/sum("a1_c")) AS )"
                 R"~("avg(price)" FROM partials GROUP BY "k0" HAVING CAST(sum("a0") AS BIGINT) > 10 ORDER BY "n" )~"
                 R"(DESC LIMIT 5)",
        .Mode = "aggregate",
        .Where = "year = 2024",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"}},
       Check::kRows},  // the five counts tie
      {"worked count-distinct",
       "SELECT region, count(DISTINCT user_id) AS users FROM visits GROUP BY region",
       Plan{.ScatterView = "visits",
        .Partial = R"(SELECT DISTINCT region AS "k0", user_id AS "d0" FROM visits)",
        .Merge = R"(SELECT "k0" AS "region", count(DISTINCT "d0") AS "users" FROM partials GROUP BY "k0")",
        .Mode = "count-distinct",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"},
        .DistinctCols = {"user_id"}}},
      {"count(DISTINCT …) without keys",
       "SELECT count(DISTINCT user_id) FROM visits WHERE region IS NOT NULL",
       Plan{.ScatterView = "visits",
            .Partial = R"(SELECT DISTINCT user_id AS "d0" FROM visits WHERE region IS NOT NULL)",
            .Merge = R"~(SELECT count(DISTINCT "d0") AS "count(DISTINCT user_id)" FROM partials)~",
            .Mode = "count-distinct",
            .Where = "region IS NOT NULL",
            .DistinctCols = {"user_id"}}},
      {"passthrough",
       "SELECT * FROM sales WHERE qty > 5;;",
       Plan{.ScatterView = "sales",
        .Partial = "SELECT * FROM sales WHERE qty > 5",
        .Mode = "passthrough",
        .Where = "qty > 5"}},
      {"passthrough with a pushed LIMIT",
       "SELECT * FROM sales ORDER BY id LIMIT 3",
       Plan{.ScatterView = "sales",
        .Partial = "SELECT * FROM sales ORDER BY id LIMIT 3",
        .Merge = "SELECT * FROM partials ORDER BY id LIMIT 3",
        .Mode = "passthrough",
        .Limited = true},
       Check::kOrdered},
      {"passthrough with an OFFSET",
       "SELECT * FROM sales ORDER BY id LIMIT 3 OFFSET 6",
       Plan{.ScatterView = "sales",
        .Partial = "SELECT * FROM sales",
        .Merge = "SELECT * FROM partials ORDER BY id LIMIT 3 OFFSET 6",
        .Mode = "passthrough"},
       Check::kOrdered},
      {"passthrough with LIMIT offset, count",
       "SELECT * FROM sales LIMIT 6, 3",
       Plan{.ScatterView = "sales",
        .Partial = "SELECT * FROM sales",
        .Merge = "SELECT * FROM partials LIMIT 6, 3",
        .Mode = "passthrough"},
       Check::kBothFail},
      {"passthrough DISTINCT",
       "SELECT DISTINCT * FROM customers",
       Plan{.ScatterView = "customers",
        .Partial = "SELECT DISTINCT * FROM customers",
        .Merge = "SELECT DISTINCT * FROM partials",
        .Mode = "passthrough"}},
      {"count(*) alone",
       "SELECT count(*) FROM sales",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT count(*) AS "a0" FROM sales)",
        .Merge = R"~(SELECT CAST(sum("a0") AS BIGINT) AS "count(*)" FROM partials)~",
        .Mode = "aggregate"}},
      {"GROUP BY ordinals",
       "SELECT region, product, sum(qty) FROM sales GROUP BY 1, 2",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT region AS "k0", product AS "k1", sum(qty) AS "a0" FROM sales GROUP BY "k0", "k1")",
        .Merge = R"~(SELECT "k0" AS "region", "k1" AS "product", sum("a0") AS "sum(qty)" FROM partials GROUP BY )~"
                 R"("k0", "k1")",
        .Mode = "aggregate",
        .GroupKeys = {"region", "product"},
        .MergeKeyCols = {R"("k0")", R"("k1")"}}},
      {"a GROUP BY item that is not selected",
       "SELECT sum(qty) AS total FROM sales GROUP BY region",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT region AS "g0", sum(qty) AS "a0" FROM sales GROUP BY "g0")",
        .Merge = R"(SELECT sum("a0") AS "total" FROM partials GROUP BY "g0")",
        .Mode = "aggregate",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("g0")"}}},
      {"an ORDER BY value that is not selected",
       "SELECT id, price FROM sales WHERE qty IS NULL ORDER BY day DESC, id",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT id AS "k0", price AS "k1", day AS "o0" FROM sales WHERE qty IS NULL)",
        .Merge = R"(SELECT "k0" AS "id", "k1" AS "price" FROM partials ORDER BY "o0" DESC, "id")",
        .Mode = "projection",
        .Where = "qty IS NULL"},
       Check::kOrdered},
      {"the groups ceiling",
       "SELECT product, count(*) FROM sales GROUP BY product",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT product AS "k0", count(*) AS "a0" FROM sales GROUP BY "k0" LIMIT 1000)",
        .Merge = R"~(SELECT "k0" AS "product", CAST(sum("a0") AS BIGINT) AS "count(*)" FROM partials GROUP BY "k0" )~"
                 R"(LIMIT 1000)",
        .Mode = "aggregate",
        .GroupKeys = {"product"},
        .MergeKeyCols = {R"("k0")"},
        .GroupsCap = 1000},
       Check::kRows,
       " 1000 "},
      {"no groups ceiling with ORDER BY",
       "SELECT product, count(*) FROM sales GROUP BY product ORDER BY product",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT product AS "k0", count(*) AS "a0" FROM sales GROUP BY "k0")",
        .Merge = R"~(SELECT "k0" AS "product", CAST(sum("a0") AS BIGINT) AS "count(*)" FROM partials GROUP BY "k0" )~"
                 R"(ORDER BY "product")",
        .Mode = "aggregate",
        .GroupKeys = {"product"},
        .MergeKeyCols = {R"("k0")"}},
       Check::kOrdered,
       "1000"},
      {"DISTINCT",
       "SELECT DISTINCT region FROM sales",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT DISTINCT region AS "k0" FROM sales)",
        .Merge = R"(SELECT DISTINCT "k0" AS "region" FROM partials)",
        .Mode = "distinct"}},
      {"a nested aggregate",
       "SELECT region, n FROM (SELECT region, count(*) AS n FROM sales GROUP BY region) s WHERE n > 20 "
       "ORDER BY region",
       Plan{.ScatterView = "sales",
        .Partial = kSalesK0,
        .Merge = R"(SELECT region, n FROM (SELECT "k0" AS "region", CAST(sum("a0") AS BIGINT) AS "n" FROM )"
                 R"(partials GROUP BY "k0") s WHERE n > 20 ORDER BY region)",
        .Mode = "nested-aggregate"},
       Check::kOrdered},
      {"FILTER clauses",
       "SELECT region, count(*) FILTER (WHERE qty > 5) AS big, count(*) AS all_rows, "
       "sum(price) FILTER (WHERE year = 2024) FROM sales GROUP BY region",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT region AS "k0", count(*) FILTER (WHERE qty > 5) AS "a0", count(*) AS "a1", )"
                   R"(sum(price) FILTER (WHERE year = 2024) AS "a2" FROM sales GROUP BY "k0")",
        .Merge = R"(SELECT "k0" AS "region", CAST(sum("a0") AS BIGINT) AS "big", CAST(sum("a1") AS BIGINT) AS )"
                 R"~("all_rows", sum("a2") AS "sum(price) FILTER (WHERE year = 2024)" FROM partials GROUP BY "k0")~",
        .Mode = "aggregate",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"}}},
      {"every variance kind",
       "SELECT region, stddev(price) AS sd, stddev_samp(qty) AS sds, stddev_pop(price) AS sdp, var_samp(qty) AS vs, "
       "variance(price) AS v, var_pop(qty) AS vp FROM sales GROUP BY region",
       Plan{.ScatterView = "sales",
        .Partial = fmt::format(R"(SELECT region AS "k0", {}, {}, {}, {}, {}, {} FROM sales GROUP BY "k0")",
                               Moments(0, "price"), Moments(1, "qty"), Moments(2, "price"), Moments(3, "qty"),
                               Moments(4, "price"), Moments(5, "qty")),
        .Merge = fmt::format(R"(SELECT "k0" AS "region", {} AS "sd", {} AS "sds", {} AS "sdp", {} AS "vs", {} AS )"
                             R"("v", {} AS "vp" FROM partials GROUP BY "k0")",
                             Root(Sample(0)), Root(Sample(1)), Root(Population(2)), Sample(3), Sample(4),
                             Population(5)),
        .Mode = "aggregate",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"}},
       Check::kRows,
       nullptr,
       1e-6},
      {"calls spaced differently share a column",
       "SELECT region, Sum( qty ) AS a, sum(qty) AS b, SUM(qty)+1 AS c FROM sales GROUP BY region",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT region AS "k0", sum(qty) AS "a0" FROM sales GROUP BY "k0")",
        .Merge = R"(SELECT "k0" AS "region", sum("a0") AS "a", sum("a0") AS "b", sum("a0")+1 AS "c" FROM )"
                 R"(partials GROUP BY "k0")",
        .Mode = "aggregate",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"}}},
      {"a join scatters the larger table",
       "SELECT c.tier, sum(s.price) AS revenue FROM customers c JOIN sales s ON s.cid = c.id GROUP BY c.tier",
       Plan{.ScatterView = "sales",
        .BroadcastViews = {"customers"},
        .Partial = R"(SELECT c.tier AS "k0", sum(s.price) AS "a0" FROM customers c JOIN sales s ON s.cid = c.id )"
                   R"(GROUP BY "k0")",
        .Merge = R"(SELECT "k0" AS "c.tier", sum("a0") AS "revenue" FROM partials GROUP BY "k0")",
        .Mode = "aggregate",
        .GroupKeys = {"c.tier"},
        .MergeKeyCols = {R"("k0")"}}},
      {"a join of equal sizes scatters the first",
       "SELECT t.tier, c.name FROM tiers t LEFT OUTER JOIN customers c ON c.tier = t.tier",
       Plan{.ScatterView = "tiers",
        .BroadcastViews = {"customers"},
        .Partial = R"(SELECT t.tier AS "k0", c.name AS "k1" FROM tiers t LEFT OUTER JOIN customers c ON )"
                   R"(c.tier = t.tier)",
        .Merge = R"(SELECT "k0" AS "t.tier", "k1" AS "c.name" FROM partials)",
        .Mode = "projection"}},
      {"a qualified name flattened",
       "SELECT region, count(*) AS n FROM shop.lake.sales GROUP BY region",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT region AS "k0", count(*) AS "a0" FROM "sales" GROUP BY "k0")",
        .Merge = R"(SELECT "k0" AS "region", CAST(sum("a0") AS BIGINT) AS "n" FROM partials GROUP BY "k0")",
        .Mode = "aggregate",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"}}},
      {"lirso. and main. kept",
       "SELECT s.id FROM lirso.sales s JOIN main.customers c ON c.id = s.cid WHERE c.tier = 'gold'",
       Plan{.ScatterView = "sales",
        .BroadcastViews = {"customers"},
        .Partial = R"(SELECT s.id AS "k0" FROM lirso.sales s JOIN main.customers c ON c.id = s.cid WHERE )"
                   R"(c.tier = 'gold')",
        .Merge = R"(SELECT "k0" AS "s.id" FROM partials)",
        .Mode = "projection",
        .Where = "c.tier = 'gold'"}},
      {"join words inside quotes and parentheses",
       "SELECT count(*) AS n FROM (SELECT * FROM sales WHERE region <> 'cross join') s JOIN customers c "
       "ON c.id = s.cid AND c.name <> 'right join'",
       Plan{.ScatterView = "sales",
        .BroadcastViews = {"customers"},
        .Partial = R"(SELECT count(*) AS "a0" FROM (SELECT * FROM sales WHERE region <> 'cross join') s JOIN )"
                   R"(customers c ON c.id = s.cid AND c.name <> 'right join')",
        .Merge = R"(SELECT CAST(sum("a0") AS BIGINT) AS "n" FROM partials)",
        .Mode = "aggregate"}},
      {"a view named in capitals",
       "SELECT count(*) FROM SALES",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT count(*) AS "a0" FROM SALES)",
        .Merge = R"~(SELECT CAST(sum("a0") AS BIGINT) AS "count(*)" FROM partials)~",
        .Mode = "aggregate"}},
      {"operators before the last word are no alias",
       "SELECT id, price * qty, region || product, price - cost FROM sales WHERE id < 10",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT id AS "k0", price * qty AS "k1", region || product AS "k2", price - cost AS "k3" )"
                   R"(FROM sales WHERE id < 10)",
        .Merge = R"(SELECT "k0" AS "id", "k1" AS "price * qty", "k2" AS "region || product", "k3" AS )"
                 R"("price - cost" FROM partials)",
        .Mode = "projection",
        .Where = "id < 10"}},
      {"bare aliases and keywords",
       "SELECT region r, qty IS NULL, NOT promo, qty > 3 AND promo FROM sales WHERE id < 20",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT region AS "k0", qty IS NULL AS "k1", NOT promo AS "k2", qty > 3 AND promo AS "k3" )"
                   R"(FROM sales WHERE id < 20)",
        .Merge = R"(SELECT "k0" AS "r", "k1" AS "qty IS NULL", "k2" AS "NOT promo", "k3" AS "qty > 3 AND promo" )"
                 R"(FROM partials)",
        .Mode = "projection",
        .Where = "id < 20"}},
      {"comments",
       "SELECT region, /* a from here */ count(*) AS n -- from there\nFROM sales GROUP BY region",
       Plan{.ScatterView = "sales",
        .Partial = kSalesK0,
        .Merge = R"(SELECT "k0" AS "region", CAST(sum("a0") AS BIGINT) AS "n" FROM partials GROUP BY "k0")",
        .Mode = "aggregate",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"}}},
      {"from inside literals",
       "SELECT id, 'from here' AS origin FROM sales WHERE note <> 'from x' ORDER BY id LIMIT 5",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT id AS "k0", 'from here' AS "k1" FROM sales WHERE note <> 'from x' ORDER BY "k0" )"
                   R"(LIMIT 5)",
        .Merge = R"(SELECT "k0" AS "id", "k1" AS "origin" FROM partials ORDER BY "id" LIMIT 5)",
        .Mode = "projection",
        .Where = "note <> 'from x'",
        .Limited = true},
       Check::kOrdered},
      {"an aliased ORDER BY with LIMIT",
       "SELECT id AS ident, price * qty AS amount FROM sales WHERE qty IS NOT NULL ORDER BY amount DESC, ident "
       "LIMIT 4",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT id AS "k0", price * qty AS "k1" FROM sales WHERE qty IS NOT NULL ORDER BY "k1" DESC, )"
                   R"("k0" LIMIT 4)",
        .Merge = R"(SELECT "k0" AS "ident", "k1" AS "amount" FROM partials ORDER BY "amount" DESC, "ident" LIMIT 4)",
        .Mode = "projection",
        .Where = "qty IS NOT NULL",
        .Limited = true},
       Check::kOrdered},
      {"an aggregate only in HAVING",
       "SELECT region FROM sales GROUP BY region HAVING count(*) > 23",
       Plan{.ScatterView = "sales",
        .Partial = kSalesK0,
        .Merge = R"(SELECT "k0" AS "region" FROM partials GROUP BY "k0" HAVING CAST(sum("a0") AS BIGINT) > 23)",
        .Mode = "aggregate",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"}}},
      {"an aggregate only in ORDER BY",
       "SELECT product FROM sales GROUP BY product ORDER BY sum(qty) DESC, product",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT product AS "k0", sum(qty) AS "a0" FROM sales GROUP BY "k0")",
        .Merge = R"(SELECT "k0" AS "product" FROM partials GROUP BY "k0" ORDER BY sum("a0") DESC, "product")",
        .Mode = "aggregate",
        .GroupKeys = {"product"},
        .MergeKeyCols = {R"("k0")"}},
       Check::kOrdered},
      {"HAVING names a key",
       "SELECT region, sum(qty) AS total FROM sales GROUP BY region HAVING region <> 'north' AND sum(qty) > 0",
       Plan{.ScatterView = "sales",
        .Partial = R"(SELECT region AS "k0", sum(qty) AS "a0" FROM sales GROUP BY "k0")",
        .Merge = R"(SELECT "k0" AS "region", sum("a0") AS "total" FROM partials GROUP BY "k0" HAVING "k0" <> )"
                 R"('north' AND sum("a0") > 0)",
        .Mode = "aggregate",
        .GroupKeys = {"region"},
        .MergeKeyCols = {R"("k0")"}}},
  };
  // A case added to this list is run by both tests, so unless it is marked kBothFail its statement
  // must also be valid DuckDB SQL and find rows in the fixture's files.
  return cases;
}

// The whole Plan is compared, so a field that a case leaves out is expected to have its default
// value: a plan that sets Limited or Where unasked fails too.
TEST(PlanQuery, GoldenPlans) {
  for (const Golden& c : GoldenPlans()) {
    // Set anew for each case. Without a cap the variable is removed, so a value from the
    // surrounding environment cannot add a LIMIT to the plans.
    zelt::testkit::ScopedEnv cap("LIRSO_NUM_GROUPS_LIMIT", c.cap ? std::optional<std::string>(c.cap) : std::nullopt);
    auto plan = PlanQuery(c.sql, Tables());
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().Text();
    EXPECT_EQ(*plan, c.want) << c.name;
  }
}

TEST(PlanQuery, Refusals) {
  // Why this is refused: with shares {1, 3} and {5, 7} the averages are 2 and 6, so "price above
  // average" would keep 3 and 7. Over the whole table the average is 4 and the answer is 5 and 7.
  const std::string subquery =
      R"(a subquery over "sales" inside WHERE does not decompose — each node would evaluate it over its own shard )"
      "and filter to a different set of rows. Run it as two statements: resolve the subquery first, then pass its "
      "result in as literals";
  // Ends each "cannot parse FROM" message. The clause quoted before it is cut at 40 characters,
  // which is why one expected text breaks off at "GROUP BY regio".
  const std::string rowWise = " (only a table, or a row-wise subquery over one, scatters)";
  // The partial for count(DISTINCT) is a SELECT DISTINCT, which drops repeated rows; a count or
  // sum beside it would have nothing right left to add up. An aggregate in HAVING counts as a mix
  // as well.
  const std::string mix = "COUNT(DISTINCT …) cannot mix with other aggregates — split the query or use --merge";
  // The full message is compared, so a change of wording has to be made here too. A semicolon
  // inside a literal is refused like a real second statement, while trailing ones are accepted, as
  // the passthrough plan shows. The ordinal 12345678901 does not fit in 32 bits and must give the
  // range error, not wrap round to a valid column.
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"SELECT 'a;b' FROM sales", "multiple statements"},
      {"SELECT 1 FROM sales; SELECT 2 FROM sales", "multiple statements"},
      {"DELETE FROM sales", "only SELECT queries scatter"},
      {"SELECT id, row_number() OVER (ORDER BY id) FROM sales", "window functions do not decompose"},
      {"SELECT id FROM sales UNION SELECT id FROM customers", "UNION/INTERSECT/EXCEPT do not scatter"},
      {"SELECT 1", "no FROM clause"},
      {"SELECT 1 WHERE true", "no FROM clause"},
      {"SELECT region FROM (SELECT region, median(qty) AS m FROM sales GROUP BY region) s",
       "subquery does not decompose: MEDIAN() does not decompose — it would return one row per node"},
      {"SELECT * FROM sales s RIGHT OUTER JOIN customers c ON s.cid = c.id",
       "RIGHT OUTER JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"SELECT * FROM sales cross\n  join customers",
       "CROSS JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"SELECT * FROM sales, customers", R"(cannot parse FROM "sales, customers")" + rowWise},
      {"SELECT * FROM sales JOIN customers USING (id)", R"~(cannot parse join "customers USING (id)"…)~"},
      {"SELECT * FROM (SELECT DISTINCT region FROM sales) s",
       R"(cannot parse FROM "(SELECT DISTINCT region FROM sales) s")" + rowWise},
      {"SELECT count(*) FROM (SELECT region FROM sales GROUP BY region) s",
       R"(cannot parse FROM "(SELECT region FROM sales GROUP BY regio")" + rowWise},
      {"SELECT * FROM nope", R"(unknown table "nope" (known: sales, customers, tiers, visits))"},
      {"SELECT id FROM sales WHERE price > (SELECT avg(price) FROM sales)", subquery},
      {"SELECT id FROM sales WHERE cid IN (SELECT DISTINCT cid FROM SALES)", subquery},
      {"SELECT * FROM sales GROUP BY region", "SELECT * with GROUP BY/HAVING — name the columns"},
      {"SELECT median(price) FROM sales", "MEDIAN() does not decompose — it would return one row per node"},
      {"SELECT region, string_agg(product, ',') FROM sales GROUP BY region",
       "STRING_AGG() does not decompose — it would return one row per node"},
      {"SELECT count(DISTINCT region) FILTER (WHERE qty > 1) FROM sales",
       "COUNT(DISTINCT … ) FILTER does not decompose — use --merge"},
      {"SELECT sum(DISTINCT qty) FROM sales", "SUM(DISTINCT …) does not decompose"},
      {"SELECT sum(count(qty)) FROM sales", "nested aggregate in sum(count(qty))"},
      {"SELECT region, count(*) FROM sales", R"(non-aggregate "region" is not in GROUP BY)"},
      {"SELECT count(DISTINCT region), count(*) FROM sales", mix},
      {"SELECT region, count(DISTINCT product) FROM sales GROUP BY region HAVING sum(qty) > 3", mix},
      {"SELECT count(*) AS n FROM sales HAVING n > 1", "HAVING without aggregates or keys"},
      {"SELECT region, sum(qty) FROM sales GROUP BY 1, 9", "GROUP BY term out of range - should be between 1 and 2"},
      {"SELECT region, sum(qty) FROM sales GROUP BY 0", "GROUP BY term out of range - should be between 1 and 2"},
      {"SELECT region, sum(qty) FROM sales GROUP BY 12345678901",
       "GROUP BY term out of range - should be between 1 and 2"},
      {"SELECT count(*) FROM sales s JOIN sales t ON s.id = t.id",
       "a self-join of \"sales\" does not scatter — each executor would join only its own members; run it without "
       "scatter"},
      {"SELECT region, count(*) FROM sales GROUP BY region ORDER BY product",
       "ORDER BY references something not in the select list — use --merge"},
      {"SELECT DISTINCT region FROM sales ORDER BY id",
       "ORDER BY references something not in the select list — use --merge"},
  };
  for (const Case& c : cases) {
    auto plan = PlanQuery(c.sql, Tables());
    ASSERT_FALSE(plan.has_value()) << c.sql;
    EXPECT_EQ(plan.error().Text(), c.want) << c.sql;
  }
}

// A last word is an alias only if a complete expression ends before it. "a x" gives x, but in "x *
// qty" an operator stands before the word, in "NOT flag" a keyword does, and in "x desc" the last
// word is itself a keyword. After ), ] or a closing quote a bare word is an alias again.
TEST(PlanQuery, SplitAlias) {
  // An empty alias means that none was given. A quoted alias loses its quotes but keeps its
  // capitals and blanks, and the expression is trimmed.
  struct Case {
    const char* item;
    const char* expr;
    const char* alias;
  } cases[] = {
      {"a x", "a", "x"},
      {"a IS NULL", "a IS NULL", ""},
      {"x * qty", "x * qty", ""},
      {"a || b", "a || b", ""},
      {"price - cost", "price - cost", ""},
      {"NOT flag", "NOT flag", ""},
      {"a AND b", "a AND b", ""},
      {"count(*) n", "count(*)", "n"},
      {"arr[1] el", "arr[1]", "el"},
      {"'lit' l", "'lit'", "l"},
      {R"("a b" "c d")", R"("a b")", "c d"},
      {"x desc", "x desc", ""},
      {"x AS y", "x", "y"},
      {R"(x as "Y")", "x", "Y"},
      {R"(x AS "total sales")", "x", "total sales"},
      {"CAST(a AS INT) AS b", "CAST(a AS INT)", "b"},
      {"CAST(a AS INT)", "CAST(a AS INT)", ""},
      {"  a  ", "a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::splitAlias(c.item), std::make_pair(std::string(c.expr), std::string(c.alias))) << c.item;
  }
}

// Refused is a subquery that aggregates or groups the scattered table, since each executor would
// compute it from its own share. The table's name is matched without regard to case but as a whole
// word, so sales_archive is another table, and SELECT inside a literal is no subquery.
TEST(PlanQuery, WhereSubqueries) {
  struct Case {
    const char* where;
    bool refused;
  } cases[] = {
      {"", false},
      {"price > (SELECT avg(price) FROM sales)", true},
      {"cid IN (\n  select cid FROM Sales GROUP BY cid)", true},
      {"id IN (SELECT id FROM sales s WHERE s.qty > 3)", false},             // rows of its own share only
      {"cid IN (SELECT id FROM customers LIMIT 3)", false},                  // over a broadcast table
      {"cid IN (SELECT max(id) FROM sales_archive)", false},                 // another name
      {"price > 3 AND note <> 'SELECT count(x) FROM sales'", false},       // no subquery
  };
  for (const Case& c : cases) {
    // checkWherePushable has a value when the condition may go into the partials, hence the
    // negation.
    EXPECT_EQ(!detail::checkWherePushable(c.where, "sales").has_value(), c.refused) << c.where;
  }
}

// 0 means no ceiling, and that is also what a negative number, a word or an empty value gives.
// Blanks around the number are ignored. A value remembered from the first call would fail the
// second case.
TEST(PlanQuery, GroupsCapReadsTheSettingEachCall) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  } cases[] = {{std::nullopt, 0}, {"1000", 1000}, {" 7\t", 7}, {"0", 0}, {"-3", 0}, {"many", 0}, {"", 0}};
  for (const Case& c : cases) {
    zelt::testkit::ScopedEnv env("LIRSO_NUM_GROUPS_LIMIT", c.value);
    EXPECT_EQ(groupsCap(), c.want) << c.value.value_or("unset");
  }
}

// norm lowers case and drops blanks outside literals only, which is how "Sum( qty )" and
// "sum(qty)" come to share one column in the golden plans. A literal that is never closed is kept
// as written to the end of the text.
TEST(PlanQuery, NormKeepsLiteralsAsWritten) {
  EXPECT_EQ(detail::norm(" Sum( X )\t+ 'A  b' "), "sum(x)+'A  b'");
  EXPECT_EQ(detail::norm("'open  Text"), "'open  Text");
  // unquoted drops double quotes as well, even the one inside the literal, whose capital letter is
  // kept.
  EXPECT_EQ(detail::unquoted(R"("Region" = 'Q"')"), "region='Q'");
}

// The golden plans run on DuckDB: each partial over one member of the scatter
// table (the broadcast tables whole), its result written to Parquet as an
// executor writes it, the merge over all of those, against the statement
// over every member at once.
class PlanOnDuckDB : public testing::SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    for (int f = 0; f < 3; ++f) {
      // Three members of 40 rows, ids 0 to 119. Region follows i % 5: each remainder has 24 rows
      // and remainder 4 has no WHEN, so it is NULL. Id 7 is taken out of east as 'solo', a group
      // that exists in one member only, which leaves east 23; HAVING count(*) > 23 therefore keeps
      // four groups. Prices are multiples of 0.25, which a DOUBLE holds exactly.
      files_["sales"].push_back(WriteParquet(fmt::format(R"(
        SELECT i::INTEGER AS id,
          CASE WHEN i = 7 THEN 'solo' WHEN i % 5 = 0 THEN 'north' WHEN i % 5 = 1 THEN 'south'
               WHEN i % 5 = 2 THEN 'east' WHEN i % 5 = 3 THEN 'O''Brien "west"' END AS region,
          'p' || (i % 7) AS product,
          CASE WHEN i % 11 = 0 THEN NULL ELSE (i % 13)::INTEGER END AS qty,
          (10 + ((i * 37) % 100) / 4.0)::DOUBLE AS price,
          ((10 + ((i * 37) % 100) / 4.0) * 0.6)::DOUBLE AS cost,
          DATE '2024-01-01' + (i % 30)::INTEGER AS day,
          (2023 + i % 2)::INTEGER AS year,
          (i % 6)::INTEGER AS cid,
          CASE WHEN i % 4 = 0 THEN NULL ELSE 'it''s from ' || i END AS note,
          i % 3 = 0 AS promo
        FROM range({}, {}) r(i))",
                                                         f * 40, f * 40 + 40)));
    }
    for (int f = 0; f < 2; ++f) {
      // Ids 0 to 2 and 3 to 5, so each sales.cid, which is i % 6, finds one customer. Every third
      // customer has a NULL tier.
      files_["customers"].push_back(WriteParquet(fmt::format(
          "SELECT i::INTEGER AS id, 'cust ' || i AS name, CASE WHEN i % 3 = 0 THEN 'gold' WHEN i % 3 = 1 THEN "
          "'silver' END AS tier FROM range({}, {}) r(i)",
          f * 3, f * 3 + 3)));
      // The ranges 0 to 59 and 30 to 89 overlap, so both members hold the same visits for i from
      // 30 to 59. User 13 in north, from i = 30, is in both: adding up distinct counts per member
      // would count that user twice.
      files_["visits"].push_back(WriteParquet(fmt::format(
          "SELECT (i % 17)::INTEGER AS user_id, CASE WHEN i % 3 = 0 THEN 'north' WHEN i % 3 = 1 THEN 'south' END "
          "AS region FROM range({}, {}) r(i)",
          f * 30, f * 30 + 60)));
    }
    // No customer has the tier bronze, so the LEFT JOIN that scatters tiers must keep it with a
    // NULL name, once and only from the member that holds it.
    files_["tiers"] = {WriteParquet("SELECT * FROM (VALUES ('gold', 0.1::DOUBLE), ('silver', 0.05)) v(tier, discount)"),
                       WriteParquet("SELECT 'bronze' AS tier, 0.0::DOUBLE AS discount")};
  }

  // A database whose views read the given files of each table, under the
  // plain name and the qualified names the statements use.
  static base::Result<std::unique_ptr<duckexec::DB>> Open(
      const std::map<std::string, std::vector<std::string>>& files) {
    auto db = duckexec::DB::Open({});
    if (!db) return db;
    std::vector<std::string> setup = {"CREATE SCHEMA lirso", "ATTACH ':memory:' AS shop", "CREATE SCHEMA shop.lake"};
    for (const auto& [view, paths] : files) {
      const std::string read = fmt::format("SELECT * FROM read_parquet([{}])", SqlFileList(paths));
      // The original statements use all three forms, and a partial may keep the lirso. prefix, so
      // every database gets all of them. main.customers needs no view of its own, as main is
      // DuckDB's default schema.
      for (const char* schema : {"", "lirso.", "shop.lake."}) {
        setup.push_back(fmt::format("CREATE VIEW {}{} AS {}", schema, view, read));
      }
    }
    if (auto done = (*db)->Exec(setup); !done) return std::unexpected(done.error());
    return db;
  }

  // The database of one executor: the given member of the scatter view, the
  // other tables whole. Opened once per test.
  base::Result<duckexec::DB*> Executor(const std::string& view, std::size_t member) {
    // A reference to the slot in the map, so a database opened below is found again by the next
    // case. If opening fails the slot stays empty and a later call tries again.
    auto& db = executors_[{view, member}];
    if (!db) {
      std::map<std::string, std::vector<std::string>> share = files_;
      // Only the scattered view is cut down to one file; the other tables stay whole, as a
      // broadcast table is on every executor.
      share[view] = {files_.at(view).at(member)};
      auto opened = Open(share);
      if (!opened) return std::unexpected(opened.error());
      db = std::move(*opened);
    }
    return db.get();
  }

  // Opened on first use over the files_ of that moment; a test that swaps files has to do so
  // before this call and before Executor.
  base::Result<duckexec::DB*> Whole() {
    if (!whole_) {
      auto opened = Open(files_);
      if (!opened) return std::unexpected(opened.error());
      whole_ = std::move(*opened);
    }
    return whole_.get();
  }

  static base::Result<ordered_json> Rows(duckexec::DB& db, const std::string& sql) {
    auto out = db.QueryString(sql, true);
    if (!out) return std::unexpected(out.error());
    return ordered_json::parse(*out);
  }

  // The partial over each member of the scatter table, each written to
  // Parquet with its HUGEINT columns as DECIMAL(38,0); the files' paths.
  base::Result<std::vector<std::string>> Partials(const Plan& plan) {
    std::vector<std::string> out;
    for (std::size_t member = 0; member < files_.at(plan.ScatterView).size(); ++member) {
      auto db = Executor(plan.ScatterView, member);
      if (!db) return std::unexpected(db.error());
      // A table first, so that the types of the partial's columns can be read from it. OR REPLACE
      // because the same executor serves many cases.
      if (auto made = (*db)->Exec({"CREATE OR REPLACE TEMP TABLE p AS " + plan.Partial}); !made) {
        return std::unexpected(made.error());
      }
      auto described = Rows(**db, "DESCRIBE p");
      if (!described) return std::unexpected(described.error());
      std::vector<std::string> cols;
      for (const ordered_json& col : *described) {
        const std::string name = SqlIdent(col["column_name"].get<std::string>());
        // In DuckDB the sum of integers is a HUGEINT, a type Parquet does not have. DECIMAL(38,0)
        // keeps the digits exact, and the column keeps its name, by which the merge will look for
        // it.
        cols.push_back(col["column_type"] == "HUGEINT" ? fmt::format("CAST({0} AS DECIMAL(38,0)) AS {0}", name) : name);
      }
      // The number runs on through the whole test: after three sales partials the next case starts
      // at partial-4, so files in the shared folder are not overwritten.
      out.push_back(fmt::format("{}/partial-{}.parquet", tmp_, ++partials_));
      const std::string copy = fmt::format("COPY (SELECT {} FROM p) TO {} (FORMAT parquet)", fmt::join(cols, ", "),
                                           SqlLiteral(out.back()));
      if (auto written = (*db)->Exec({copy}); !written) return std::unexpected(written.error());
    }
    return out;
  }

  // The route a scattered query takes: partials per member, all of them loaded into one table,
  // then the merge. The merging database is kept between cases and its table replaced.
  base::Result<ordered_json> Distributed(const Plan& plan) {
    auto files = Partials(plan);
    if (!files) return std::unexpected(files.error());
    if (!merger_) {
      auto opened = duckexec::DB::Open({});
      if (!opened) return std::unexpected(opened.error());
      merger_ = std::move(*opened);
    }
    // The merge statements read from a table of the name partials. union_by_name matches the
    // files' columns by name instead of by position.
    const std::string load = fmt::format(
        "CREATE OR REPLACE TABLE partials AS SELECT * FROM read_parquet([{}], union_by_name=true)", SqlFileList(*files));
    if (auto loaded = merger_->Exec({load}); !loaded) return std::unexpected(loaded.error());
    // A plan without a merge means that the partials' rows put together are already the answer.
    return Rows(*merger_, plan.Merge.empty() ? "SELECT * FROM partials" : plan.Merge);
  }

  base::Result<ordered_json> Direct(const std::string& sql) {
    auto db = Whole();
    if (!db) return std::unexpected(db.error());
    return Rows(**db, sql);
  }

  // For each view its Parquet files, one per member. The databases below are opened from this map
  // once and do not follow later changes.
  std::map<std::string, std::vector<std::string>> files_;
  std::map<std::pair<std::string, std::size_t>, std::unique_ptr<duckexec::DB>> executors_;
  std::unique_ptr<duckexec::DB> whole_;
  std::unique_ptr<duckexec::DB> merger_;
  int partials_ = 0;
};

TEST_F(PlanOnDuckDB, GoldenPlansAnswerAsTheStatementDoes) {
  for (const Golden& c : GoldenPlans()) {
    // The cap goes into the plan but not into the direct statement, so both agree only while the
    // fixture has fewer groups than the cap: 7 products against 1000.
    zelt::testkit::ScopedEnv cap("LIRSO_NUM_GROUPS_LIMIT", c.cap ? std::optional<std::string>(c.cap) : std::nullopt);
    auto plan = PlanQuery(c.sql, Tables());
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().Text();
    auto got = Distributed(*plan);
    auto want = Direct(c.sql);
    // For LIMIT 6, 3, which DuckDB does not accept. The partial leaves the LIMIT out and runs; the
    // failure comes from the merge, which carries it unchanged.
    if (c.check == Check::kBothFail) {
      EXPECT_FALSE(want.has_value()) << c.name;
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(want.has_value()) << c.name << ": " << want.error().Text();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    // Two empty answers would be equal and prove nothing about the plan.
    EXPECT_FALSE(want->empty()) << c.name << ": the fixture should give the statement rows";
    ExpectSameRows(*got, *want, c.check == Check::kOrdered, c.tolerance, c.name);
  }
}

// Equal values whose variance rounds a hair below zero: the plain formula's
// sqrt fails the query in DuckDB, the plan's answers 0 as DuckDB does.
TEST_F(PlanOnDuckDB, RootOfAVarianceRoundedBelowZero) {
  // Replaces both tiers files with a single member of three equal rows. It has to happen before
  // Distributed and Direct, which open their databases from files_. The exact variance is 0, but
  // 0.1 has no exact binary form, so the computed difference can miss it.
  files_["tiers"] = {WriteParquet("SELECT 'a' AS tier, 0.1::DOUBLE AS discount FROM range(3)")};
  auto plan = PlanQuery("SELECT stddev_pop(discount) AS p, stddev(discount) AS s FROM tiers", Tables());
  ASSERT_TRUE(plan.has_value()) << plan.error().Text();
  auto got = Distributed(*plan);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Compared as text: both values must be exactly 0.0, and the columns must come in the order of
  // the statement, which ordered_json keeps.
  EXPECT_EQ(got->dump(), R"([{"p":0.0,"s":0.0}])");
  auto want = Direct("SELECT stddev_pop(discount) AS p, stddev(discount) AS s FROM tiers");
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  EXPECT_EQ(want->dump(), R"([{"p":0.0,"s":0.0}])");

  // The same population formula without the guard, over the same partial columns. It has to fail:
  // that shows the data really goes below zero, and that the 0.0 above is owed to the guard and
  // not to a lucky rounding.
  plan->Merge = R"(SELECT sqrt(((sum("a0_q")) - (sum("a0_s"))*(sum("a0_s"))/(sum("a0_c")))/(sum("a0_c"))) FROM partials)";
  auto unclamped = Distributed(*plan);
  ASSERT_FALSE(unclamped.has_value());
  EXPECT_NE(unclamped.error().Text().find("square root of a negative number"), std::string::npos)
      << unclamped.error().Text();
}

}  // namespace
}  // namespace kestrune::lake
