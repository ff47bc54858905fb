/*
 * Runs each reader over tables of values and compares the results with a known default. The
 * fixture sets one variable, which all tests share, and a null in a table stands for unset.
 */
#include "base/env.h"

#include <optional>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Env : public ::testing::Test {
 protected:
  // Sets the variable (unsets it for null) until the next Set or the end of the test.
  void Set(const char* v) {
    // Ends the previous setting before the next one is made, so that two never overlap.
    env_.reset();
    env_.emplace(kName, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
  }
  static constexpr const char* kName = "LIRSO_TEST_SETTING";
  std::optional<zelt::testkit::ScopedEnv> env_;
};

// The default 7 appears in no input, so a 7 shows that the value was refused. A leading blank, a
// fraction, a lone sign and a number beyond 64 bits are all refused.
TEST_F(Env, IntKeepsDefaultUnlessWholeDecimal) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {nullptr, 7}, {"", 7}, {"12", 12}, {"-3", -3}, {"+4", 4}, {"0", 0},
      {"12x", 7},   {"x", 7}, {" 5", 7}, {"1.5", 7}, {"99999999999999999999", 7},
      {"+-3", 7},   {"+", 7}, {"-", 7},
  };
  for (const auto& c : cases) {
    Set(c.value);
    EXPECT_EQ(EnvInt(kName, 7), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(Env, TrimmedDropsWhiteSpaceAtEitherEnd) {
  Set(" \t 20 \n");
  EXPECT_EQ(EnvTrimmed(kName), "20");
  Set(nullptr);
  EXPECT_EQ(EnvTrimmed(kName), "");
}

// With a default of true, a false result can only come from the value itself, while "yes" and
// "tRuE" are unknown spellings that leave the default standing.
TEST_F(Env, BoolTakesGoSpellingsOnly) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"1", true}, {"t", true}, {"TRUE", true}, {"True", true}, {"0", false}, {"F", false},
      {"false", false}, {"yes", true}, {"tRuE", true}, {nullptr, true},
  };
  for (const auto& c : cases) {
    Set(c.value);
    EXPECT_EQ(EnvBool(kName, true), c.want) << (c.value ? c.value : "(unset)");
  }
  // An off word for EnvSwitch, but not a spelling EnvBool knows, so the default comes back.
  Set("no");
  EXPECT_FALSE(EnvBool(kName, false));
}

// The four off words run against a default of true, and "1", "yes", "on" and "junk" against false,
// so those results cannot be the default. Unset and blank values return whichever default was
// given.
TEST_F(Env, SwitchIsOffOnlyForItsFourWords) {
  struct Case {
    const char* value;
    bool def;
    bool want;
  } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"", true, true}, {" \t", false, false},
      {"0", true, false},    {"no", true, false},     {"OFF", true, false}, {" False\n", true, false},
      {"1", false, true},    {"yes", false, true},    {"on", false, true},  {"junk", false, true},
      {"00", true, true},    {"n", true, true},       {"f", true, true},
  };
  for (const auto& c : cases) {
    Set(c.value);
    EXPECT_EQ(EnvSwitch(kName, c.def), c.want) << (c.value ? c.value : "(unset)") << " default " << c.def;
  }
}

// One table serves both readers, as EnvPositiveMs only counts the same number in milliseconds. "0"
// and "-5" are valid integers but not above zero, so they give the default 2.
TEST_F(Env, PositiveIntAndMillisecondsTakeOnlyWholeNumbersAboveZero) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {nullptr, 2}, {"", 2},   {"10", 10}, {"+7", 7},  {"1", 1},    {"0", 2},  {"-5", 2},
      {" 5", 2},    {"5 ", 2}, {"5ms", 2}, {"1.5", 2}, {"abc", 2}, {"99999999999999999999", 2},
  };
  for (const auto& c : cases) {
    Set(c.value);
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(EnvPositiveInt(kName, 2), c.want) << shown;
    EXPECT_EQ(EnvPositiveMs(kName, milliseconds(2)), milliseconds(c.want)) << shown;
  }
  Set("0");  // a default of 0 stays reachable
  EXPECT_EQ(EnvPositiveMs(kName, milliseconds(0)), milliseconds(0));
}

// " +7 " is trimmed and then loses its sign, giving 7. The blank inside "5 5" stays and makes it
// no number, and " 0 " is read but not above zero.
TEST_F(Env, TrimmedPositiveIntDropsSurroundingSpaceOnly) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {nullptr, 3}, {"  ", 3}, {" 5", 5}, {"5 \t\n", 5}, {" +7 ", 7}, {" 0 ", 3},
      {" -1", 3},   {"x", 3},  {"5 5", 3}, {"5s", 3},
  };
  for (const auto& c : cases) {
    Set(c.value);
    EXPECT_EQ(EnvPositiveInt(kName, 3, Spaces::kTrimmed), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(Env, DurationAndFloatAndString) {
  Set("1m30s");
  // One minute and 30 seconds, 60 + 30 = 90.
  EXPECT_EQ(EnvDuration(kName, seconds(5)), seconds(90));
  Set("250ms");
  EXPECT_EQ(EnvDuration(kName, seconds(5)), milliseconds(250));
  Set("90");  // a bare number has no unit
  EXPECT_EQ(EnvDuration(kName, seconds(5)), seconds(5));
  Set("0.25");
  EXPECT_DOUBLE_EQ(EnvFloat(kName, 1.0), 0.25);
  Set("abc");
  EXPECT_DOUBLE_EQ(EnvFloat(kName, 1.0), 1.0);
  // The text that is no number for EnvFloat is still a good string value.
  EXPECT_EQ(EnvString(kName, "d"), "abc");
  Set("");
  EXPECT_EQ(EnvString(kName, "d"), "d");
  // Getenv still tells an empty variable from an unset one, though EnvString gives the default for
  // both.
  EXPECT_TRUE(Getenv(kName).has_value());
  Set(nullptr);
  EXPECT_FALSE(Getenv(kName).has_value());
}

}  // namespace
}  // namespace base
