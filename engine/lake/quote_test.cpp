#include "engine/lake/quote.h"

#include <gtest/gtest.h>

#include "engine/duckexec/duckexec.h"

namespace kestrune::lake {
namespace {

TEST(Quote, DoublesItsOwnQuoteOnly) {
  EXPECT_EQ(SqlLiteral("it's \"x\""), "'it''s \"x\"'");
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

}  // namespace
}  // namespace kestrune::lake
