/*
 * Pins ShardHash to known FNV-1a values and KeyText to fixed texts, so that a change that would
 * move documents to other shards fails here.
 */
#include "engine/util/shard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestrune::util {
namespace {

TEST(ShardHash, IsFNV1aOverTheBytes) {
  struct Case {
    std::string in;
    std::uint32_t want;
  } cases[] = {
      {"", 2166136261u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      // Bytes above 0x7f count as unsigned.
      {"\xff", 0x7a0b824eu},
  };
  for (const auto& c : cases) EXPECT_EQ(ShardHash(c.in), c.want) << c.in;
}

TEST(KeyText, StringsAsThemselvesOthersAsGoJSON) {
  const auto doc = nlohmann::json::parse(
      R"({"s":"x y","i":7,"f":7.0,"big":1e21,"b":true,"n":null,"o":{"b":1,"a":"<"},"l":[1,"2"]})");
  struct Case {
    const char* key;
    std::string want;
  } cases[] = {
      {"s", "x y"}, {"i", "7"}, {"f", "7"}, {"big", "1e+21"}, {"b", "true"}, {"n", ""},
      {"o", R"({"a":"\u003c","b":1})"}, {"l", R"([1,"2"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyText(&doc.at(c.key)), c.want) << c.key;
  EXPECT_EQ(KeyText(nullptr), "");
}

}  // namespace
}  // namespace kestrune::util
