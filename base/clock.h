#pragma once
// The time and waiting, behind an interface so that tests can step time
// instead of sleeping.

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/timefmt.h"

namespace base {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;

  // The wall-clock time now.
  virtual Time Now() = 0;
  // Waits d (nothing when d ≤ 0); false when ctx became done first.
  virtual bool Sleep(Duration d, const Context& ctx = {}) = 0;
  // Waits until Now() reads at least t; false when ctx became done first.
  virtual bool SleepUntil(Time t, const Context& ctx = {});
};

// The system's clock; the same object on every call.
std::shared_ptr<Clock> SystemClock();

}  // namespace base
