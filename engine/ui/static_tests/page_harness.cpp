// page_harness: a real engine node in a fresh temporary library, for the
// browser page's tests. Its API and peer server listen on ports the system
// picks; it prints "api <API address>" on its first line and serves until
// SIGINT or SIGTERM, then removes the library.
//   page_harness [-access] [-name NODE] [-library NAME] [-peer NAME [-peer-version V]]
// -access puts the API behind a connection guard over a policy file in the
// temporary folder (the access routes report its path); without it the node
// has no guard, as the node this system starts. -peer seeds one known peer of
// that name (at an address where nothing answers), announcing version V;
// everything else a test seeds through the API.

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "engine/access/access.h"
#include "engine/keys/keys.h"
#include "engine/node/node.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"
#include "engine/ui/server.h"
#include "engine/util/hex.h"
#include "tests/support/closed_port.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

int Usage() {
  std::fprintf(stderr, "usage: page_harness [-access] [-name NODE] [-library NAME] [-peer NAME [-peer-version V]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags{{"-name", "harbor"}, {"-library", "corvale"}};
  bool guarded = false;
  for (int i = 1; i < argc;) {
    const std::string flag = argv[i++];
    if (flag == "-access") {
      guarded = true;
      continue;
    }
    if (i >= argc || (flag != "-name" && flag != "-library" && flag != "-peer" && flag != "-peer-version")) return Usage();
    flags[flag] = argv[i++];
  }

  // Blocked before the node's threads start, so that they inherit the mask
  // and only sigwait sees the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zelt::testkit::TempDir dir("zelt-page");
  kestrune::node::Config cfg;
  cfg.Dir = dir.Join("library");
  cfg.Library = flags["-library"];
  cfg.Name = flags["-name"];
  cfg.Listen = 0;
  cfg.API = 0;
  // Nothing moves unless a test asks: no rounds with the seeded peer.
  cfg.SyncEvery = -1s;
  cfg.FollowEvery = -1s;
  cfg.Log = base::StderrLog();
  if (guarded) {
    auto guard = std::make_shared<kestrune::access::Guard>(dir.Join("access.json"));
    guard->SetLogf(cfg.Log);
    cfg.TuneAPI = [guard](kestrune::ui::ServerOptions& api, kestrune::ui::ServerHooks&) { api.Access = guard; };
  }
  auto node = kestrune::node::Node::Start(std::move(cfg));
  if (!node) {
    std::fprintf(stderr, "page_harness: %s\n", node.error().Text().c_str());
    return 1;
  }
  if (flags.contains("-peer")) {
    kestrune::repo::PeerInfo peer;
    peer.NodeID = kestrune::util::ToHex(kestrune::keys::Sha256({"page harness peer ", flags["-peer"]}));
    peer.Host = "127.0.0.1";
    peer.Port = zelt::testkit::ClosedPort();
    peer.Name = flags["-peer"];
    peer.Version = flags["-peer-version"];
    if (auto r = (*node)->Repo().Peers().RememberPeer(peer); !r) {
      std::fprintf(stderr, "page_harness: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  std::printf("api %s\n", (*node)->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*node)->Stop(base::Context());
  return 0;
}
