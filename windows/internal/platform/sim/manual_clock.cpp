/*
 * Keeps time as a stored value that moves only through Advance or, in auto mode, through Sleep
 * itself. Sleepers and WaitForSleepers wait on one condition variable, so moving the time or
 * adding a sleeper wakes all of them to recheck their own condition.
 */
#include "windows/internal/platform/sim/manual_clock.h"

namespace zelt::platform::sim {

namespace {
// 2026-01-05T09:00:00Z.
constexpr std::chrono::seconds kDefaultStart{1767603600};
}  // namespace

ManualClock::ManualClock() : ManualClock(base::Time(kDefaultStart)) {}

ManualClock::ManualClock(base::Time start) : now_(start) {}

base::Time ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::Sleep(Duration d, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (d <= Duration::zero()) return !ctx.Done();
  if (auto_) {
    AdvanceLocked(d);
    return !ctx.Done();
  }
  // The deadline is fixed on entry, so small advances add up: a 5 s sleep begun at 10 s ends once
  // now_ reaches 15 s.
  const base::Time until = now_ + std::chrono::duration_cast<base::Time::duration>(d);
  ++sleepers_;
  cv_.notify_all();
  const bool woke = ctx.Wait(cv_, lock, [&] { return now_ >= until; });
  --sleepers_;
  return woke;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  if (d > Duration::zero()) AdvanceLocked(d);
}

void ManualClock::AdvanceLocked(Duration d) {
  now_ += std::chrono::duration_cast<base::Time::duration>(d);
  cv_.notify_all();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  // A thread already waiting in Sleep is not released by this.
  auto_ = on;
}

bool ManualClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace zelt::platform::sim
