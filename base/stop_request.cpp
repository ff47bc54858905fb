#include "base/stop_request.h"

#include "base/stop_request_internal.h"

namespace base {

StopRequests::StopRequests(std::function<void()> on_stop)
    : state_(std::make_shared<State>()), on_stop_(std::move(on_stop)) {
  // The listener first: on Linux it blocks the signals in this thread, and
  // the notifier's task inherits that.
  listener_ = Listener::Start(state_);
  notifier_ = std::thread([this] {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->requested || state_->closed; });
    const bool requested = state_->requested;
    lock.unlock();
    if (requested && on_stop_) on_stop_();
  });
}

StopRequests::~StopRequests() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->changed.notify_all();
  }
  listener_.reset();
  notifier_.join();
}

void StopRequests::Wait() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->requested; });
}

}  // namespace base
