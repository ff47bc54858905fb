/*
 * Tables of inputs and expected texts hold the formatters and the duration parser to Go's output,
 * byte for byte. Each test walks its own table, and the tests share nothing but the two extreme
 * durations. One test feeds FormatDuration's texts back through ParseDuration, so that neither can
 * change its form without the other. Rows are compared with EXPECT, which lets later rows run
 * after a mismatch; ASSERT guards the places where a Result's value or error is read next.
 */
#include "base/gofmt.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The two ends of the signed 64-bit nanosecond range. The lower end is one further from zero than
// the upper, so code that negates it as a signed number would overflow; the rows using both catch
// that.
constexpr auto kMaxDuration = nanoseconds(std::numeric_limits<std::int64_t>::max());
constexpr auto kMinDuration = nanoseconds(std::numeric_limits<std::int64_t>::min());

TEST(QuoteTest, MatchesGo) {
  struct Case {
    // A view, so that the row for a NUL byte can give its length of 1; built from the bare
    // literal, the view would end before that byte.
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"it's", R"("it's")"},
      {"a\tb\"\u00e9\x01", R"("a\tb\"é\x01")"},
      {"\a\b\f\n\r\t\v\\", R"("\a\b\f\n\r\t\v\\")"},
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x1f\x7f", R"("\x1f\x7f")"},
      {"\u65e5\u672c\u8a9e", "\"\u65e5\u672c\u8a9e\""},
      {"e\u0301", "\"e\u0301\""},                      // combining mark is printable
      {"\U0001F600", "\"\U0001F600\""},                // symbol outside the BMP
      {"\u00a0", R"("\u00a0")"},                       // no-break space
      {"\u3000", R"("\u3000")"},                       // ideographic space
      {"\u0085", R"("\u0085")"},                       // C1 control
      {"\u00ad", R"("\u00ad")"},                       // soft hyphen (format)
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},                       // line separator
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},                       // private use
      {"\u0378", R"("\u0378")"},                       // unassigned
      {"\U000e0001", R"("\U000e0001")"},               // language tag
      {"\U000f0000", R"("\U000f0000")"},               // private use, plane 15
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\xef\xbf\xbd", "\"\ufffd\""},                  // U+FFFD written out stays
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                         // cut-off sequence
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
  };
  // PrintToString escapes control and invalid bytes, which keeps the failure message readable.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Below one second a single unit carries the fraction, so 1500us is 1.5ms. From one second on, the
// smaller units stay even when they are zero: 3min is 3m0s and 100h is 100h0m0s, with hours never
// turned into days. Zeros at the end of a fraction are dropped.
TEST(FormatDurationTest, MatchesGo) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {61s, "1m1s"},
      {3min, "3m0s"},
      {90min, "1h30m0s"},
      {100h, "100h0m0s"},
      {1h + 15min + 30s + 918273645ns, "1h15m30.918273645s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {-2s, "-2s"},
      {-90min, "-1h30m0s"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  // The raw nanosecond count names the row, since the formatted text is the very thing under test.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// Some rows guard the arithmetic. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
// whole numbers must be read as integers. 0.3333333333333333333h is a hair under 1200000000000ns
// when worked out exactly, yet 20min is expected, so an exact product cut to whole nanoseconds
// would be one short. The last rows add up to exactly either end of the range, in one unit or
// across several.
TEST(ParseDurationTest, Accepts) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.0s", 5s},
      {"5.6s", 5s + 600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1s + 4ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10s + 500ms},
      {"-2m3.4s", -(2min + 3s + 400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14s + 425ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMaxDuration},
      {"9223372036854775.807us", kMaxDuration},
      {"9223372036s854ms775us807ns", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"-2562047h47m16.854775808s", kMinDuration},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // A refused row ends the test here, because *got may only be read when there is a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The messages do not use Quote's form: Quote keeps printable Unicode, while here the micro sign
// comes out as \xc2\xb5. A unit runs on past its letters, so "1s " names the unit "s " with its
// space. 9223372036854ms775us808ns has parts that fit one by one but sum to 2^63, one past the
// upper end. "\xff" "1s" is split because the compiler would read the 1 as another hex digit.
TEST(ParseDurationTest, RejectsWithGoMessages) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2 s", R"(time: unknown unit " s" in duration "2 s")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"\xff" "1s", R"(time: invalid duration "\xff1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

// The cases take in each unit's form, a fraction, a negative value and both ends of the range.
// 1500ns is written with the micro sign, so the parser has to take the non-ASCII unit as well.
TEST(ParseDurationTest, ReadsWhatFormatDurationWrites) {
  const nanoseconds cases[] = {0ns, 1ns, 1500ns, 1500us, 3min, 90min,
                               1h + 15min + 30s + 918273645ns, -2s, kMaxDuration, kMinDuration};
  for (auto d : cases) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.has_value()) << FormatDuration(d) << ": " << got.error().Text();
    EXPECT_EQ(*got, d) << FormatDuration(d);
  }
}

// The digits expected are the fewest that give the same double back, not those of the source.
// 9007199254740993.0 is already 9007199254740992 once compiled, and 0.12345678901234567 prints
// with a final 66. The pairs 123456 and 1234567, and 0.0001 and 0.00001, stand on either side of
// the points where 'g' changes to an exponent.
TEST(FormatFloatTest, MatchesGo) {
  struct Case {
    double in;
    // Strings rather than views, since some rows build their text from a run of zeros and a view
    // of that temporary would dangle.
    std::string f;
    std::string g;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {3, "3", "3"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {1e-7, "0.0000001", "1e-07"},
      {123456, "123456", "123456"},
      {1234567, "1234567", "1.234567e+06"},
      {2e6, "2000000", "2e+06"},
      {1e21, "1000000000000000000000", "1e+21"},
      {1e23, "100000000000000000000000", "1e+23"},
      {1e100, "1" + std::string(100, '0'), "1e+100"},
      {0.12345678901234567, "0.12345678901234566", "0.12345678901234566"},
      {5e-324, "0." + std::string(323, '0') + "5", "5e-324"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0'), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992", "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf", "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in, 'f'), c.f) << c.g;
    EXPECT_EQ(FormatFloat(c.in, 'g'), c.g) << c.g;
  }
}

// How a number is spelled in the JSON decides its form: 7 is parsed as an integer and keeps its
// digits, while 2000000.0 and 1e6 are parsed as floats and take the exponent form. The last row
// lists its keys as b, a, c to show the sorting.
TEST(FormatValueTest, IsGosDefaultForm) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"\"it's\"", "it's"},
      {"7", "7"},
      {"-7", "-7"},
      {"0.00001", "1e-05"},
      {"2000000.0", "2e+06"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {"[1.5,\"x y\",null,[true]]", "[1.5 x y <nil> [true]]"},
      {"{\"b\":[\"x\",\"y\"],\"a\":1,\"c\":{\"d\":1e6}}", "map[a:1 b:[x y] c:map[d:1e+06]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(nlohmann::json::parse(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace base
