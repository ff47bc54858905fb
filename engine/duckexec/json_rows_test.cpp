/*
 * Pins the exact text that query results take as JSON rows. Each test runs a table of cases
 * through one function: EscapeJSONString for strings, AppendFinite for values that are JSON
 * already, Row for whole objects and CastSQL for the query that yields their texts. Expected
 * values are compared byte for byte, so a change in spacing, quoting or order fails here.
 */
#include "engine/duckexec/json_rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/duckexec/json_rows_internal.h"

namespace kestrune::duckexec {
namespace {

TEST(JSONRows, EscapeJSONStringEscapesControlsQuotesAndBackslashesOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\x7f caf\xc3\xa9 \xff", "\"\x7f caf\xc3\xa9 \xff\""},
      {"/</script>", R"("/</script>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJSONString(c.in), c.want) << c.in;
}

// Telling text from numbers means following backslashes: in "a\"NaN" the escaped quote leaves the
// string open, while in "a\\" the second backslash is used up and the quote closes it. A lone
// minus or an unclosed string is copied unchanged.
TEST(JSONRows, BareNonFiniteWordsBecomeNullOutsideStrings) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"NaN", "null"},
      {"-Infinity", "null"},
      {"Infinity", "null"},
      {"1e300", "1e300"},
      {"-1.5E-07", "-1.5E-07"},
      {"[NaN,1.5,-inf]", "[null,1.5,null]"},
      {R"({"NaN":"Infinity","v":-nan})", R"({"NaN":"Infinity","v":null})"},
      {R"({"a\"NaN":NaN})", R"({"a\"NaN":null})"},
      {R"(["a\\",Infinity])", R"(["a\\",null])"},
      {R"({"x" : Inf, "y":[true,false,null]})", R"({"x" : null, "y":[true,false,null]})"},
      {R"("cut off NaN)", R"("cut off NaN)"},
      {"-", "-"},
      {"[-", "[-"},
  };
  for (const auto& c : cases) {
    // The text already in the buffer has to survive, which shows that AppendFinite appends.
    std::string out = "<";
    detail::AppendFinite(out, c.in);
    EXPECT_EQ(out, std::string("<") + c.want) << c.in;
  }
}

// Signed 64-bit integers stay bare numbers, while unsigned 64-bit, huge and decimal values are
// quoted whatever their size, so a UHugeInt 1 gives "1". The third member of Col decides whether a
// varchar is embedded as JSON or escaped as a string.
TEST(JSONRows, RowWritesEachTypeInItsJSONForm) {
  struct Case {
    Col col;
    const char* text;  // null for a NULL cell
    const char* want;
  } cases[] = {
      {{"b", Type::kBoolean}, "true", R"({"b":true})"},
      {{"i", Type::kBigInt}, "9007199254740993", R"({"i":9007199254740993})"},
      {{"lit", Type::kIntegerLiteral}, "7", R"({"lit":7})"},
      {{"u", Type::kUBigInt}, "18446744073709551615", R"({"u":"18446744073709551615"})"},
      {{"h", Type::kUHugeInt}, "1", R"({"h":"1"})"},
      {{"d", Type::kDecimal}, "1.50", R"({"d":"1.50"})"},
      {{"f", Type::kDouble}, "-Infinity", R"({"f":null})"},
      {{"u", Type::kUnion}, R"({"k":NaN})", R"({"u":{"k":null}})"},
      {{"a", Type::kArray}, "[1,2]", R"({"a":[1,2]})"},
      {{"j", Type::kVarchar, true}, R"({"x":1})", R"({"j":{"x":1}})"},
      {{"s", Type::kVarchar}, R"({"x":1})", R"({"s":"{\"x\":1}"})"},
      {{"t", Type::kTimestampTZ}, "2024-01-01 00:00:00+00", R"({"t":"2024-01-01 00:00:00+00"})"},
      {{"enum", static_cast<Type>(23)}, "red", R"({"enum":"red"})"},
      {{"q\"uote\n", Type::kInteger}, "1", R"({"q\"uote\n":1})"},
      {{"l", Type::kList}, nullptr, R"({"l":null})"},
      {{"j", Type::kVarchar, true}, nullptr, R"({"j":null})"},
  };
  for (const auto& c : cases) {
    // A string_view must not be built from a null pointer, so a NULL cell passes empty text and
    // only its flag marks it.
    const std::string_view texts[] = {c.text != nullptr ? c.text : ""};
    const bool nulls[] = {c.text == nullptr};
    std::string buf = "[";
    Row(buf, {&c.col, 1}, texts, nulls);
    EXPECT_EQ(buf, std::string("[") + c.want) << c.col.Name;
  }

  // Columns of the same name are both written, in column order, and a row without columns is still
  // an object.
  const Col two[] = {{"a", Type::kInteger}, {"a", Type::kVarchar}};
  const std::string_view texts[] = {"1", "x"};
  const bool nulls[] = {false, false};
  std::string buf;
  Row(buf, two, texts, nulls);
  EXPECT_EQ(buf, R"({"a":1,"a":"x"})");
  buf.clear();
  Row(buf, {}, {}, {});
  EXPECT_EQ(buf, "{}");
}

// Naming the columns __c0 onwards lets the casts work without quoting or telling apart the query's
// own names. The newline before the closing parenthesis ends a trailing -- comment, which would
// otherwise swallow it.
TEST(JSONRows, CastSQLWrapsTheTrimmedQueryAndRenamesByPosition) {
  const Col cols[] = {{"n", Type::kBigInt}, {"x", Type::kDouble}, {"tags", Type::kList}, {"when", Type::kDate}};
  EXPECT_EQ(CastSQL("  SELECT n, x, tags, when FROM t; ;\n", cols),
            "SELECT CAST(__c0 AS VARCHAR), CAST(__c1 AS JSON), CAST(__c2 AS JSON), CAST(__c3 AS VARCHAR) "
            "FROM (SELECT * FROM (SELECT n, x, tags, when FROM t\n)) AS __q(__c0, __c1, __c2, __c3)");
}

}  // namespace
}  // namespace kestrune::duckexec
