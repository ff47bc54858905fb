#include "engine/repo/write_lock.h"

#include <algorithm>
#include <thread>

namespace kestrune::repo {

namespace {

class SystemClock : public WriteLock::Clock {
 public:
  std::int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void SleepNs(std::int64_t ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
};

SystemClock& TheSystemClock() {
  static SystemClock c;
  return c;
}

constexpr std::int64_t Ns(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

WriteLock::WriteLock(Clock* clock) : clock_(clock != nullptr ? clock : &TheSystemClock()) {}

std::unique_lock<std::mutex> WriteLock::LockHigh() {
  writersWaiting.fetch_add(1);
  std::unique_lock lk(writeMu);
  writersWaiting.fetch_sub(1);
  lastAppend.store(clock_->NowNs());
  return lk;
}

std::unique_lock<std::mutex> WriteLock::LockLow() {
  const std::int64_t now = clock_->NowNs();
  // A clock that stepped back gives a negative gap, which counts as active.
  if (now - lastAppend.load() < Ns(kActivityWindow)) {
    std::int64_t seen = nextLowSlot.load();
    std::int64_t slot = 0;
    do {
      slot = std::max(seen, now);
    } while (!nextLowSlot.compare_exchange_weak(seen, slot + Ns(kSlotSpacing)));
    if (slot > now) clock_->SleepNs(slot - now);
  }
  if (writersWaiting.load() > 0) {
    const std::int64_t start = clock_->NowNs();
    while (writersWaiting.load() > 0 && clock_->NowNs() - start < Ns(kMaxYield)) {
      clock_->SleepNs(Ns(kPoll));
    }
  }
  return std::unique_lock(writeMu);
}

}  // namespace kestrune::repo
