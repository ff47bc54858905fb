/*
 * Checks the three formatters against tables of inputs and exact texts, chosen around the unit
 * thresholds, rounding ties and the ends of the int64 range.
 */
#include "engine/lake/tables/sizes.h"
#include "engine/lake/tables/sizes_internal.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrune::lake {
namespace {

// As a double this rounds up to 2^63, which is why the expected texts are whole: 2^63 / 2^30 =
// 8589934592 GB and 2^63 / 2^40 = 8388608 TB.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Case {
  std::int64_t n;
  std::string want;
};

// 1280 / 1024 is exactly 1.25 and goes to the even 1.2, while 1792 / 1024 is exactly 1.75 and goes
// to 1.8.
TEST(SizeTexts, HumanBytes) {
  const Case cases[] = {
      {1023, "1023 B"},          {1024, "1.0 KB"},       {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},    {536870912, "512.0 MB"}, {-5, "-5 B"},
      {0, "0 B"},                {kMin, "-9223372036854775808 B"},
      // Rounded as "%.1f" rounds: ties of the exact quotient go to even.
      {1280, "1.2 KB"},          {1792, "1.8 KB"},        {1126, "1.1 KB"},
      {1048575, "1024.0 KB"},    {1073741823, "1024.0 MB"},
      {std::int64_t{1} << 40, "1024.0 GB"}, {kMax, "8589934592.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(SizeTexts, Human) {
  const Case cases[] = {
      {1023, "1023 B"},           {1024, "1.0 KB"},     {1048576, "1.0 MB"},
      {1073741824, "1.00 GB"},    {std::int64_t{1} << 40, "1.00 TB"},
      {-5, "-5 B"},               {0, "0 B"},
      {1280, "1.2 KB"},           {(std::int64_t{9} << 27), "1.12 GB"},  // 1.125
      {(std::int64_t{11} << 37), "1.38 TB"},                               // 1.375
      {(std::int64_t{1} << 40) - 1, "1024.00 GB"}, {kMax, "8388608.00 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

// kMin has a magnitude of 2^63, one more than an int64 can hold, so it exercises the unsigned
// negation in commas.
TEST(SizeTexts, Commas) {
  const Case cases[] = {
      {1234567, "1,234,567"}, {999, "999"},      {1000, "1,000"},  {0, "0"},
      {100000, "100,000"},    {12, "12"},        {-1000, "-1,000"}, {-999, "-999"},
      {kMax, "9,223,372,036,854,775,807"},       {kMin, "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) EXPECT_EQ(commas(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace kestrune::lake
