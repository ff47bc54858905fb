// A test node program's last step: start the node, print the line its test
// reads ("node <id> <peer port> <API address>") and serve until SIGINT or
// SIGTERM.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "base/context.h"
#include "engine/node/node.h"
#include "engine/repo/repo.h"

namespace kestrune::node::testing {

inline int RunUntilStopped(Config cfg, const char* program) {
  // Blocked before the node's threads start, so that they inherit the mask
  // and only sigwait sees the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto n = Node::Start(std::move(cfg));
  if (!n) {
    std::fprintf(stderr, "%s: %s\n", program, n.error().Text().c_str());
    return 1;
  }
  std::printf("node %s %d %s\n", (*n)->Repo().Config().NodeID.c_str(), (*n)->Port(), (*n)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*n)->Stop(base::Context());
  return 0;
}

}  // namespace kestrune::node::testing
