#include "windows/internal/platform/clock.h"

namespace zelt::platform {
namespace {

class RealClock final : public Clock {
 public:
  base::Time Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(Duration d, const base::Context& ctx) override {
    if (d <= Duration::zero()) return !ctx.Done();
    return ctx.SleepFor(d);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace zelt::platform
