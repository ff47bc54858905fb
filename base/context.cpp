/*
 * Implements contexts as shared State objects, each with a stop source, a reason and an optional
 * deadline. Every end goes through State::Finish, whether it comes from a cancel function, the
 * parent's stop callback, the timer thread or a Done call that finds the deadline past. A child
 * registers on its parent's stop token, so an end travels down the tree and never up.
 */
#include "base/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace base {

namespace {

enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kNone};
  std::optional<Clock::time_point> deadline;
  // Carries the parent's end to this child; deregisters itself when the child goes.
  std::optional<std::stop_callback<std::function<void()>>> from_parent;

  State() = default;
  explicit State(std::nostopstate_t) : source(std::nostopstate) {}

  // The first reason wins and later calls do nothing. The reason is stored before the stop is
  // requested, because a child's callback runs inside request_stop and reads it.
  void Finish(int why) {
    int expected = kNone;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

namespace {

// One thread ends contexts at their deadlines, so that stop callbacks and
// token waiters see a deadline as they see a cancel.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process: contexts may outlive statics
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    pending_.emplace(at, std::move(s));
    cv_.notify_all();
  }

 private:
  // thread_ is the last member, so the mutex, condition variable and map exist before Run starts
  // to use them.
  DeadlineTimer() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Context::Clock::now() < first->first) {
        // Add wakes this wait, so that a new, earlier deadline is picked up by starting again from
        // the front of the map.
        cv_.wait_until(lock, first->first);
        continue;
      }
      // The map holds weak pointers, so a pending deadline does not keep a context alive; one that
      // is gone by now is just dropped.
      auto state = first->second.lock();
      pending_.erase(first);
      if (state) {
        // Finish runs stop callbacks on this thread. One that creates a context with a deadline
        // calls Add, which would deadlock if mu_ were still held.
        lock.unlock();
        state->Finish(kDeadline);
        lock.lock();
      }
    }
  }

  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> pending_;
  std::thread thread_;
};

}  // namespace

Context::Context() : state_(std::make_shared<State>(std::nostopstate)) {}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.state_->deadline;
  // Raw pointers, since a shared one to the child inside its own member would keep it alive
  // forever. Destroying the child removes the callback, waiting if it is running on another
  // thread.
  State* raw = s.get();
  const State* p = parent.state_.get();
  // If the parent has already ended, the callback runs right here and the child starts out done.
  s->from_parent.emplace(parent.StopToken(), std::function<void()>([raw, p] {
                           raw->Finish(p->reason.load() == kNone ? kCanceled : p->reason.load());
                         }));
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Finish(kCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = *ctx.state_;
  // A deadline no earlier than the inherited one changes nothing and needs no timer entry, as the
  // parent's end reaches the child anyway.
  if (!s.deadline || deadline < *s.deadline) {
    s.deadline = deadline;
    if (Clock::now() >= deadline) {
      s.Finish(kDeadline);
    } else {
      DeadlineTimer::Get().Add(deadline, ctx.state_);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  if (state_->reason.load() != kNone) return true;
  // The timer thread may lag behind the clock by a moment.
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->Finish(kDeadline);
    return true;
  }
  return false;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  if (state_->reason.load() == kDeadline) return Error("context deadline exceeded", "deadline");
  return Error("context canceled", "canceled");
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so only the time, the context's deadline or a stop request ends the
  // wait; Done then tells whether the context ended.
  WaitFor(cv, lock, d, [] { return false; });
  return !Done();
}

}  // namespace base
