// Tests only: a node that serves partials to its peers, as a program, so that
// each node of a distributed query has its own partial slots, running count
// and failure memory. It runs a node::Node on the library in -dir with its
// peer server and API on loopback at ports the system picks (-port fixes the
// peer port) and the serving hooks installed; -oom N answers the first N
// partials with DuckDB's out-of-memory text. It prints
// "node <node id> <peer port> <API address>" on its first line, logs to the
// standard error stream and serves until SIGINT or SIGTERM.
//   kestrune_sql_node -dir DIR [-port N] [-oom N]

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "engine/lake/scatter/serve.h"
#include "engine/node/node.h"
#include "engine/node/testing/run_until_stopped.h"
#include "engine/repo/repo.h"
#include "engine/sync/server.h"

namespace {

using namespace kestrune;

constexpr const char* kOutOfMemory =
    "Out of Memory Error: failed to allocate data of size 256.0 MiB (1.9 GiB/2.0 GiB used)";

int Usage() {
  std::fprintf(stderr, "usage: kestrune_sql_node -dir DIR [-port N] [-oom N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  node::Config cfg;
  cfg.Listen = 0;
  cfg.API = 0;
  cfg.Log = base::StderrLog();
  int oom = 0;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[i + 1];
    if (flag == "-dir") {
      cfg.Dir = value;
    } else if (flag == "-port") {
      cfg.Listen = std::atoi(value.c_str());
    } else if (flag == "-oom") {
      oom = std::atoi(value.c_str());
    } else {
      return Usage();
    }
  }
  if (cfg.Dir.empty()) return Usage();
  auto left = std::make_shared<std::atomic<int>>(oom);
  cfg.Tune = [left, log = cfg.Log](repo::Repo& r, sync::ServerHooks& hooks) {
    lake::ServePartials(r, hooks, log);
    auto serve = hooks.OnQuery;
    hooks.OnQuery = [serve, left](const std::string& sql, const std::vector<sync::ViewSpec>& views, int threads,
                                  const std::string& proven) -> std::expected<sync::PartialResult, sync::QueryError> {
      if (left->fetch_sub(1) > 0) return std::unexpected(sync::QueryError{.Msg = kOutOfMemory});
      return serve(sql, views, threads, proven);
    };
  };

  return node::testing::RunUntilStopped(std::move(cfg), "kestrune_sql_node");
}
