/*
 * Checks the quoting helpers twice over: by comparing exact strings, and by having DuckDB parse
 * the result. The key test goes furthest, writing an encrypted Parquet file under the generated
 * key literal and reading it back under the raw key, so it depends on how DuckDB itself interprets
 * key texts.
 */
#include "engine/lake/sqltext/quote.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/sqltext/quote_internal.h"
#include "engine/util/base64.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

TEST(Quote, DoublesItsOwnQuoteOnly) {
  EXPECT_EQ(SqlLiteral("it's \"x\""), "'it''s \"x\"'");
  // Two quotes double to four, and the enclosing pair makes six.
  EXPECT_EQ(SqlLiteral("''"), "''''''");
  EXPECT_EQ(SqlLiteral(""), "''");
  EXPECT_EQ(SqlIdent("col \"q\" 'a'"), "\"col \"\"q\"\" 'a'\"");
  EXPECT_EQ(SqlIdent(""), "\"\"");
}

TEST(Quote, FileList) {
  EXPECT_EQ(SqlFileList({}), "");
  EXPECT_EQ(SqlFileList({"/a/x.parquet"}), "'/a/x.parquet'");
  EXPECT_EQ(SqlFileList({"/a/x.parquet", "/b/o'k.parquet"}), "'/a/x.parquet','/b/o''k.parquet'");
}

// DuckDB's parser reads back exactly the texts that were quoted, whatever
// quotes and semicolons they hold.
TEST(Quote, DuckDBReadsTheTextsBack) {
  auto db = duckexec::DB::Open({});
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const std::string value = "it's \"x\"; DROP TABLE t; --";
  const std::string name = "col \"q\" 'a';";
  // The list length shows that the quote in "a'b" neither ended its literal early nor merged the
  // two entries: n must be 2.
  auto rows = (*db)->QueryString("SELECT " + SqlLiteral(value) + " AS " + SqlIdent(name) + ", " +
                                     "len([" + SqlFileList({"a'b", "c"}) + "]) AS n",
                                 true);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // The backslashes belong to the JSON output, which escapes double quotes; the value and column
  // name themselves come back unchanged.
  EXPECT_EQ(*rows, "[{\"col \\\"q\\\" 'a';\":\"it's \\\"x\\\"; DROP TABLE t; --\",\"n\":2}]\n");
}

// Each literal must name the key DuckDB takes from the raw text: a member
// written under it reads back under the raw key.
TEST(Quote, KeyLiteralNamesTheRawKey) {
  using std::string_literals::operator""s;
  struct Case {
    std::string key;
    bool base64;
  } cases[] = {
      {"it's sixteen b.."s, false},
      {"twenty-four bytes key'.."s, false},
      {"a 32-byte key with a quote ' ..."s, true},
      {util::Base64Encode("it's sixteen b.."), false},  // 24 characters: a raw key too
      {util::Base64Encode("a 32-byte key with a quote ' ..."), false},  // 44: decoded by DuckDB
  };
  // Length alone decides the form. Base64 of 16 bytes is 24 characters, itself a raw key length,
  // so it passes through as it is; base64 of 32 bytes is 44 characters, which DuckDB decodes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(SqlKeyLiteral(c.key), c.base64 ? SqlLiteral(util::Base64Encode(c.key)) : SqlLiteral(c.key));
  }
  ASSERT_EQ(cases[2].key.size(), 32u);

  zelt::testkit::TempDir dir("quote-key");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.key);
    const std::string file = SqlLiteral(dir.Join(fmt::format("k{}.parquet", i)));
    auto writer = duckexec::DB::Open({});
    ASSERT_TRUE(writer.has_value()) << writer.error().Text();
    auto wrote = (*writer)->Exec({"PRAGMA add_parquet_key('k', " + SqlKeyLiteral(c.key) + ")",
                                  "COPY (SELECT 7 AS v) TO " + file +
                                      " (FORMAT parquet, ENCRYPTION_CONFIG {footer_key: 'k'})"});
    ASSERT_TRUE(wrote) << wrote.error().Text();
    // A second database gets the key only through SqlLiteral, while the writer used SqlKeyLiteral.
    // Reading 7 back therefore shows that both literals name one key.
    auto reader = duckexec::DB::Open({});
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    ASSERT_TRUE((*reader)->Exec({"PRAGMA add_parquet_key('k', " + SqlLiteral(c.key) + ")"}));
    auto got = (*reader)->QueryString("SELECT v FROM read_parquet(" + file + ", encryption_config={footer_key: 'k'})", true);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "[{\"v\":7}]\n");
  }
}

}  // namespace
}  // namespace kestrune::lake
