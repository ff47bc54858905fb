#pragma once
// The peer server of a node over its library store.

#include <memory>

#include "base/log.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/sync/server.h"

namespace kestrune::peersync {

namespace detail {
// Holds the replica adapter, so that it exists before the server that serves it.
struct storeReplica {
  explicit storeReplica(repo::Repo& r) : Replica(r) {}
  repo::Peer Replica;
};
}  // namespace detail

// A peer server that owns the store's replica adapter: the store is its
// replica; the store's library and keys, and its identity unless opts names
// one, fill the options; the store's blob list and digest answer "have" and
// its hellos are remembered with HelloHook, whatever hooks says of those
// three; peers are admitted by Admission over the store, and known by
// KnownPeerID, unless hooks names its own.
class StoreServer : private detail::storeReplica, public sync::Server {
 public:
  // r must outlive the server; so must served, which, when given, is answered
  // from instead of r's own replica (a scripted peer in tests).
  StoreServer(repo::Repo& r, sync::ServerOptions opts, sync::ServerHooks hooks, sync::Peer* served = nullptr);
  // Shuts down before the replica goes, so no connection task outlives it.
  ~StoreServer();
};

// The server over r at port (0 lets the system choose), logging to log, with
// the further hooks given.
std::unique_ptr<StoreServer> NewServer(repo::Repo& r, int port, base::Logf log, sync::ServerHooks hooks = {});

}  // namespace kestrune::peersync
