/*
 * Checks that each reader returns its own type and falls back to an empty value for everything
 * else, and that Int truncates and clamps numbers.
 */
#include "base/lenient_json.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base::lenient {
namespace {

using nlohmann::json;

TEST(LenientJSONTest, MissingKeysAndOtherTypesReadAsEmpty) {
  const json doc = json::parse(R"({"s": "text", "n": 7, "b": true, "a": ["x", 1, null, "y"], "null": null})");
  EXPECT_EQ(Str(doc, "s"), "text");
  EXPECT_EQ(Int(doc, "n"), 7);
  EXPECT_EQ(Float(doc, "n"), 7.0);
  EXPECT_TRUE(Bool(doc, "b"));
  EXPECT_EQ(Strs(doc, "a"), (std::vector<std::string>{"x", "y"}));
  // Each reader finds only its own type: every other key, and a missing one, reads as empty.
  for (const char* key : {"missing", "null", "s", "n", "b", "a"}) {
    SCOPED_TRACE(key);
    const std::string_view k = key;
    if (k != "s") {
      EXPECT_EQ(Str(doc, key), "");
    }
    if (k != "n") {
      EXPECT_EQ(Int(doc, key), 0);
      EXPECT_EQ(Float(doc, key), 0.0);
    }
    if (k != "b") {
      EXPECT_FALSE(Bool(doc, key));
    }
    if (k != "a") {
      EXPECT_TRUE(Strs(doc, key).empty());
    }
  }
  // The array contains the text "s", yet it has no key "s": elements are not taken for keys.
  for (const json& not_object : {json(nullptr), json("s"), json::array({"s"}), json(3)}) {
    EXPECT_EQ(Str(not_object, "s"), "");
    EXPECT_EQ(Int(not_object, "s"), 0);
    EXPECT_FALSE(Bool(not_object, "s"));
  }
}

// The texts reach the different branches of Int: nlohmann parses 42 as unsigned, -42 as signed and
// 1.9 or 1e300 as a double. -1.9 gives -1, not -2, as the fraction is cut toward zero.
TEST(LenientJSONTest, NumbersLoseTheirFractionAndStayInRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"-42", -42},
      {"1.9", 1},
      {"-1.9", -1},
      {"9223372036854775807", kMax},
      {"18446744073709551615", kMax},
      {"-9223372036854775808", kMin},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"\"5\"", 0},
      {"true", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Int(json::parse(c.text)), c.want) << c.text;
  // JSON text cannot express NaN, so this value is built directly.
  EXPECT_EQ(Int(json(std::numeric_limits<double>::quiet_NaN())), 0);
}

}  // namespace
}  // namespace base::lenient
