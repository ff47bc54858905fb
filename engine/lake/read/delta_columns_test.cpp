/*
 * Checks the index-column fragments by running them in DuckDB over small JSON documents, and the
 * helpers around them by direct calls. Columns puts a fragment into a SELECT just as a member's
 * write would use it, after other select items, and returns only the columns the fragment made.
 * The footer test writes real Parquet files and compares the schema and bounds that are read back.
 */
#include "engine/lake/read/delta_columns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/lake/read/delta_columns_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/sqltext/sqltext_internal.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fragment's columns over the documents, one JSON object per document in
// order.
json Columns(const std::vector<json>& docs, const std::string& fragment) {
  // Each document becomes a row with its position i, which later restores the order. At least one
  // document is needed, as VALUES can't be empty.
  std::string values;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    values += (i ? ", (" : "(") + std::to_string(i) + ", " + SqlLiteral(docs[i].dump()) + ")";
  }
  // EXCLUDE drops the helper columns, so a comparison also fails when a fragment makes a column
  // too many.
  auto out = runDuckTimed(kInProc, {},
                          "SELECT * EXCLUDE (i, doc) FROM (SELECT i, doc" + fragment + " FROM (VALUES " + values +
                              ") t(i, doc)) ORDER BY i",
                          true, std::chrono::seconds(0));
  EXPECT_TRUE(out) << out.error().Text() << "\n" << fragment;
  return out ? json::parse(lastJSONResult(*out)) : json();
}

// In the dotted case a.b-c steps into the object a, so a document with the literal key "a.b-c"
// gives NULL, and the column name has underscores for the dot and the dash. The array case wraps
// the scalar 7 into a list but leaves an absent field NULL.
TEST(IndexColumns, FragmentsNameTheirColumnsAndReadTheField) {
  struct Case {
    std::string name;
    std::string fragment;
    std::vector<json> docs;
    json want;
  } cases[] = {
      {"numeric", ixColsSQL({"price"}),
       {{{"price", "12"}}, {{"price", "n/a"}}, {{"price", 4.5}}, json::object()},
       json::parse(R"([{"ix_price": 12.0}, {"ix_price": null}, {"ix_price": 4.5}, {"ix_price": null}])")},
      {"text", ixtColsSQL({"price"}),
       {{{"price", "12"}}, {{"price", 3}}, {{"price", {{"a", 1}}}}, json::object()},
       json::parse(R"([{"ixt_price": "12"}, {"ixt_price": "3"}, {"ixt_price": "{\"a\":1}"}, {"ixt_price": null}])")},
      {"array", ixaColsSQL({"price"}),
       {{{"price", {1, "b"}}}, {{"price", 7}}, json::object()},
       json::parse(R"([{"ixa_price": [1, "b"]}, {"ixa_price": [7]}, {"ixa_price": null}])")},
      {"dotted path, column-safe name", ixColsSQL({"a.b-c"}),
       {{{"a", {{"b-c", 4}}}}, {{"a.b-c", 5}}},
       json::parse(R"([{"ix_a_b_c": 4.0}, {"ix_a_b_c": null}])")},
      {"single quote", ixColsSQL({"it's"}) + ixtColsSQL({"it's"}) + ixaColsSQL({"it's"}) + ixsTextSQL({"it's"}),
       {{{"it's", "7"}}},
       json::parse(R"([{"ix_it_s": 7.0, "ixt_it_s": "7", "ixa_it_s": ["7"], "ixs_text": "7"}])")},
      // Names a bare path would read as operators or stop at.
      {"path characters", ixColsSQL({"x[0]", "a b", "q\"r"}),
       {{{"x[0]", 1}, {"x", {9}}, {"a b", 3}, {"q\"r", 4}}},
       json::parse(R"([{"ix_x_0_": 1.0, "ix_a_b": 3.0, "ix_q_r": 4.0}])")},
      {"search text", ixsTextSQL({"title", "body"}),
       {{{"title", "North"}, {"body", "COLD"}}, {{"body", "Only"}}, json::object()},
       json::parse(R"([{"ixs_text": "north cold"}, {"ixs_text": "only"}, {"ixs_text": ""}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Columns(c.docs, c.fragment), c.want);
  }
  // With no fields there must be no text at all, not even a comma, since callers append the result
  // to a select list.
  EXPECT_THAT(ixColsSQL({}), IsEmpty());
  EXPECT_THAT(ixsTextSQL({}), IsEmpty());
}

// Every index column reads the value the filter compiler's path reads.
TEST(IndexColumns, ColumnsAgreeWithTheFiltersPath) {
  for (const std::string f : {"price", "a.b", "x[0]", "a b", "q\"r", "it's"}) {
    SCOPED_TRACE(f);
    // The document has both a key x[0] with 3 and an array x whose first element is 4, so a path
    // that took the brackets as an index would read another value.
    const json doc = json::parse(R"({"price": 1, "a": {"b": 2}, "x[0]": 3, "x": [4], "a b": 5, "q\"r": 6,
                                     "it's": 7})");
    const json got = Columns({doc}, ixtColsSQL({f}) + ", " + extractFrom("doc", f) + " AS filter_reads");
    // The assert ends the test before got[0] is used on a missing row.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["ixt_" + indexColumnSuffix(f)], got[0]["filter_reads"]);
    // Two NULLs would also compare equal, so the test must show that the path found a value.
    EXPECT_FALSE(got[0]["filter_reads"].is_null());
  }
}

// 2,097,152 rows is 1024 groups of exactly 2048, the last count that keeps the smallest size. With
// 1024 rows more the quotient is 2049, which rounds up to 4096. Zero and negative counts get the
// smallest size as well.
TEST(IndexColumns, RowGroupSizes) {
  struct Case {
    std::int64_t rows;
    std::string want;
  } cases[] = {
      {-5, ", ROW_GROUP_SIZE 2048"},        {0, ", ROW_GROUP_SIZE 2048"},
      {1000, ", ROW_GROUP_SIZE 2048"},      {1'000'000, ", ROW_GROUP_SIZE 2048"},
      {2'097'152, ", ROW_GROUP_SIZE 2048"}, {2'098'176, ", ROW_GROUP_SIZE 4096"},
      {10'000'000, ", ROW_GROUP_SIZE 10240"},
  };
  for (const Case& c : cases) EXPECT_EQ(compactRowGroupSQL(c.rows), c.want) << c.rows;
}

TEST(IndexColumns, ListComparisonAndSharedColumnNames) {
  using V = std::vector<std::string>;
  // The pairs with a repeated "a" show that counts matter: as sets, {a, a, b} and {a, b} would be
  // equal, but here they are not.
  struct Case {
    V a, b;
    bool want;
  } cases[] = {
      {{"a", "b"}, {"b", "a"}, true}, {{"a", "a"}, {"a", "b"}, false}, {{}, {}, false},
      {{"a"}, {}, false},             {{"a", "a", "b"}, {"a", "b"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameStrings(c.a, c.b), c.want) << ::testing::PrintToString(c.a) << ::testing::PrintToString(c.b);
  }
  // a.b and a_b share ix_a_b: the first keeps it.
  EXPECT_THAT(columnFields({"a.b", "c", "a_b", "a-b", "d"}), ElementsAre("a.b", "c", "d"));
}

TEST(IndexColumns, FooterStatisticsOfTheWrittenFile) {
  zelt::testkit::TempDir dir("ixcol-test");
  // The quote in the file name must survive as an SQL literal in the COPY and in both footer
  // reads.
  const std::string path = dir.Join("it's.parquet");
  struct Case {
    std::string name;
    std::string select;
    bool numeric;
  } cases[] = {
      {"numbers and text", "SELECT * FROM (VALUES ('b', 3::BIGINT, 1.5::DOUBLE), ('a', 9, -2)) t(s, n, d)", true},
      {"text only", "SELECT * FROM (VALUES ('b', 'x'), ('a', 'y')) t(s, u)", false},
  };
  // The cases share one path, so the second COPY replaces the first file and its footer must show
  // the new columns only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = copyWithFooterMeta(kInProc, "COPY (" + c.select + ") TO " + SqlLiteral(path) + " (FORMAT parquet)",
                                   path);
    ASSERT_TRUE(meta) << meta.error().Text();
    // The rows are written as b, a, so these are true bounds and not the first and last values.
    EXPECT_EQ(meta->str.at("s"), (std::vector<std::string>{"a", "b"}));
    if (c.numeric) {
      std::vector<std::string> schema;
      for (const auto& col : meta->schema) schema.push_back(col.Name + " " + col.Type);
      // The schema keeps the order of the select list, whereas num and str are maps sorted by
      // column name.
      EXPECT_THAT(schema, ElementsAre("s VARCHAR", "n BIGINT", "d DOUBLE"));
      EXPECT_EQ(meta->num.at("n"), (std::vector<double>{3, 9}));
      EXPECT_EQ(meta->num.at("d"), (std::vector<double>{-2, 1.5}));
    } else {
      // Bounds that don't read as a number or a time leave the column out of num.
      EXPECT_THAT(meta->num, IsEmpty());
      EXPECT_EQ(meta->str.at("u"), (std::vector<std::string>{"x", "y"}));
    }
  }
  // The file of the last case still lies at path, so an error here has to come from the COPY and
  // not from a file that can't be opened.
  auto bad = copyWithFooterMeta(kInProc, "COPY (SELECT nope) TO " + SqlLiteral(path) + " (FORMAT parquet)", path);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace kestrune::lake
