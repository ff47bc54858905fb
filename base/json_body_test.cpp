/*
 * Checks ReadJSONBody, DecodeJSON and FindFold from the outside, mostly with tables of input and
 * expected result. The body tests pin down what counts as one object, how the byte limit is
 * counted and what number types come out. The decoding tests cover bad text inside strings and the
 * nesting bound taken from base/json_raw.h. The lookup test covers keys that differ only in ASCII
 * case. Expected values are built with nlohmann::json, so comparisons are by value and not by
 * text.
 */
#include "base/json_body.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_raw.h"

namespace base {
namespace {

using nlohmann::json;

// Zero bytes give an empty object, but a body of white space alone fails, because once there is
// any byte a value must follow. The rows with text after the object show that the whole body has
// to be consumed, not just its first value.
TEST(ReadJSONBody, OneObjectOrNothing) {
  struct Case {
    std::string body;
    std::optional<json> want;  // nullopt: fails
  } cases[] = {
      {"", json::object()},
      {"null", json::object()},
      {" \r\n\tnull ", json::object()},
      {"{}", json::object()},
      {" {\"a\" : [1, {\"b\":null}] }\n", json{{"a", json::array({1, json{{"b", nullptr}}})}}},
      {"   ", std::nullopt},
      {"\n", std::nullopt},
      {"[]", std::nullopt},
      {"[{}]", std::nullopt},
      {"\"{}\"", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"{},", std::nullopt},
      {"null null", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"{\"a\":01}", std::nullopt},
      {"{\"a\":1", std::nullopt},
      {"{'a':1}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},  // a byte order mark is not white space
      {"{\"a\":\"\xff\"}\xff", std::nullopt},
      {"{\"a\":1}\f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ReadJSONBody(c.body, kJSONBodyLimit);
    if (!c.want) {
      // The message is the same for every kind of bad body; 1048576 in it is kJSONBodyLimit, 1 <<
      // 20, written out.
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().Text(), "invalid JSON body (or larger than the 1048576-byte limit)");
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.body;
  }
}

// The wrapper around the x's is 8 bytes, six in front and two behind, so object(n) needs n to be
// at least 8; a smaller n would wrap the unsigned subtraction.
TEST(ReadJSONBody, LimitCountsEveryByte) {
  // {"k":"xxx…"} of exactly n bytes.
  auto object = [](std::size_t n) { return "{\"k\":\"" + std::string(n - 8, 'x') + "\"}"; };
  const std::size_t limit = kJSONBodyLimit;
  ASSERT_EQ(object(limit).size(), limit);

  auto at = ReadJSONBody(object(limit), limit);
  ASSERT_TRUE(at);
  EXPECT_EQ((*at)["k"].get_ref<const std::string&>().size(), limit - 8);

  auto over = ReadJSONBody(object(limit + 1), limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "invalid JSON body (or larger than the 1048576-byte limit)");

  // White space after the object that runs past the limit is refused too.
  EXPECT_FALSE(ReadJSONBody(object(limit) + " ", limit));
  // The boundary from the other side: limit - 1 bytes of object and one space make exactly limit,
  // which still passes.
  EXPECT_TRUE(ReadJSONBody(object(limit - 1) + " ", limit));

  // This body is 8 bytes long, one more than the limit given, and the message must quote the
  // caller's limit rather than the default.
  auto small = ReadJSONBody("{\"a\": 1}", 7);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "invalid JSON body (or larger than the 7-byte limit)");
}

// The rule holds at both levels: the inner "c" ends as [2], replacing 1 rather than merging with
// it, and the outer "a" ends as a string though it began as a number.
TEST(ReadJSONBody, RepeatedKeyKeepsItsLastValue) {
  auto got = ReadJSONBody(R"({"a":1,"b":{"c":1,"c":[2]},"a":"last"})", kJSONBodyLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::parse(R"({"a":"last","b":{"c":[2]}})"));
}

// One number that cannot be held fails the whole body, even though the other members are fine.
TEST(ReadJSONBody, NumbersKeepTheirKind) {
  auto got = ReadJSONBody(R"({"i":-3,"u":18446744073709551615,"f":1.5,"e":2e3,"huge":1e400000000})", kJSONBodyLimit);
  // 1e400000000 overflows a double: the decoder refuses it.
  EXPECT_FALSE(got);
  // 18446744073709551615 is 2^64 - 1, the largest unsigned value. One more no longer fits and
  // becomes a double, which holds 2^64 exactly, so the equality below is sound. 2e3 is whole but
  // is written with an exponent, so it is a float too.
  got = ReadJSONBody(R"({"i":-3,"u":18446744073709551615,"f":1.5,"e":2e3,"past":18446744073709551616})", kJSONBodyLimit);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["i"].is_number_integer());
  EXPECT_TRUE((*got)["u"].is_number_unsigned());
  EXPECT_TRUE((*got)["f"].is_number_float());
  EXPECT_TRUE((*got)["e"].is_number_float());
  EXPECT_TRUE((*got)["past"].is_number_float());
  EXPECT_EQ((*got)["past"].get<double>(), 18446744073709551616.0);
}

TEST(DecodeJSON, BadTextInStringsDecodesAsReplacement) {
  // The first row splits its literal after \xff because the b that follows is a hex digit and
  // would otherwise be read as part of the escape.
  struct Case {
    std::string text;
    std::string want;  // the decoded string
  } cases[] = {
      {"\"a\xff" "b\"", "a\uFFFD" "b"},
      {"\"\xC3\"", "\uFFFD"},
      {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},  // a surrogate written out in UTF-8
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00x")", "\uFFFDx"},
      {R"("\ud800\ud83d\ude00")", "\uFFFD😀"},
      {R"("\uD83D\uDE00")", "😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
      {R"("\\\ud800")", "\\\uFFFD"},
      {R"("é\u00e9")", "éé"},
  };
  for (const auto& c : cases) {
    auto got = DecodeJSON(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->get<std::string>(), c.want) << c.text;
  }
  // Keys get the same replacement as string values, so the member is found under the repaired
  // name.
  auto key = DecodeJSON("{\"k\xff\":1}");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->contains("k\uFFFD"));
  // Outside a string a bad byte is still a bad byte.
  EXPECT_FALSE(DecodeJSON("[1,\xff]"));
  EXPECT_FALSE(DecodeJSON("\"\\u12\""));
  EXPECT_FALSE(DecodeJSON("\"\\x\""));
}

// The object around the array in the last two checks uses up one level, so only kMaxJSONDepth - 1
// arrays fit inside it.
TEST(DecodeJSON, NestingIsBounded) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(DecodeJSON(nested(kMaxJSONDepth)));
  EXPECT_FALSE(DecodeJSON(nested(kMaxJSONDepth + 1)));
  EXPECT_FALSE(DecodeJSON(std::string(1 << 20, '[')));
  EXPECT_FALSE(ReadJSONBody("{\"a\":" + nested(kMaxJSONDepth) + "}", kJSONBodyLimit));
  EXPECT_TRUE(ReadJSONBody("{\"a\":" + nested(kMaxJSONDepth - 1) + "}", kJSONBodyLimit));
}

// A member holding JSON null is found and gives a pointer to that null, unlike a missing key,
// which gives nullptr.
TEST(FindFold, MatchesKeysWithoutRegardToASCIICase) {
  const json body = json::parse(R"({"Collection":"c","documents":[],"ÉTAT":1,"x":null})");
  struct Case {
    std::string key;
    const char* want;  // the found value as JSON text; null: not found
  } cases[] = {
      {"collection", "\"c\""}, {"COLLECTION", "\"c\""}, {"Documents", "[]"}, {"x", "null"},
      {"collections", nullptr}, {"étAT", nullptr},  // only ASCII letters fold
      {"ÉTAT", "1"},
  };
  for (const auto& c : cases) {
    const json* got = FindFold(body, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.key;
    } else {
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(got->dump(), c.want) << c.key;
    }
  }
  EXPECT_EQ(FindFold(json::array({1}), "a"), nullptr);
  EXPECT_EQ(FindFold(json("a"), "a"), nullptr);
  // "name" sorts after "NAME" and "Name".
  const json several = json::parse(R"({"name":"lower","NAME":"upper","Name":"title"})");
  // In byte order capitals come before small letters, so the keys sort as NAME, Name, name and the
  // last one wins, although it was written first.
  EXPECT_EQ(*FindFold(several, "name"), "lower");
}

}  // namespace
}  // namespace base
