#pragma once
// The peer server of a node over its library store.

#include <memory>

#include "base/log.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/sync/server.h"

namespace kestrune::peersync {

// A peer server that owns the store's replica adapter: the store is its
// Local, the store's blob list and digest answer "have", the store's keys
// answer the secure wire and its hellos are remembered with HelloHook. The
// owner may set further hooks before Listen.
class StoreServer : public sync::Server {
 public:
  // r must outlive the server.
  explicit StoreServer(repo::Repo& r);
  // Shuts down before the replica goes, so no connection task outlives it.
  ~StoreServer();

 private:
  repo::Peer replica_;
};

// The server over r at port (0 lets the system choose), logging to log.
std::unique_ptr<StoreServer> NewServer(repo::Repo& r, int port, base::Logf log);

}  // namespace kestrune::peersync
