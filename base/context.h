#pragma once
// Cancellation passed down to work that may wait: a cancel, an optional
// deadline, and a stop token that both request.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The background context: never done.
  Context();

  // A child that is done when parent is, or once its cancel is called.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also done at the deadline (the earlier of its own and the parent's).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  bool Done() const;
  // Why it is done: "context canceled" or "context deadline exceeded"; nullopt while not done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context becomes done, including at its deadline.
  std::stop_token StopToken() const;

  // Sleeps for d; false when the context became done first.
  bool SleepFor(Clock::duration d) const;

  // Waits on cv until pred holds or the context is done; returns pred().
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    auto tok = StopToken();
    if (auto dl = Deadline()) return cv.wait_until(lock, tok, *dl, pred);
    return cv.wait(lock, tok, pred);
  }
  // As Wait, and also gives up after timeout.
  template <typename Lock, typename Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, Clock::duration timeout, Pred pred) const {
    auto until = Clock::now() + timeout;
    if (auto dl = Deadline(); dl && *dl < until) until = *dl;
    return cv.wait_until(lock, StopToken(), until, pred);
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base
