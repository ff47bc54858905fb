#pragma once
// A clock that only moves when a test moves it.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/clock.h"

namespace base {

class ManualClock final : public Clock {
 public:
  // Starts at 2026-01-05 09:00:00 UTC unless told otherwise.
  ManualClock();
  explicit ManualClock(Time start);

  Time Now() override;
  // Waits until the time has been moved past now + d, or ctx is done; with
  // auto-advance on, moves the time by d itself and returns at once.
  bool Sleep(Duration d, const Context& ctx = {}) override;
  // As Sleep, to the time t; with auto-advance on, moves the time to t.
  bool SleepUntil(Time t, const Context& ctx = {}) override;

  // Moves the time forward by d (nothing for d ≤ 0) and wakes every sleeper
  // whose time has come.
  void Advance(Duration d);
  // Makes each later Sleep move the time by its own length instead of waiting.
  void SetAutoAdvance(bool on);
  // Waits, in real time up to timeout, until at least n threads sleep on this
  // clock; true when they do.
  bool WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout);

 private:
  bool SleepUntilLocked(std::unique_lock<std::mutex>& lock, Time until, const Context& ctx);

  std::mutex mu_;  // guards now_, auto_, sleepers_
  std::condition_variable_any cv_;
  Time now_;
  bool auto_ = false;
  std::size_t sleepers_ = 0;
};

}  // namespace base
