// The zelt executable.

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "base/console.h"

int main() {
  // Ctrl-C and a termination request end the program the same orderly way.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fmt::print("Zelt\n{}press Ctrl-C to quit\n", base::marker::kInfo);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  fmt::print("{}stopped\n", base::marker::kDone);
  return 0;
}
