#pragma once
// Tasks that their starter does not wait for, such as a page's command, which
// must not hold up reading the page's next message. The group waits for them
// when it ends, so none outlives what it uses.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace zelt::web {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn in a thread of its own.
  void Go(std::function<void()> fn);
  // Returns once every task started so far has finished.
  void Wait();

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace zelt::web
