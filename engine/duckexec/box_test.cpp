/*
 * Tests boxes at two levels: whole queries through DB::QueryBox on in-memory databases, checked
 * against golden files or line by line, and the layout helpers called directly with hand-worked
 * cells. The functions at the top collect a box's text, split it into lines and compare it with a
 * file. Golden paths are relative, so the tests need a working directory that holds testdata.
 */
#include "engine/duckexec/box.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/duckexec/box_internal.h"
#include "engine/duckexec/duckexec.h"

namespace kestrune::duckexec {
namespace {

using ::testing::HasSubstr;

// The box text of sql on db, checking that it arrives in at most one write.
std::string BoxText(DB& db, std::string_view sql) {
  std::string text;
  int writes = 0;
  auto r = db.QueryBox(sql, [&](std::string_view b) -> base::Result<void> {
    text += b;
    ++writes;
    return {};
  });
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The message is built
  // only on failure, so error() is not asked of a good result.
  EXPECT_TRUE(r) << sql << ": " << r.error().Text();
  EXPECT_LE(writes, 1) << sql;
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline takes the newline away and yields nothing after the last one, so back() is the last
  // printed line.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Compares with testdata/<name>.txt; ZELT_UPDATE_GOLDEN=1 writes it instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = "testdata/" + name + ".txt";
  // Setting it to any value, even 0, rewrites the files and compares nothing.
  if (std::getenv("ZELT_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << path << ":\n" << got;
}

TEST(Box, QueryResultsMatchTheirGoldenBoxes) {
  // 43 and 44 rows stand on either side of the limit where sampling starts; the narrow case is too
  // slim for its footer, and chr(769) is a combining accent that takes no cell of its own.
  struct Case {
    const char* golden;
    std::vector<std::string> setup;
    const char* sql;
  } cases[] = {
      {"rows_0", {}, "SELECT 1 AS n, 'a' AS s WHERE false"},
      {"rows_5", {}, "SELECT i AS n, 'r' || i AS s FROM range(5) t(i)"},
      {"rows_12_cols_3", {}, "SELECT i AS n, i * 2 AS twice, 'row ' || i AS label FROM range(12) t(i)"},
      {"rows_43", {}, "SELECT 'value number ' || (i + 1) AS label FROM range(43) t(i)"},
      {"rows_44", {}, "SELECT 'the element number ' || (i + 1) AS label FROM range(44) t(i)"},
      {"rows_100_narrow", {}, "SELECT ((i % 2)::VARCHAR)::BIT AS abc FROM range(100) t(i)"},
      {"rows_100_cols_3", {}, "SELECT i AS n, i % 7 AS m, 'x' || i AS s FROM range(100) t(i)"},
      {"wide_text", {},
       "SELECT * FROM (VALUES (1, '中文字', 'e' || chr(769)), (2, '漢', 'cafe')) t(n, zh, accent) ORDER BY n"},
      {"types", {},
       "SELECT [1, 2]::INTEGER[] AS ints, 12.5::DECIMAL(18,3) AS amount, 'left' AS txt, NULL::INTEGER AS missing, "
       "[[1]]::INTEGER[][] AS nested, 18446744073709551615::UBIGINT AS big "
       "UNION ALL SELECT [3], 1234567.125, 'a much longer text', 5, NULL, 1 ORDER BY amount"},
      {"explain", {}, "EXPLAIN SELECT 42 AS answer"},
      {"pragma_fallback", {"CREATE TABLE t (a INTEGER, b VARCHAR)"}, "PRAGMA table_info('t')"},
  };
  for (const auto& c : cases) {
    auto db = DB::Open({});
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Exec(c.setup));
    ExpectGolden(c.golden, BoxText(**db, c.sql));
  }
}

TEST(Box, LayoutFollowsTheRowsAndWidths) {
  auto opened = DB::Open({});
  ASSERT_TRUE(opened);
  DB& db = **opened;

  const auto narrow = Lines(BoxText(db, "SELECT ((i % 2)::VARCHAR)::BIT AS abc FROM range(100) t(i)"));
  ASSERT_GE(narrow.size(), 2u);
  EXPECT_EQ(detail::textWidth(narrow[0]), 14u);  // widened from 7 so that the footer fits
  // Of 14 cells the margins take 4 and "100 rows" 8, which leaves 2: too few for the 11 of " (40
  // shown)", so that text moves to its own line and the 2 are split around the count.
  EXPECT_EQ(narrow[narrow.size() - 2], "   100 rows ");
  EXPECT_EQ(narrow.back(), "  (40 shown) ");

  const auto l44 = Lines(BoxText(db, "SELECT 'the element number ' || (i + 1) AS label FROM range(44) t(i)"));
  ASSERT_GT(l44.size(), 30u);
  EXPECT_THAT(l44[4], HasSubstr("number 1 "));
  EXPECT_THAT(l44[23], HasSubstr("number 20 "));
  EXPECT_THAT(l44[24], HasSubstr("·"));
  EXPECT_THAT(l44[27], HasSubstr("number 25 "));
  EXPECT_THAT(l44.back(), HasSubstr("44 rows (40 shown)"));

  const auto l12 = Lines(BoxText(db, "SELECT i AS n, i * 2 AS twice, 'row ' || i AS label FROM range(12) t(i)"));
  EXPECT_THAT(l12.back(), ::testing::MatchesRegex("  12 rows +3 columns"));
  EXPECT_EQ(detail::textWidth(l12.back()), detail::textWidth(l12[0]) - 2);

  // Five rows get no footer, so the last line is the bottom rule, whose first character is 3 bytes
  // long in UTF-8.
  EXPECT_EQ(Lines(BoxText(db, "SELECT i FROM range(5) t(i)")).back().substr(0, 3), "└");
}

TEST(Box, StatementsWithoutRowsWriteNothingAndFailuresLeaveNoPartialBox) {
  auto opened = DB::Open({});
  ASSERT_TRUE(opened);
  DB& db = **opened;
  int writes = 0;
  auto count = [&](std::string_view) -> base::Result<void> {
    ++writes;
    return {};
  };
  ASSERT_TRUE(db.QueryBox("CREATE TABLE t AS SELECT 1 AS a", count));
  ASSERT_TRUE(db.QueryBox("INSERT INTO t VALUES (2)", count));
  EXPECT_EQ(writes, 0);
  // One row from CREATE TABLE AS and one from INSERT: both ran, though neither wrote.
  EXPECT_EQ(*db.QueryString("SELECT count(*) AS n FROM t", true), "[{\"n\":2}]\n");

  // The error arises at row 5000, after earlier chunks can have been fetched. QueryBox then tries
  // the plain statement, which fails the same way, and since it writes only a finished box,
  // nothing reaches the writer.
  auto r = db.QueryBox("SELECT CASE WHEN i < 5000 THEN i ELSE error('boom') END AS n FROM range(10000) t(i)", count);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("boom"));
  EXPECT_EQ(writes, 0);
}

TEST(Box, DotCellStandsAtTheMiddleOfTheNarrowerNeighbour) {
  using detail::Align;
  // With "" and "abc" the empty side is ignored: 3 cells give " · ", padded to " ·   ". In the
  // width 4 cases both neighbours are cut to 4 before the middle is taken, so 3 spaces are split 1
  // and 2, mirrored for right alignment.
  struct Case {
    std::size_t width;
    Align align;
    const char* head;
    const char* tail;
    const char* want;
  } cases[] = {
      {5, Align::kLeft, "", "", "  ·  "},
      {5, Align::kRight, "", "", "  ·  "},
      {5, Align::kLeft, "a", "abcde", "·    "},
      {5, Align::kRight, "a", "abcde", "    ·"},
      {5, Align::kLeft, "abcd", "abcde", " ·   "},
      {5, Align::kRight, "abcd", "abcde", "   · "},
      {5, Align::kLeft, "", "abc", " ·   "},
      {5, Align::kRight, "abc", "", "   · "},
      {4, Align::kRight, "123456", "12345678", "  · "},
      {4, Align::kLeft, "中文", "中文", " ·  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::dotCell(c.width, c.align, c.head, c.tail), c.want)
        << c.width << " " << c.head << " " << c.tail;
  }
}

TEST(Box, RenderTypeNameNamesIntegersBySizeAndListsByElement) {
  // An array with a fixed size is no kList, so INTEGER[2] keeps its element name in lower case,
  // while INT8[] goes by its alias to int64[].
  struct Case {
    Type id;
    const char* name;
    const char* want;
  } cases[] = {
      {Type::kTinyInt, "TINYINT", "int8"},
      {Type::kUBigInt, "UBIGINT", "uint64"},
      {Type::kHugeInt, "HUGEINT", "int128"},
      {Type::kUHugeInt, "UHUGEINT", "uint128"},
      {Type::kList, "INTEGER[]", "int32[]"},
      {Type::kList, "INTEGER[][]", "int32[][]"},
      {Type::kList, "VARCHAR[]", "varchar[]"},
      {Type::kList, "INT8[]", "int64[]"},
      {Type::kList, "DECIMAL(18,3)[]", "decimal(18,3)[]"},
      {Type::kList, "[]", "[]"},
      {Type::kDecimal, "DECIMAL(18,3)", "decimal(18,3)"},
      {Type::kArray, "INTEGER[2]", "integer[2]"},
      {Type::kStruct, "STRUCT(a INTEGER)", "struct(a integer)"},
      {Type::kTimestampTZ, "TIMESTAMP WITH TIME ZONE", "timestamp with time zone"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderTypeName(c.id, c.name), c.want) << c.name;
}

TEST(Box, ExplainRowsFramesThePlanKeysAndSkipsOtherWidths) {
  // An unknown key loses its frame but not its text, whereas a row of one or three cells vanishes,
  // known key or not.
  const std::vector<BoxRow> rows = {
      {"physical_plan", "PLAN A\n"},
      {"only one cell"},
      {"analyzed_plan", "PLAN B\n"},
      {"logical_opt", "PLAN C\n", "third cell"},
      {"logical_opt", "PLAN D\n"},
  };
  EXPECT_EQ(ExplainRows(rows),
            "\n┌─────────────────────────────┐\n"
            "│┌───────────────────────────┐│\n"
            "││       Physical Plan       ││\n"
            "│└───────────────────────────┘│\n"
            "└─────────────────────────────┘\n"
            "PLAN A\n"
            "PLAN B\n"
            "\n┌─────────────────────────────┐\n"
            "│┌───────────────────────────┐│\n"
            "││  Optimized Logical Plan   ││\n"
            "│└───────────────────────────┘│\n"
            "└─────────────────────────────┘\n"
            "PLAN D\n");
}

TEST(Box, SamplerKeepsTheFirstAndLastTwentyOfLongResults) {
  struct Case {
    int total;
    std::size_t head;
    std::size_t tail;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {43, 43, 0}, {44, 20, 20}, {100000, 20, 20}};
  for (const auto& c : cases) {
    detail::Sampler s;
    for (int i = 1; i <= c.total; ++i) s.Add({std::to_string(i)});
    const detail::Sample got = std::move(s).Finish();
    EXPECT_EQ(got.Total, c.total);
    ASSERT_EQ(got.Head.size(), c.head) << c.total;
    ASSERT_EQ(got.Tail.size(), c.tail) << c.total;
    if (c.head > 0) {
      EXPECT_EQ(got.Head.front()[0], "1");
    }
    if (c.tail > 0) {
      // Checked for cut results alone, as the head of a whole one ends at its own last row.
      EXPECT_EQ(got.Head.back()[0], "20");
      EXPECT_EQ(got.Tail.front()[0], std::to_string(c.total - 19));
      EXPECT_EQ(got.Tail.back()[0], std::to_string(c.total));
    }
  }
}

}  // namespace
}  // namespace kestrune::duckexec
