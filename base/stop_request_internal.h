#pragma once
// What the shared part of StopRequests and each system's listener share.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/stop_request.h"

namespace base {

// Shared with the system's callbacks, which may run on after the owner is gone.
struct StopRequests::State {
  std::mutex mu;  // guards requested and closed
  std::condition_variable changed;
  bool requested = false;
  bool closed = false;  // the owner has finished with its stop

  void Request() {
    std::lock_guard lock(mu);
    requested = true;
    changed.notify_all();
  }
};

// Listens for the system's requests while it lives, passing them to state.
class StopRequests::Listener {
 public:
  static std::unique_ptr<Listener> Start(std::shared_ptr<State> state);
  ~Listener();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
