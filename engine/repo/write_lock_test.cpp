#include "engine/repo/write_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kestrune::repo {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// A clock that moves only when told to, and by each sleep when asked to;
// it records every sleep, which returns at once.
class FakeClock : public base::Clock {
 public:
  explicit FakeClock(bool sleeps_advance) : advance_(sleeps_advance) {}
  base::Time Now() override { return base::Time(std::chrono::nanoseconds(now_.load())); }
  bool Sleep(Duration d, const base::Context& = {}) override {
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d.count());
    }
    if (advance_) now_.fetch_add(d.count());
    return true;
  }
  std::int64_t NowNs() const { return now_.load(); }
  void Set(std::int64_t ns) { now_.store(ns); }
  std::vector<std::int64_t> Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  void ClearSleeps() {
    std::lock_guard lk(mu_);
    sleeps_.clear();
  }

 private:
  const bool advance_;
  std::atomic<std::int64_t> now_{1'700'000'000'000 * kMs};
  std::mutex mu_;
  std::vector<std::int64_t> sleeps_;
};

TEST(WriteLock, WithoutLocalWritersBackgroundWritersNeverSleep) {
  auto clock = std::make_shared<FakeClock>(false);
  WriteLock lock(clock);
  for (int i = 0; i < 3; ++i) {
    auto lk = lock.LockLow();
    EXPECT_TRUE(lk.owns_lock());
  }
  EXPECT_TRUE(clock->Sleeps().empty());
}

TEST(WriteLock, BackgroundWritersNearALocalWriteTakeSpacedSlots) {
  auto clock = std::make_shared<FakeClock>(false);
  WriteLock lock(clock);
  { auto lk = lock.LockHigh(); }
  clock->Set(clock->NowNs() + 5 * kMs);
  // Three arrivals at one instant: the first starts now, the others 20 ms apart.
  for (int i = 0; i < 3; ++i) {
    auto lk = lock.LockLow();
  }
  EXPECT_EQ(clock->Sleeps(), (std::vector<std::int64_t>{20 * kMs, 40 * kMs}));
}

TEST(WriteLock, SlotsStopOnceLocalWritingHasBeenQuietForTheWindow) {
  auto clock = std::make_shared<FakeClock>(false);
  WriteLock lock(clock);
  const std::int64_t t0 = clock->NowNs();
  { auto lk = lock.LockHigh(); }
  clock->Set(t0 + 99 * kMs);
  { auto lk = lock.LockLow(); }  // takes the slot at t0 + 99 ms without a wait
  { auto lk = lock.LockLow(); }  // the next slot is 20 ms on
  EXPECT_EQ(clock->Sleeps(), (std::vector<std::int64_t>{20 * kMs}));
  clock->ClearSleeps();
  clock->Set(t0 + 100 * kMs);
  { auto lk = lock.LockLow(); }  // outside the window the reserved slot is ignored
  EXPECT_TRUE(clock->Sleeps().empty());
}

TEST(WriteLock, AClockThatSteppedBackCountsAsActive) {
  auto clock = std::make_shared<FakeClock>(false);
  WriteLock lock(clock);
  const std::int64_t t0 = clock->NowNs();
  { auto lk = lock.LockHigh(); }
  clock->Set(t0 - 5000 * kMs);
  { auto lk = lock.LockLow(); }
  { auto lk = lock.LockLow(); }
  EXPECT_EQ(clock->Sleeps(), (std::vector<std::int64_t>{20 * kMs}));
}

// Slot waits come from the clock, not from the release of the lock: a local
// writer that holds the lock long does not push the slots later.
TEST(WriteLock, SlotsAreReservedWhileALocalWriterHoldsTheLock) {
  auto clock = std::make_shared<FakeClock>(false);
  WriteLock lock(clock);
  auto high = lock.LockHigh();
  std::atomic<int> done{0};
  std::vector<std::jthread> low;
  for (int i = 0; i < 2; ++i) {
    low.emplace_back([&] {
      auto lk = lock.LockLow();
      done.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (clock->Sleeps().size() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(done.load(), 0);
  high.unlock();
  low.clear();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(clock->Sleeps(), (std::vector<std::int64_t>{20 * kMs}));
}

TEST(WriteLock, BackgroundWriterYieldsToAWaitingLocalWriterFor25msThenQueues) {
  auto clock = std::make_shared<FakeClock>(true);
  WriteLock lock(clock);
  auto holder = lock.LockLow();  // a background writer inside its transaction
  std::atomic<bool> high_got{false}, low_got{false};
  std::jthread local([&] {
    auto lk = lock.LockHigh();
    high_got = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lock.WritersWaiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(lock.WritersWaiting(), 1);

  std::jthread background([&] {
    auto lk = lock.LockLow();
    low_got = true;
  });
  while (clock->Sleeps().size() < 25 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  holder.unlock();
  local.join();
  background.join();
  EXPECT_TRUE(high_got && low_got);
  // No slot (no local writer ever acquired before), then 25 polls of 1 ms.
  EXPECT_EQ(clock->Sleeps(), std::vector<std::int64_t>(25, kMs));
}

}  // namespace
}  // namespace kestrune::repo
