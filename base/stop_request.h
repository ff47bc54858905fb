#pragma once
// Requests from the user or the system that the program stop. On Linux they
// are SIGINT and SIGTERM. On Windows they are Ctrl-C and Ctrl-Break, the
// console closing, log-off and shutdown (the console control handler), and
// WM_CLOSE and the end of the session (WM_QUERYENDSESSION, WM_ENDSESSION) at
// a hidden window of the program's own, which is how a console program that
// uses user32 hears of log-off and shutdown, and how `taskkill` without /F
// asks a program to end.

#include <functional>
#include <memory>
#include <thread>

namespace base {

// Blocks the stop signals in the calling thread, so that the threads it
// starts afterwards inherit the mask and only a StopRequests sees them.
// Call first thing in main; nothing to do on Windows.
void BlockStopSignals();

class StopRequests {
 public:
  // Calls on_stop once, on a task of its own, at the first request.
  explicit StopRequests(std::function<void()> on_stop = {});
  // Stops listening. On Windows the end of a session or a closing console
  // waits for this (up to a bound) before the system ends the process, so
  // that the program's orderly stop can finish first.
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Blocks until a stop has been requested.
  void Wait();

  struct State;
  class Listener;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
  std::function<void()> on_stop_;
  std::thread notifier_;
};

}  // namespace base
