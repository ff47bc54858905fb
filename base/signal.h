#pragma once
// A wake-up for waiters: a waiter takes the current event and waits for it to
// close; Notify closes it and puts a fresh one in its place, so every waiter
// that took an event before the Notify wakes, and none is missed.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace base {

class Event {
 public:
  void Close();
  bool Closed() const;
  // Waits until closed or ctx is done; true when closed.
  bool Wait(const Context& ctx = {}) const;
  // As Wait, giving up after timeout.
  bool WaitFor(Context::Clock::duration timeout, const Context& ctx = {}) const;

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

class Signal {
 public:
  Signal() : current_(std::make_shared<Event>()) {}
  // The event that the next Notify closes.
  std::shared_ptr<Event> Current() const;
  void Notify();

 private:
  mutable std::mutex mu_;  // guards current_
  std::shared_ptr<Event> current_;
};

}  // namespace base
