/*
 * An Event stays closed once closed, and Signal hands out the current one until Notify swaps in a
 * fresh event and closes the old.
 */
#include "base/signal.h"

namespace base {

void Event::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Event::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Event::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return closed_; });
}

bool Event::WaitFor(Context::Clock::duration timeout, const Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.WaitFor(cv_, lock, timeout, [&] { return closed_; });
}

std::shared_ptr<Event> Signal::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void Signal::Notify() {
  std::shared_ptr<Event> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(current_, std::make_shared<Event>());
  }
  // Closed after mu_ is released, so woken waiters can call Current without blocking on this
  // Notify.
  old->Close();
}

}  // namespace base
