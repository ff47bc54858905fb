/*
 * Wraps the system clock and leaves real waiting to Context::SleepFor, so that the end of a
 * context cuts a sleep short.
 */
#include "base/clock.h"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(Duration d, const Context& ctx) override {
    if (d <= Duration::zero()) return !ctx.Done();
    return ctx.SleepFor(d);
  }
};

}  // namespace

// A t already past gives a negative wait, which RealClock::Sleep answers at once.
bool Clock::SleepUntil(Time t, const Context& ctx) { return Sleep(t - Now(), ctx); }

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace base
