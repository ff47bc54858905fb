#pragma once
// The time and waiting, behind an interface so that tests can script time.

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/timefmt.h"

namespace zelt::platform {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;

  // The wall-clock time now.
  virtual base::Time Now() = 0;
  // Waits d (nothing when d ≤ 0); false when ctx became done first.
  virtual bool Sleep(Duration d, const base::Context& ctx = {}) = 0;
};

// The system's clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace zelt::platform
