#include "engine/ui/helpers.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrune::ui {
namespace {

using nlohmann::json;

TEST(UiHelpers, ReservedCollections) {
  const std::pair<const char*, bool> cases[] = {
      {"_lirso_filters", true},         {"_lirso_notebooks", true}, {"_kafka_offsets", true},
      {"_lirso_stores", true},          {"pipelines.cursors", true}, {"pipelines.cursors.lane1", true},
      {"pipelines.cursorsx", false},    {"pipelines", false},        {"_lirso_filters2", false},
      {"", false},                      {"docs", false},
      {"main._lirso_filters", true},    {"_lirso_filters.collection", true},
      {"main.pipelines.cursors", true}, {"other._lirso_filters", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isReserved(name), want) << name;
}

TEST(UiHelpers, JSONTexts) {
  EXPECT_EQ(jsAny("plain <text>"), "plain <text>");
  EXPECT_EQ(jsAny(json{{"b", 1}, {"a", "<&>"}}), R"({"a":"\u003c\u0026\u003e","b":1})");
  EXPECT_EQ(jsAny(json::array({1, 2.5, nullptr})), "[1,2.5,null]");
  EXPECT_EQ(jsAny(json(std::nan(""))), "");
  EXPECT_EQ(jsFilter(json()), "{}");
  EXPECT_EQ(jsFilter(json::object()), "{}");
  EXPECT_EQ(jsFilter(json{{"x", 1}}), R"({"x":1})");
  EXPECT_EQ(jsFilter("as text"), "as text");
  EXPECT_EQ(sortedKeysOf(json{{"b", 1}, {"B", 2}, {"a", 3}}), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(sortedKeysOf(json::array({1})).empty());
}

TEST(UiHelpers, ParseI64) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"42", 42},
      {"  -17 apples", -17},
      {"+5", 5},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"\t7", 0},  // only spaces lead
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", 0},
      {"12.9", 12},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseI64(text), want) << text;
}

TEST(UiHelpers, RandomIds) {
  auto hex = randHex(8);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 16u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = uuid4();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u) << *id;
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[at], '-') << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UiHelpers, URLEncodeAndSizes) {
  EXPECT_EQ(urlEncode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(urlEncode("ü"), "%C3%BC");
  EXPECT_EQ(urlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(urlEncode("+&="), "%2B%26%3D");
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1 KB"},           {1536, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"},    {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(UiHelpers, CleanRequestPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/status", "/api/status"}, {"/api//status", "/api/status"}, {"/api/./x/../status", "/api/status"},
      {"/api/files/", "/api/files/"}, {"/", "/"},                      {"", "/"},
      {"/..", "/"},                   {"/a/../", "/"},                 {"api", "/api"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(cleanRequestPath(path), want) << path;
}

}  // namespace
}  // namespace kestrune::ui
