/*
 * Checks the query and header helpers on literal strings, without a server. The tables cover
 * broken escapes, repeated keys and keys without a value. Param and Params run over the same query
 * and must agree, since both decode and keep the first value.
 */
#include <gtest/gtest.h>

#include "base/http/server.h"

namespace base::http {
namespace {

TEST(PercentDecode, Cases) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::string_view want;
  };
  const Case cases[] = {
      {"a%20b", false, "a b"},
      {"%E2%9C%93", false, "✓"},
      {"a%2Fb", false, "a/b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%zz%4", false, "%zz%4"},  // broken escapes stay as written
      {"100%", false, "100%"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
  }
}

TEST(QueryEscape, Cases) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  // Decoding with plus as space undoes the escaping: the blank travels as +, the plus as %2B and
  // the percent sign as %25.
  EXPECT_EQ(PercentDecode(QueryEscape("x+y z%"), true), "x+y z%");
}

TEST(RequestParam, Cases) {
  Request r;
  // Holds a key without =, an escaped & inside a value, a repeated key and empty parts at the end,
  // which are skipped.
  r.query = "name=J%C3%BCrgen+X&empty=&flag&k%20ey=v%26w&dup=1&dup=2&&";
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"name", "Jürgen X"}, {"empty", ""},  {"flag", ""},
      {"k ey", "v&w"},      {"dup", "1"},   {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Param(c.name), c.want) << c.name;
    auto all = r.Params();
    auto it = all.find(std::string(c.name));
    EXPECT_EQ(it == all.end() ? std::nullopt : std::optional(it->second), c.want) << c.name;
  }
}

TEST(FindHeader, IgnoresCaseAndTakesTheFirst) {
  Headers h = {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(FindHeader(h, "content-type"), "text/plain");
  EXPECT_EQ(FindHeader(h, "X-a"), "1");
  EXPECT_EQ(FindHeader(h, "X-B"), std::nullopt);
}

}  // namespace
}  // namespace base::http
