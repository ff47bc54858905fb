#pragma once
// A clock that only moves when a test moves it.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "windows/internal/platform/clock.h"

namespace zelt::platform::sim {

class ManualClock final : public Clock {
 public:
  // Starts at 2026-01-05 09:00:00 UTC unless told otherwise.
  ManualClock();
  explicit ManualClock(base::Time start);

  base::Time Now() override;
  // Waits until the time has been moved past now + d, or ctx is done; with
  // auto-advance on, moves the time by d itself and returns at once.
  bool Sleep(Duration d, const base::Context& ctx = {}) override;

  // Moves the time forward by d (nothing for d ≤ 0) and wakes every sleeper
  // whose time has come.
  void Advance(Duration d);
  // Makes each later Sleep move the time by its own length instead of waiting.
  void SetAutoAdvance(bool on);
  // Waits, in real time up to timeout, until at least n threads sleep on this
  // clock; true when they do.
  bool WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout);

 private:
  void AdvanceLocked(Duration d);

  std::mutex mu_;  // guards now_, auto_, sleepers_
  std::condition_variable_any cv_;
  base::Time now_;
  bool auto_ = false;
  std::size_t sleepers_ = 0;
};

}  // namespace zelt::platform::sim
