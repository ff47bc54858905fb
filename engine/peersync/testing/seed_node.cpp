// Tests only: a node's peer server over a library with the seeding hooks
// installed, in a process of its own so that the once-read seeding limits of
// its environment apply to it alone. Prints "port N", then its log lines, and
// serves until killed.
//
// usage: seed_node <library folder> <seed slot wait in ms>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "engine/peersync/peersync.h"
#include "engine/peersync/seedhooks.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/sync/server.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  if (argc != 3) {
    std::cerr << "usage: seed_node <library folder> <seed slot wait in ms>\n";
    return 2;
  }
  auto r = repo::Open(argv[1]);
  if (!r) {
    std::cerr << r.error().Text() << "\n";
    return 1;
  }
  repo::Peer replica(**r);
  sync::ServerOptions opts;
  opts.Library = (*r)->Config().Library;
  opts.Log = base::Logf([](std::string_view line) { std::cout << line << std::endl; });
  opts.SeedSlotWait = std::chrono::milliseconds(std::atoi(argv[2]));
  sync::ServerHooks hooks;
  hooks.SeedAllowed = peersync::SeedAllowed(**r);
  hooks.SeedAllowedID = peersync::SeedAllowedID(**r);
  hooks.OnHello = peersync::HelloHook(**r);
  hooks.ResolveFile = peersync::ResolveFile(**r);
  sync::Server srv(&replica, std::move(opts), std::move(hooks));
  if (auto l = srv.Listen(); !l) {
    std::cerr << l.error().Text() << "\n";
    return 1;
  }
  std::cout << "port " << srv.Port() << std::endl;
  (void)srv.Serve();
  return 0;
}
