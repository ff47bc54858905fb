#pragma once
// A closable queue with an optional bound, shared by producer and consumer tasks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace base {

template <typename T>
class Queue {
 public:
  // capacity 0 means no bound.
  explicit Queue(std::size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds v, waiting while the queue is full; false when closed or ctx is done.
  bool Push(T v, const Context& ctx = {}) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || !Full(); }) || closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Adds v only when there is room at once.
  bool TryPush(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || Full()) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Takes the oldest item, waiting for one; nullopt once closed and drained, or when ctx is done.
  std::optional<T> Pop(const Context& ctx = {}) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }
  // Refuses further pushes; items already queued can still be taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool Full() const { return capacity_ != 0 && items_.size() >= capacity_; }
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
