/*
 * Checks how a FROM text is turned into a scatter plan, using one fixed set of six tables and no
 * query engine. Accepted texts go through planFrom and are compared by rewritten text, scattered
 * view and broadcast views, while refused ones are compared by their complete message. The last
 * test goes one layer down, to the parser and the flattening check, to pin the names and aliases
 * they report.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/lake/scatter/scatter.h"
#include "engine/lake/scatter/scatter_internal.h"

namespace kestrune::lake {
namespace {

// The sizes decide the expected plans. The tables a and b tie at 5 bytes, so a join of the two
// shows that the first named wins, and t at 40 outweighs both wherever it stands. The order of
// this list also shows up in the unknown-table message, which prints the known views in the same
// sequence.
std::vector<TableInfo> FromTables() {
  std::vector<TableInfo> tables;
  for (const auto& [view, bytes] : std::vector<std::pair<std::string, std::int64_t>>{
           {"orders", 10}, {"customers", 90}, {"a", 5}, {"b", 5}, {"t", 40}, {"sales", 70}}) {
    TableInfo t;
    t.View = view;
    t.Bytes = bytes;
    tables.push_back(std::move(t));
  }
  return tables;
}

// Size picks the scattered table, not position: with a and b at 5 and t at 40, t scatters even as
// the last LEFT JOIN, and a and b are broadcast in FROM order.
TEST(PlanFrom, Shapes) {
  struct Case {
    const char* from;
    // Equal to the input, letter case and spacing included, unless a name has a qualifier other
    // than main or lirso: shop.sales.t becomes "t" in quotes, inside a subquery too.
    std::string want_from;
    std::string scatter;
    std::vector<std::string> broadcast;
  } cases[] = {
      {"orders o JOIN customers c ON o.cid = c.id", "orders o JOIN customers c ON o.cid = c.id", "customers",
       {"orders"}},
      {"a JOIN b ON a.k = b.k", "a JOIN b ON a.k = b.k", "a", {"b"}},
      {"a LEFT OUTER JOIN b ON a.k = b.k", "a LEFT OUTER JOIN b ON a.k = b.k", "a", {"b"}},
      {"a inner join b as bb on a.k = bb.k left join t on t.k = a.k", "a inner join b as bb on a.k = bb.k left join t on t.k = a.k", "t", {"a", "b"}},
      {"lirso.t", "lirso.t", "t", {}},
      {"main.t x", "main.t x", "t", {}},
      {"shop.sales.t", R"("t")", "t", {}},
      {R"(shop . "sales" . "t" z JOIN a ON a.k = z.k)", R"("t" z JOIN a ON a.k = z.k)", "t", {"a"}},
      {"(SELECT * FROM t WHERE x > 1) s", "(SELECT * FROM t WHERE x > 1) s", "t", {}},
      {"(SELECT * FROM shop.x.t WHERE x > 1) s", R"((SELECT * FROM "t" WHERE x > 1) s)", "t", {}},
      {"SALES", "SALES", "sales", {}},
      {"(SELECT * FROM a WHERE n = 'x join y') s JOIN b ON (b.k = s.k AND 'left join' <> b.v)",
       "(SELECT * FROM a WHERE n = 'x join y') s JOIN b ON (b.k = s.k AND 'left join' <> b.v)", "a", {"b"}},
      {R"(a JOIN "b" ON a.k = "b".k)", R"(a JOIN "b" ON a.k = "b".k)", "a", {"b"}},
  };
  for (const Case& c : cases) {
    auto plan = planFrom(c.from, FromTables());
    // Stops the test on a refusal, since the lines below dereference the plan. The streamed error
    // text is evaluated only when the assertion fails.
    ASSERT_TRUE(plan.has_value()) << c.from << ": " << plan.error().Text();
    EXPECT_EQ(plan->From, c.want_from) << c.from;
    EXPECT_EQ(plan->ScatterView, c.scatter) << c.from;
    EXPECT_EQ(plan->BroadcastViews, c.broadcast) << c.from;
  }
}

// Messages are compared whole, so any rewording has to be repeated here. The join kind is reported
// in upper case with single spaces: "full  join" is refused as FULL JOIN.
TEST(PlanFrom, Refusals) {
  const std::string rowWise = " (only a table, or a row-wise subquery over one, scatters)";
  // The name is the one written at the repeated reference, without its qualifier: t joined to T
  // reports T, and main.t reports t. A table read inside a subquery counts as well.
  const auto selfJoin = [](const char* t) {
    return fmt::format("a self-join of \"{}\" does not scatter — each executor would join only its own members; "
                       "run it without scatter",
                       t);
  };
  struct Case {
    const char* from;
    std::string want;
  } cases[] = {
      {"a RIGHT OUTER JOIN b ON a.k = b.k", "RIGHT OUTER JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"a full  join b ON a.k = b.k", "FULL JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"a CROSS JOIN b", "CROSS JOIN does not scatter — only INNER/LEFT joins onto the scatter table"},
      {"a, b", R"(cannot parse FROM "a, b")" + rowWise},
      {"a JOIN b USING (k)", R"~(cannot parse join "b USING (k)"…)~"},
      {"a JOIN (SELECT * FROM b) s ON s.k = a.k", R"(cannot parse join "(SELECT * FROM b) s ON s.k = a.k"…)"},
      {"(SELECT DISTINCT a FROM t) s", R"(cannot parse FROM "(SELECT DISTINCT a FROM t) s")" + rowWise},
      {"(SELECT a FROM t GROUP BY a) s", R"(cannot parse FROM "(SELECT a FROM t GROUP BY a) s")" + rowWise},
      {"(SELECT a FROM t UNION SELECT a FROM b) s",
       R"(cannot parse FROM "(SELECT a FROM t UNION SELECT a FROM b) ")" + rowWise},
      {"(SELECT row_number() OVER () FROM t) s", R"(cannot parse FROM "(SELECT row_number() OVER () FROM t) s")" + rowWise},
      {"(SELECT 1) s", R"(cannot parse FROM "(SELECT 1) s")" + rowWise},
      {"a.b.c.d", R"(cannot parse FROM "a.b.c.d")" + rowWise},
      {"t x JOIN t y ON x.p = y.id", selfJoin("t")},
      {"t x JOIN T y ON x.p = y.id", selfJoin("T")},
      {"(SELECT * FROM t WHERE x > 1) s JOIN a ON a.k = s.k JOIN main.t z ON z.k = a.k", selfJoin("t")},
      {"a JOIN nope ON a.k = nope.k", R"(unknown table "nope" (known: orders, customers, a, b, t, sales))"},
  };
  for (const Case& c : cases) {
    auto plan = planFrom(c.from, FromTables());
    ASSERT_FALSE(plan.has_value()) << c.from;
    EXPECT_EQ(plan.error().Text(), c.want) << c.from;
  }
}

// The three lists run in parallel, so a table without an alias still holds its place with an empty
// string.
TEST(PlanFrom, NamesAsWritten) {
  auto parsed = detail::parseFrom(R"(main."T" x JOIN shop.s.u ON x.k = u.k)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->tables, (std::vector<std::string>{"T", "u"}));
  EXPECT_EQ(parsed->raw, (std::vector<std::string>{R"(main."T")", "shop.s.u"}));
  EXPECT_EQ(parsed->aliases, (std::vector<std::string>{"x", ""}));
  // For a derived table the inner table is reported under the outer alias, t as s, and the quotes
  // around q are dropped.
  auto derived = detail::parseFrom(R"((SELECT * FROM t WHERE v > 1) s JOIN a AS "q" ON s.k = "q".k)");
  ASSERT_TRUE(derived.has_value()) << derived.error().Text();
  EXPECT_EQ(derived->tables, (std::vector<std::string>{"t", "a"}));
  EXPECT_EQ(derived->aliases, (std::vector<std::string>{"s", "q"}));

  // The qualifier is compared without regard to case or quotes, so MAIN.t and "Lirso"."t" stay as
  // they are, while x.t must be flattened.
  struct Case {
    const char* raw;
    const char* view;
    bool want;
  } cases[] = {
      {"t", "t", false},         {"T", "t", false},          {"lirso.t", "t", false}, {"MAIN.t", "t", false},
      {"shop.sales.t", "t", true}, {"x.t", "t", true},       {R"("Lirso"."t")", "t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::needsFlattening(c.raw, c.view), c.want) << c.raw;
}

}  // namespace
}  // namespace kestrune::lake
