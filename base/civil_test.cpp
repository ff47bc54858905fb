#include "base/civil.h"

#include <cstdint>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace base {
namespace {

using zelt::testkit::ScopedEnv;

TEST(CivilTest, FieldsOfSecondsAndBack) {
  struct Case {
    std::int64_t secs;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  // Before 1970 and far from it, where the Windows C library gives up.
  const Case cases[] = {
      {0, 1970, 0, 1, 0, 0, 0, 4, 0},
      {-1, 1969, 11, 31, 23, 59, 59, 3, 364},
      {951782400, 2000, 1, 29, 0, 0, 0, 2, 59},
      {-2208988800, 1900, 0, 1, 0, 0, 0, 1, 0},
      {-62135596800, 1, 0, 1, 0, 0, 0, 1, 0},
      {253402300799, 9999, 11, 31, 23, 59, 59, 5, 364},
      {1797366524, 2026, 11, 15, 20, 28, 44, 2, 348},
  };
  for (const auto& c : cases) {
    const std::tm tm = UtcTm(c.secs);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.secs;
    EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
    EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
    EXPECT_EQ(tm.tm_min, c.min) << c.secs;
    EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
    EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
    EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
    EXPECT_EQ(UtcSeconds(tm), c.secs);
  }
}

TEST(CivilTest, FieldsPastTheirRangeCarry) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 12;  // January of the next year
  tm.tm_mday = 32;  // the first of February
  tm.tm_hour = 24;  // and the next day
  EXPECT_EQ(UtcSeconds(tm), UtcSeconds(UtcTm(1769990400)));
  tm = {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = -1;  // December of the year before
  tm.tm_mday = 1;
  EXPECT_EQ(UtcSeconds(tm), 1764547200);
}

TEST(CivilTest, LocalOffsetFollowsTheZone) {
#ifdef _WIN32
  // Wine takes the zone from the machine; whatever it is, an offset is whole
  // quarter hours within a day, at any time the system's rules cover.
  for (std::int64_t secs : {std::int64_t{0}, std::int64_t{-2208988800}, std::int64_t{1797366524}}) {
    const long off = LocalOffset(secs);
    EXPECT_EQ(off % 900, 0) << secs;
    EXPECT_LE(off < 0 ? -off : off, 14 * 3600) << secs;
  }
#else
  struct Case {
    const char* tz;
    std::int64_t secs;
    long offset;
  };
  const Case cases[] = {
      {"<+0530>-5:30", 0, 19800},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782907200, 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1797366524, 3600},
      {"EST5EDT,M4.5.0,M10.5.0", -1, -18000},
      {"UTC0", 1797366524, 0},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(LocalOffset(c.secs), c.offset) << c.tz << " " << c.secs;
  }
#endif
}

}  // namespace
}  // namespace base
