// A test node program's last step: start the node, print the line its test
// reads ("node <id> <peer port> <API address>") and serve until asked to
// stop (SIGINT or SIGTERM; on Windows WM_CLOSE, as ChildProcess::Signal sends).
#pragma once

#include <cstdio>

#include "base/context.h"
#include "base/stop_request.h"
#include "engine/node/node.h"
#include "engine/repo/repo.h"

namespace kestrune::node::testing {

inline int RunUntilStopped(Config cfg, const char* program) {
  // Before the node's threads start, so that they inherit the blocked signals.
  base::StopRequests stop;

  auto n = Node::Start(std::move(cfg));
  if (!n) {
    std::fprintf(stderr, "%s: %s\n", program, n.error().Text().c_str());
    return 1;
  }
  std::printf("node %s %d %s\n", (*n)->Repo().Config().NodeID.c_str(), (*n)->Port(), (*n)->Addr().c_str());
  std::fflush(stdout);
  stop.Wait();
  (void)(*n)->Stop(base::Context());
  return 0;
}

}  // namespace kestrune::node::testing
