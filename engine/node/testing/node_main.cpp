// Tests only: an engine node as a program, started as a user starts one, for
// tests that run nodes in processes of their own. It opens, creates (-library)
// or joins (-join, an invitation link) the library in -dir, records each
// -know node as a known peer speaking the secure wire first, and serves its
// peer port (-port, or one the system picks) and API on loopback. It prints
// "node <node id> <peer port> <API address>" on its first line, logs to the
// standard error stream and serves until SIGINT or SIGTERM.
//   test_node -dir DIR [-library NAME] [-name NAME] [-join LINK]
//             [-know NODEID@HOST:PORT]... [-port N] [-sync-every-ms MS]

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/net/net.h"
#include "engine/node/node.h"
#include "engine/node/testing/run_until_stopped.h"
#include "engine/repo/repo.h"

namespace {

using namespace kestrune;

int Usage() {
  std::fprintf(stderr,
               "usage: test_node -dir DIR [-library NAME] [-name NAME] [-join LINK] [-know NODEID@HOST:PORT]... "
               "[-port N] [-sync-every-ms MS]\n");
  return 2;
}

// Records each NODEID@HOST:PORT in the library of dir, which must hold one.
bool Know(const std::string& dir, const std::vector<std::string>& known) {
  if (known.empty()) return true;
  auto r = repo::Open(dir);
  if (!r) {
    std::fprintf(stderr, "test_node: %s\n", r.error().Text().c_str());
    return false;
  }
  bool ok = true;
  for (const auto& k : known) {
    const auto at = k.find('@');
    auto hp = base::net::SplitHostPort(at == std::string::npos ? "" : k.substr(at + 1));
    if (!hp || !(*r)->Peers().RememberPeer({.NodeID = k.substr(0, at), .Host = hp->Host, .Port = std::atoi(hp->Port.c_str()),
                                    .Name = "known", .WireTls = 1})) {
      std::fprintf(stderr, "test_node: cannot record %s\n", k.c_str());
      ok = false;
    }
  }
  (void)(*r)->Close();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Wine's C runtime buffers a redirected stderr whole: the log would show
  // only when the program ends, or never when it is stopped.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  node::Config cfg;
  cfg.Listen = 0;
  cfg.API = 0;
  cfg.Log = base::StderrLog();
  std::vector<std::string> known;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[i + 1];
    if (flag == "-dir") {
      cfg.Dir = value;
    } else if (flag == "-library") {
      cfg.Library = value;
    } else if (flag == "-name") {
      cfg.Name = value;
    } else if (flag == "-join") {
      cfg.Join = value;
    } else if (flag == "-know") {
      known.push_back(value);
    } else if (flag == "-port") {
      cfg.Listen = std::atoi(value.c_str());
    } else if (flag == "-sync-every-ms") {
      cfg.SyncEvery = std::chrono::milliseconds(std::atoi(value.c_str()));
    } else {
      return Usage();
    }
  }
  if (cfg.Dir.empty()) return Usage();
  if (!cfg.Library.empty() && cfg.Join.empty() && !known.empty()) {
    // The library must be there before its known peers can be.
    auto made = repo::Init(cfg.Dir, cfg.Library, cfg.Name.empty() ? "test" : cfg.Name);
    if (made) (void)(*made)->Close();
  }
  if (!Know(cfg.Dir, known)) return 1;

  return node::testing::RunUntilStopped(std::move(cfg), "test_node");
}
