/*
 * Compares the encoder's output with exact expected texts, then covers the two helpers that work
 * on finished JSON text. Values go in as library objects, and the indenter's input is written by
 * hand, so a fault in the encoder does not show up as one in the layout.
 */
#include "base/gojson.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

// The C++ type of each initializer picks the branch under test: 3.0 is stored as a float and must
// still print as 3, while the 64-bit limits are integers and must keep all their digits. 1e20 and
// 1e21 lie on either side of the change to an exponent.
TEST(GoJSON, MatchesEncodingJSONMarshal) {
  struct Case {
    nlohmann::json in;
    std::string want;
  } cases[] = {
      {nlohmann::json::parse(R"({"b":1,"a":[true,null,"x"],"c":{"z":0,"y":-2}})"),
       R"({"a":[true,null,"x"],"b":1,"c":{"y":-2,"z":0}})"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\ bell\x07 bsp\b ff\f", R"("tab\tnl\ncr\rbs\\ bell\u0007 bsp\b ff\f")"},
      {"line\u2028para\u2029é😀", "\"line\\u2028para\\u2029é😀\""},
      {std::string("bad\xff" "byte"), R"("bad\ufffdbyte")"},
      {0.1, "0.1"},
      {3.0, "3"},
      {-0.0, "-0"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::object(), "{}"},
  };
  for (const auto& c : cases) {
    auto got = GoJSON(c.in);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

// A plain json would sort these keys as body, node_id, seq. The body is a string that merely looks
// like an object, so it stays quoted.
TEST(GoJSON, OrderedKeepsFieldOrder) {
  nlohmann::ordered_json o;
  o["node_id"] = "ab";
  o["seq"] = 1;
  o["body"] = "{}";
  EXPECT_EQ(*GoJSON(o), R"({"node_id":"ab","seq":1,"body":"{}"})");
}

// The NaN sits inside an array, which shows that a nested failure reaches the caller; the infinity
// is the top-level value.
TEST(GoJSON, NonFiniteFails) {
  auto r = GoJSON(nlohmann::json::array({std::numeric_limits<double>::quiet_NaN()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(GoJSON(nlohmann::json(std::numeric_limits<double>::infinity())).error().Text(), "json: unsupported value: +Inf");
}

// In the second row the literal opens at 2, its escaped quote at 5 is passed over, and the quote
// at 7 closes it, giving 8. In the third, the two backslashes pair up, so the quote at 4 does
// close.
TEST(GoJSON, StringEndSkipsEscapesAndStopsAtTheEnd) {
  struct Case {
    std::string text;
    std::size_t from, want;
  } cases[] = {
      {R"("ab",1)", 0, 4},
      {R"(x:"a\"b" )", 2, 8},
      {R"("a\\"b")", 0, 5},
      {R"("open)", 0, 5},
      {R"("a\)", 0, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONStringEnd(c.text, c.from), c.want) << c.text;
}

TEST(GoJSON, IndentLaysOutMembersAndLeavesStringsAlone) {
  struct Case {
    std::string in, indent, want;
  } cases[] = {
      {"5", " ", "5"},
      {"{}", " ", "{}"},
      {"[[],{}]", " ", "[\n [],\n {}\n]"},
      {R"({"a":"x,{\"}:[","b":[1,{"c":null}]})", " ",
       "{\n \"a\": \"x,{\\\"}:[\",\n \"b\": [\n  1,\n  {\n   \"c\": null\n  }\n ]\n}"},
      {R"({"a":[1,2]})", "  ", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoJSONIndent(c.in, c.indent), c.want) << c.in;
}

}  // namespace
}  // namespace base
