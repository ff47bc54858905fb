/*
 * Keeps a time that moves only through Advance or, with auto-advance on, through the sleeps
 * themselves. One condition variable serves both the sleepers and WaitForSleepers, so changes are
 * announced with notify_all.
 */
#include "base/manual_clock.h"

namespace base {

namespace {
// 2026-01-05T09:00:00Z.
constexpr std::chrono::seconds kDefaultStart{1767603600};
}  // namespace

ManualClock::ManualClock() : ManualClock(Time(kDefaultStart)) {}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::Sleep(Duration d, const Context& ctx) {
  std::unique_lock lock(mu_);
  if (d <= Duration::zero()) return !ctx.Done();
  return SleepUntilLocked(lock, now_ + std::chrono::duration_cast<Time::duration>(d), ctx);
}

bool ManualClock::SleepUntil(Time t, const Context& ctx) {
  std::unique_lock lock(mu_);
  if (t <= now_) return !ctx.Done();
  return SleepUntilLocked(lock, t, ctx);
}

// The caller holds lock and has already returned for a time that is not ahead, so auto-advance
// does not turn the clock back.
bool ManualClock::SleepUntilLocked(std::unique_lock<std::mutex>& lock, Time until, const Context& ctx) {
  if (auto_) {
    now_ = until;
    cv_.notify_all();
    return !ctx.Done();
  }
  ++sleepers_;
  // Tells WaitForSleepers, which waits on the same variable, that the count has grown.
  cv_.notify_all();
  const bool woke = ctx.Wait(cv_, lock, [&] { return now_ >= until; });
  --sleepers_;
  return woke;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  if (d <= Duration::zero()) return;
  now_ += std::chrono::duration_cast<Time::duration>(d);
  cv_.notify_all();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_ = on;
}

bool ManualClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace base
