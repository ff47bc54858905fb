/*
 * Checks the system clock in real time: short and past waits succeed, and a cancelled context ends
 * hour-long ones.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockTest, SleepsUntilItsTimeAndStopsWhenTheContextEnds) {
  auto clock = SystemClock();
  EXPECT_EQ(clock, SystemClock());
  const Time until = clock->Now() + 20ms;
  EXPECT_TRUE(clock->SleepUntil(until));
  EXPECT_GE(clock->Now(), until);
  // An hour in the past: nothing to wait for, and still true because the context is not done.
  EXPECT_TRUE(clock->SleepUntil(until - 1h));
  EXPECT_TRUE(clock->Sleep(-1s));

  auto [ctx, cancel] = Context::WithCancel({});
  cancel();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock->Sleep(1h, ctx));
  EXPECT_FALSE(clock->SleepUntil(clock->Now() + 1h, ctx));
  // Neither hour was slept.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace base
