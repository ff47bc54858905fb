#include "internal/question/text.h"

#include <gtest/gtest.h>

namespace zelt::question::text {
namespace {

TEST(Text, TrimSpaceAndFieldsUseUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\u00A0\u3000 a b\t\u2003"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  // A non-breaking space separates words; "é" is not white space.
  auto fields = Fields(" one\u00A0two\u2028 thr\u00E9e ");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], "one");
  EXPECT_EQ(fields[1], "two");
  EXPECT_EQ(fields[2], "thr\u00E9e");
}

TEST(Text, ToLowerMapsUnicodeAndReplacesInvalidBytes) {
  EXPECT_EQ(ToLower("ÄBC \u0130"), "äbc i");
  EXPECT_EQ(ToLower("A\xFFZ"), "a\uFFFDz");
}

TEST(Text, Atoi) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"7", 7},
      {"007", 7},
      {"+5", 5},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"5a", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Atoi(c.in), c.out) << "input " << c.in;
}

}  // namespace
}  // namespace zelt::question::text
