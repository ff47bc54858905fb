// SIGINT and SIGTERM, taken by sigwait on a task of the listener's own;
// SIGUSR1 sent to that task ends it.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/stop_request_internal.h"

namespace base {

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopRequests::Listener::Impl {
  sigset_t set;
  std::atomic<bool> ending{false};
  std::thread task;
};

StopRequests::Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<StopRequests::Listener> StopRequests::Listener::Start(std::shared_ptr<State> state) {
  auto impl = std::make_unique<Impl>();
  sigemptyset(&impl->set);
  sigaddset(&impl->set, SIGINT);
  sigaddset(&impl->set, SIGTERM);
  sigaddset(&impl->set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &impl->set, nullptr);
  Impl* self = impl.get();
  impl->task = std::thread([self, state = std::move(state)] {
    for (;;) {
      int sig = 0;
      sigwait(&self->set, &sig);
      if (sig != SIGUSR1) {
        state->Request();
        return;
      }
      if (self->ending.load()) return;
    }
  });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

StopRequests::Listener::~Listener() {
  impl_->ending.store(true);
  // The task may have returned already, after a request; its handle stays
  // valid until the join.
  pthread_kill(impl_->task.native_handle(), SIGUSR1);
  impl_->task.join();
}

}  // namespace base
