/*
 * Checks the RFC 3339 formatters, the parser and the local wall-clock fields against tables of
 * instants given as nanosecond counts from 1970. Tests that need a certain local zone set TZ
 * through ScopedEnv before they call the code, and they are built only where TZ names the zone.
 * The parser is held to the instants it accepts, to the exact text of its failures and to a round
 * trip through both formatters.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace base {
namespace {

using std::chrono::nanoseconds;

// Nanoseconds in a second. The tables multiply epoch seconds by it before they add a fraction,
// because At counts in nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t k20261215T202844 = 1797366524;  // 2026-12-15T20:28:44Z
constexpr std::int64_t k20260701T120000 = 1782907200;  // 2026-07-01T12:00:00Z

// Turns nanoseconds since 1970 into a Time. The cast is needed where the system clock ticks more
// coarsely than a nanosecond, since chrono refuses to lose digits implicitly; on such a clock
// whatever is below a tick is cut toward zero.
Time At(std::int64_t ns) { return Time(std::chrono::duration_cast<Time::duration>(nanoseconds(ns))); }

// The two ends of a signed 64-bit nanosecond count, some 292 years either side of 1970: they fall
// in 1677 and in 2262.
const Time kEarliest = At(std::numeric_limits<std::int64_t>::min());
const Time kLatest = At(std::numeric_limits<std::int64_t>::max());

using zelt::testkit::ScopedEnv;

// POSIX zone rules, so the cases do not depend on the installed zone files.
constexpr const char* kUTC = "UTC0";
// POSIX offsets are what is added to local time to reach UTC, so -1 means one hour ahead of it.
// Summer time runs from the last Sunday of March (M3.5.0, at the default 02:00) to the last Sunday
// of October at 03:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Five hours behind UTC, four in summer, which runs from the second Sunday of March to the first
// Sunday of November.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
// A zone name with a sign or digits in it has to stand in angle brackets.
constexpr const char* kIndia = "<+0530>-5:30";

// TZ is how POSIX systems name the local zone; Windows takes its own
// settings (base/civil_test.cpp).
#ifndef _WIN32
TEST(FormatRFC3339Test, LocalTimeWithOffset) {
  struct Case {
    const char* tz;
    Time t;
    std::string_view want;
  };
  // A winter and a summer instant in the same zone show that the offset is the one in force at
  // that instant: 12:00Z in July is 14:00+02:00 in Berlin, while 20:28:44Z in December is
  // 21:28:44+01:00. The Indian row also carries the date over midnight, as 20:28:44 plus 5:30 is
  // 01:58:44 on the 16th.
  const Case cases[] = {
      {kUTC, At(k20261215T202844 * kSecond), "2026-12-15T20:28:44Z"},
      {kBerlin, At(k20261215T202844 * kSecond), "2026-12-15T21:28:44+01:00"},
      {kBerlin, At(k20260701T120000 * kSecond), "2026-07-01T14:00:00+02:00"},
      {kNewYork, At(k20261215T202844 * kSecond), "2026-12-15T15:28:44-05:00"},
      {kNewYork, At(k20260701T120000 * kSecond), "2026-07-01T08:00:00-04:00"},
      {kIndia, At(k20261215T202844 * kSecond), "2026-12-16T01:58:44+05:30"},
      {kUTC, At(k20261215T202844 * kSecond + 999'999'999), "2026-12-15T20:28:44Z"},
      {kUTC, At(-kSecond / 2), "1969-12-31T23:59:59Z"},  // rounds down, not toward 1970
      {kNewYork, At(0), "1969-12-31T19:00:00-05:00"},
  };
  for (const auto& c : cases) {
    // Has to be in place before FormatRFC3339 looks up the local zone. It lives for one pass of
    // the loop, so each case sets its own.
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(FormatRFC3339(c.t), c.want) << c.tz;
  }
}

#endif

TEST(FormatRFC3339NanoTest, UTCWithoutTrailingZeros) {
  ScopedEnv tz("TZ", kBerlin);  // the local zone must not show
  struct Case {
    Time t;
    std::string_view want;
  };
  // Before 1970 the fraction still counts upward from the second below: -1.5 s is -2 s plus .5,
  // hence 23:59:58.5. For kEarliest that second is -9223372037, which no longer fits in 64 bits
  // once it is turned back into nanoseconds, so the row catches a formatter that overflows on the
  // way.
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1), "1970-01-01T00:00:00.000000001Z"},
      {At(k20261215T202844 * kSecond + 123'400'000), "2026-12-15T20:28:44.1234Z"},
      {At(k20261215T202844 * kSecond + 500'000'000), "2026-12-15T20:28:44.5Z"},
      {At(k20261215T202844 * kSecond), "2026-12-15T20:28:44Z"},
      {At(-1), "1969-12-31T23:59:59.999999999Z"},
      {At(-3 * kSecond / 2), "1969-12-31T23:59:58.5Z"},
      {At(-2208988800 * kSecond), "1900-01-01T00:00:00Z"},
      {kEarliest, "1677-09-21T00:12:43.145224192Z"},
      {kLatest, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    std::string_view in;
    Time want;
  };
  const Time base = At(k20261215T202844 * kSecond);
  // The first five rows write one instant with different offsets. The offset is taken off the
  // written time, so 21:28:44+01:00 and 15:28:44-05:00 both come to 20:28:44Z. Of the leap days,
  // the one in 2000 is in a century year that has one because it divides by 400.
  const Case cases[] = {
      {"2026-12-15T20:28:44Z", base},
      {"2026-12-15T21:28:44+01:00", base},
      {"2026-12-15T15:28:44-05:00", base},
      {"2026-12-16T01:58:44+05:30", base},
      {"2026-12-15T20:28:44-00:00", base},
      {"2026-12-15T20:28:44.1234Z", base + nanoseconds(123'400'000)},
      {"2026-12-15T20:28:44.5+01:00", At((k20261215T202844 - 3600) * kSecond + 500'000'000)},
      {"2026-12-15T20:28:44.123456789Z", base + nanoseconds(123'456'789)},
      {"2026-12-15T20:28:44.1234567891Z", base + nanoseconds(123'456'789)},  // below 1 ns dropped
      {"1969-12-31T23:59:59.999999999Z", At(-1)},
      {"1900-01-01T00:00:00Z", At(-2208988800 * kSecond)},
      {"2024-02-29T00:00:00Z", At(1709164800 * kSecond)},
      {"2000-02-29T23:59:59Z", At(951868799 * kSecond)},
      {"1677-09-21T00:12:43.145224192Z", kEarliest},
      {"2262-04-11T23:47:16.854775807Z", kLatest},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Stops the test on a failure, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseRFC3339Test, RejectsWithReason) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A field of the wrong shape is reported with the input from that field onward and the piece of
  // the layout it had to match; a field of the right shape but a bad value is reported by its
  // name. The quoted input is escaped, so a newline shows as a backslash and an n. 1900 has no
  // leap day, as it divides by 100 but not by 400, and the last row is one nanosecond past
  // kLatest.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"26-12-15T20:28:44Z",
       R"(parsing time "26-12-15T20:28:44Z" as "2006-01-02T15:04:05Z07:00": cannot parse "26-12-15T20:28:44Z" as "2006")"},
      {"2026-1-15T20:28:44Z",
       R"(parsing time "2026-1-15T20:28:44Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-15T20:28:44Z" as "01")"},
      {"2026-12-15 20:28:44Z",
       R"(parsing time "2026-12-15 20:28:44Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 20:28:44Z" as "T")"},
      {"2026-12-15t20:28:44Z",
       R"(parsing time "2026-12-15t20:28:44Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t20:28:44Z" as "T")"},
      {"2026-12-15T20:28:44",
       R"(parsing time "2026-12-15T20:28:44" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-15T20:28:44z",
       R"(parsing time "2026-12-15T20:28:44z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-12-15T20:28:44+0100",
       R"(parsing time "2026-12-15T20:28:44+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2026-12-15T20:28:44.Z",
       R"(parsing time "2026-12-15T20:28:44.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-00-01T00:00:00Z", R"(parsing time "2026-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T20:60:00Z", R"(parsing time "2026-12-15T20:60:00Z": minute out of range)"},
      {"2026-12-31T23:59:60Z", R"(parsing time "2026-12-31T23:59:60Z": second out of range)"},
      {"2026-12-15T20:28:44+24:00",
       R"(parsing time "2026-12-15T20:28:44+24:00": time zone offset hour out of range)"},
      {"2026-12-15T20:28:44+01:60",
       R"(parsing time "2026-12-15T20:28:44+01:60": time zone offset minute out of range)"},
      {"2026-12-15T20:28:44Zjunk", R"(parsing time "2026-12-15T20:28:44Zjunk": extra text: "junk")"},
      {"2026-12-15T20:28:44+01:00\n",
       R"(parsing time "2026-12-15T20:28:44+01:00\n": extra text: "\n")"},
      {"0001-01-01T00:00:00Z",
       R"(parsing time "0001-01-01T00:00:00Z": outside the range of representable times)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": outside the range of representable times)"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

TEST(ParseRFC3339Test, ReadsWhatTheFormattersWrite) {
  // FormatRFC3339Nano keeps all nine digits, so each instant has to come back exactly, those
  // before 1970 and at both ends of the range included.
  const Time cases[] = {At(0), At(1), At(-1), At(k20261215T202844 * kSecond + 123'400'000),
                        At(-2208988800 * kSecond + 7), kEarliest, kLatest};
  for (Time t : cases) {
    auto nano = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(nano.has_value()) << nano.error().Text();
    EXPECT_EQ(*nano, t) << FormatRFC3339Nano(t);
  }

#ifndef _WIN32
  // A half-hour offset brings the offset's minutes into the round trip. Elsewhere the machine's
  // own zone serves, since the text carries its offset with it.
  ScopedEnv tz("TZ", kIndia);
#endif
  // The .75 s is dropped by FormatRFC3339, so the parsed time is the whole second below.
  const Time t = At(k20261215T202844 * kSecond + 750'000'000);
  auto local = ParseRFC3339(FormatRFC3339(t));
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  EXPECT_EQ(*local, At(k20261215T202844 * kSecond));
}

#ifndef _WIN32
TEST(LocalTmTest, WallClockFields) {
  struct Case {
    const char* tz;
    Time t;
    int year, mon, mday, hour, min, sec;
    // Compared with tm_gmtoff, a field that Windows does not have in std::tm.
    long gmtoff;
  };
  // Months count from 0, so 6 is July. The offset is in seconds east of UTC: 5:30 is 5 * 3600 + 30
  // * 60 = 19800. Fractions round down, which puts -1 ns at 23:59:59 on 31 December 1969.
  const Case cases[] = {
      {kIndia, At(0), 1970, 0, 1, 5, 30, 0, 19800},
      {kBerlin, At(k20260701T120000 * kSecond + 999'999'999), 2026, 6, 1, 14, 0, 0, 7200},
      {kUTC, At(-1), 1969, 11, 31, 23, 59, 59, 0},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    std::tm tm = LocalTm(c.t);
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.tz;
    EXPECT_EQ(tm.tm_mon, c.mon) << c.tz;
    EXPECT_EQ(tm.tm_mday, c.mday) << c.tz;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.tz;
    EXPECT_EQ(tm.tm_min, c.min) << c.tz;
    EXPECT_EQ(tm.tm_sec, c.sec) << c.tz;
    EXPECT_EQ(tm.tm_gmtoff, c.gmtoff) << c.tz;
  }
}

#endif

}  // namespace
}  // namespace base
