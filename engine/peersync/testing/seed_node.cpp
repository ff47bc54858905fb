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
  sync::Server srv;
  srv.Library = (*r)->Config().Library;
  srv.Local = &replica;
  srv.Log = base::Logf([](std::string_view line) {
    std::cout << line << std::endl;
  });
  srv.SeedAllowed = peersync::SeedAllowed(**r);
  srv.SeedAllowedID = peersync::SeedAllowedID(**r);
  srv.ResolveFile = peersync::ResolveFile(**r);
  srv.OnHello = peersync::HelloHook(**r);
  srv.SeedSlotWait = std::chrono::milliseconds(std::atoi(argv[2]));
  if (auto l = srv.Listen(); !l) {
    std::cerr << l.error().Text() << "\n";
    return 1;
  }
  std::cout << "port " << srv.Port << std::endl;
  (void)srv.Serve();
  return 0;
}
