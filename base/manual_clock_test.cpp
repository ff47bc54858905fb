/*
 * Runs sleepers on real threads against a clock moved by hand. WaitForSleepers is the meeting
 * point: a test moves the time or cancels only after the threads are known to be asleep.
 */
#include "base/manual_clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Real time, as a limit against hanging; a passing run does not wait this long.
constexpr auto kDeadline = 10s;

TEST(ManualClockTest, SleepersWakeOnlyWhenTheTimeReachesThem) {
  ManualClock clock;
  const Time start = clock.Now();
  std::atomic<bool> short_done = false, long_done = false;
  std::atomic<bool> short_ok = false, long_ok = false;
  std::jthread a([&] { short_ok = clock.Sleep(100ms); short_done = true; });
  std::jthread b([&] { long_ok = clock.Sleep(300ms); long_done = true; });
  // Both wake times must be fixed before the clock moves: a Sleep entered after Advance(150ms)
  // would count from 150 ms on.
  ASSERT_TRUE(clock.WaitForSleepers(2, kDeadline));

  clock.Advance(150ms);
  a.join();
  EXPECT_TRUE(short_done);
  EXPECT_TRUE(short_ok);
  // At 150 ms the 100 ms sleeper has left and the 300 ms one remains.
  EXPECT_TRUE(clock.WaitForSleepers(1, kDeadline));
  EXPECT_FALSE(long_done);

  // Zero and negative steps change nothing, so the next 150 ms lands exactly on 300 ms.
  clock.Advance(0ms);
  clock.Advance(-1s);
  EXPECT_FALSE(long_done);
  clock.Advance(150ms);
  b.join();
  EXPECT_TRUE(long_ok);
  EXPECT_EQ(clock.Now(), start + 300ms);
}

TEST(ManualClockTest, CancelEndsASleepEarly) {
  ManualClock clock;
  auto [ctx, cancel] = Context::WithCancel({});
  std::atomic<bool> ok = true;
  // Copies ctx into the closure under its own name, while ok and clock are taken by reference.
  std::jthread t([&, ctx = ctx] { ok = clock.Sleep(1h, ctx); });
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  cancel();
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(clock.Sleep(1s, ctx));
}

TEST(ManualClockTest, AutoAdvanceMovesTheTimeBySleepsThemselves) {
  ManualClock clock(Time(1000s));
  clock.SetAutoAdvance(true);
  EXPECT_TRUE(clock.Sleep(40ms));
  EXPECT_TRUE(clock.Sleep(0ms));
  EXPECT_TRUE(clock.Sleep(-5ms));
  EXPECT_TRUE(clock.Sleep(15ms));
  // 40 ms and 15 ms add up to 55 ms; the zero and negative sleeps between them add nothing.
  EXPECT_EQ(clock.Now(), Time(1000s) + 55ms);
  EXPECT_FALSE(clock.WaitForSleepers(1, 0ms));
}

TEST(ManualClockTest, SleepUntilWakesAtItsTimeAndNotBefore) {
  ManualClock clock;
  const Time start = clock.Now();
  std::atomic<bool> done = false, ok = false;
  std::jthread t([&] { ok = clock.SleepUntil(start + 2s); done = true; });
  ASSERT_TRUE(clock.WaitForSleepers(1, kDeadline));
  clock.Advance(1s);
  EXPECT_TRUE(clock.WaitForSleepers(1, kDeadline));
  EXPECT_FALSE(done);
  clock.Advance(1s);  // exactly the time asked for
  t.join();
  EXPECT_TRUE(ok);

  // A time already passed returns at once; with auto-advance the clock jumps to the time asked for.
  EXPECT_TRUE(clock.SleepUntil(start));
  clock.SetAutoAdvance(true);
  EXPECT_TRUE(clock.SleepUntil(start + 1h));
  EXPECT_EQ(clock.Now(), start + 1h);
  auto [ctx, cancel] = Context::WithCancel({});
  cancel();
  EXPECT_FALSE(clock.SleepUntil(start + 2h, ctx));
}

}  // namespace
}  // namespace base
