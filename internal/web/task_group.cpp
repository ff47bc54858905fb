#include "internal/web/task_group_internal.h"

#include <thread>

namespace zelt::web {

void TaskGroup::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it holds goes before the group may end
    std::lock_guard lock(mu_);
    --running_;
    done_.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace zelt::web
