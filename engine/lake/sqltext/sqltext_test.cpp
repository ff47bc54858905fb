/*
 * Runs tables of inputs through the three text readers without opening a database. Each failure
 * prints its input, and EXPECT_EQ lets the remaining rows run.
 */
#include "engine/lake/sqltext/sqltext_internal.h"

#include <gtest/gtest.h>

namespace kestrune::lake {
namespace {

// A semicolon counts even with nothing after it, so "SELECT 1;" is true. An unterminated quote or
// comment swallows the rest, which makes "SELECT 'open ;" false.
TEST(SqlText, SeveralStatementsLooksOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    bool want;
  } cases[] = {
      {"SELECT 1;", true},
      {"SELECT 1; SELECT 2", true},
      {"SELECT ';'", false},
      {"SELECT 1 -- ;", false},
      {"SELECT 1 -- x\n; SELECT 2", true},
      {"SELECT $x$;$x$", false},
      {"SELECT $$;$$", false},
      {"SELECT $x$;$y$", false},  // unterminated dollar quote
      {"SELECT $1; ", true},      // a dollar sign without a tag is plain
      {"SELECT 'it''s;'", false},
      {"SELECT \"a;b\" FROM t", false},
      {"SELECT 'open ;", false},
      {"SELECT /* ; */ 1", false},
      {"SELECT /* ; ", false},
      {"SELECT 1 /* x */ ; 2", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(severalStatements(c.sql), c.want) << c.sql;
}

// The blank that replaces a comment adds to those already around it, and a line comment's line
// feed stays. Hence "a -- from x\nFROM" turns into "a", two blanks, the line feed and "FROM".
TEST(SqlText, WithoutCommentsKeepsQuotedText) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT a -- from x\nFROM t", "SELECT a  \nFROM t"},
      {"SELECT /* from x */a FROM t", "SELECT  a FROM t"},
      {"SELECT '--not', \"/*no*/\", $q$-- kept$q$ FROM t -- end", "SELECT '--not', \"/*no*/\", $q$-- kept$q$ FROM t  "},
      {"SELECT 'it''s' /*x*/", "SELECT 'it''s'  "},
      {"SELECT 1 /* open", "SELECT 1 /* open"},
      {"SELECT 'open -- x", "SELECT 'open -- x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutComments(c.sql), c.want) << c.sql;
}

// What follows the chosen array is kept, such as the final line feed in the first row.
TEST(SqlText, LastJSONResultTakesTheLastArray) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"progress 50%\n[{\"a\":1}]\n[{\"b\":2}]\n", "[{\"b\":2}]\n"},
      {"no brackets here", "no brackets here"},
      {"[{\"a\":1}]", "[{\"a\":1}]"},
      {"note: x [{\"a\":1}]", "[{\"a\":1}]"},
      {"\x1b[1;31m[{\"a\":1}]\x1b[0m", "[{\"a\":1}]"},
      {"line\n\x1b[32m[1]\x1b[0m", "[1]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastJSONResult(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace kestrune::lake
