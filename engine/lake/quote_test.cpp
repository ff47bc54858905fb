/*
 * Checks the quoting functions in two ways: against exact expected strings, and by handing the
 * generated SQL to an in-memory run of DuckDB's own parser. The second way shows that the texts
 * come back unchanged, not just that they look right. Key literals are compared with the base64 or
 * plain form according to their length.
 */
#include "engine/lake/quote.h"

#include <gtest/gtest.h>

#include "engine/duckexec/duckexec.h"
#include "engine/util/base64.h"

namespace kestrune::lake {
namespace {

TEST(Quote, DoublesItsOwnQuoteOnly) {
  EXPECT_EQ(SqlLiteral("it's \"x\""), "'it''s \"x\"'");
  // Each of the two quotes is doubled, which makes four, and the enclosing pair makes six.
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
  auto rows = (*db)->QueryString("SELECT " + SqlLiteral(value) + " AS " + SqlIdent(name) + ", " +
                                     "len([" + SqlFileList({"a'b", "c"}) + "]) AS n",
                                 true);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ(*rows, "[{\"col \\\"q\\\" 'a';\":\"it's \\\"x\\\"; DROP TABLE t; --\",\"n\":2}]\n");
}

TEST(Quote, KeyLiteralIsBase64ForAESKeyLengths) {
  using std::string_literals::operator""s;
  // The s suffix on the keys keeps their NUL bytes, where a plain C string would end at the first.
  struct Case {
    std::string key;
    bool base64;
  } cases[] = {
      {"it's sixteen b.."s, true},
      {"twenty-four bytes k'\0y.."s, true},
      {"a 32-byte key with a NUL \0 and '"s, true},
      {"fifteen bytes.."s, false},
      {"it's not an AES key length"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(SqlKeyLiteral(c.key), c.base64 ? SqlLiteral(util::Base64Encode(c.key)) : SqlLiteral(c.key));
  }
  ASSERT_EQ(cases[1].key.size(), 24u);
  ASSERT_EQ(cases[2].key.size(), 32u);

  // DuckDB takes the base64 form of a key whose raw bytes would end or cut
  // the statement.
  auto db = duckexec::DB::Open({});
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  for (const auto& c : cases) {
    // DuckDB would decode the other keys as base64, which these plain texts are not.
    if (!c.base64) continue;
    auto added = (*db)->Exec({"PRAGMA add_parquet_key('k', " + SqlKeyLiteral(c.key) + ")"});
    EXPECT_TRUE(added) << added.error().Text();
  }
}

}  // namespace
}  // namespace kestrune::lake
