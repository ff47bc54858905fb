/*
 * Local and background writers share one mutex, and atomics beside it decide how long a background
 * writer holds back. LockHigh announces itself and stamps its time; LockLow reads both before it
 * queues.
 */
#include "engine/repo/write_lock.h"

#include <algorithm>

namespace kestrune::repo {

namespace {

constexpr std::int64_t Ns(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

WriteLock::WriteLock(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::SystemClock()) {}

std::int64_t WriteLock::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

void WriteLock::SleepNs(std::int64_t ns) const { clock_->Sleep(std::chrono::nanoseconds(ns)); }

std::unique_lock<std::mutex> WriteLock::LockHigh() {
  writersWaiting.fetch_add(1);
  std::unique_lock lk(writeMu);
  writersWaiting.fetch_sub(1);
  // Stamped at acquisition, not release, so a long hold does not extend the activity window.
  lastAppend.store(NowNs());
  return lk;
}

bool WriteLock::LocalActive() const {
  // A clock that stepped back gives a negative gap, which counts as active.
  return NowNs() - lastAppend.load() < Ns(kActivityWindow);
}

std::unique_lock<std::mutex> WriteLock::LockLow() {
  const std::int64_t now = NowNs();
  if (LocalActive()) {
    std::int64_t seen = nextLowSlot.load();
    std::int64_t slot = 0;
    do {
      // A failed exchange reloads seen, so two writers cannot reserve the same slot. Arrivals
      // together at time T get T, T + 20 ms and T + 40 ms.
      slot = std::max(seen, now);
    } while (!nextLowSlot.compare_exchange_weak(seen, slot + Ns(kSlotSpacing)));
    if (slot > now) SleepNs(slot - now);
  }
  if (writersWaiting.load() > 0) {
    const std::int64_t start = NowNs();
    while (writersWaiting.load() > 0 && NowNs() - start < Ns(kMaxYield)) {
      SleepNs(Ns(kPoll));
    }
  }
  return std::unique_lock(writeMu);
}

}  // namespace kestrune::repo
