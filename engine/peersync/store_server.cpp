/*
 * Builds a peer server whose options and hooks are completed from a library store. Both helpers
 * run while the base classes are constructed, so the server starts with its final settings.
 * NewServer is the short way in, for a caller with just a port, a log and hooks.
 */
#include "engine/peersync/store_server.h"

#include "engine/peersync/peersync.h"
#include "engine/util/hex.h"

namespace kestrune::peersync {

namespace {

sync::ServerOptions storeOptions(repo::Repo& r, sync::ServerOptions opts) {
  opts.Library = r.Config().Library;
  // The identity is replaced whole: a NodeName given without a NodeID is lost.
  if (opts.Identity.NodeID.empty()) {
    opts.Identity = {.NodeID = r.Config().NodeID,
                     .NodeName = r.Config().NodeName,
                     .Invite = "",
                     .KeyHolder = !r.EncryptionKey().empty(),
                     .Version = ""};
  }
  // Keys that do not read leave the secure wire refused, not half set.
  auto seed = util::FromHex(r.Config().PrivateKey);
  auto pub = util::FromHex(r.Config().PublicKey);
  opts.PrivSeed.clear();
  opts.Pub.clear();
  if (seed && pub) {
    opts.PrivSeed = std::move(*seed);
    opts.Pub = std::move(*pub);
  }
  return opts;
}

sync::ServerHooks storeHooks(repo::Repo& r, repo::Peer& replica, sync::ServerHooks hooks) {
  // When the local list cannot be read, the cached one answers, and with no cache the answer is
  // empty.
  hooks.Blobs = [&replica, &r] {
    auto list = replica.LocalBlobHashes();
    repo::BlobListCache::List held = list ? *list : r.BlobList().Cached();
    return held ? *held : std::vector<std::string>{};
  };
  hooks.BlobsDigest = [&replica] { return replica.LocalBlobDigest().value_or(""); };
  hooks.OnHello = HelloHook(r);
  if (!hooks.Admission) hooks.Admission = Admission(r);
  if (!hooks.KnownPeer) hooks.KnownPeer = KnownPeerID(r);
  return hooks;
}

}  // namespace

// Bases are built in declaration order, so Replica exists when its address is taken here.
StoreServer::StoreServer(repo::Repo& r, sync::ServerOptions opts, sync::ServerHooks hooks, sync::Peer* served)
    : storeReplica(r),
      sync::Server(served != nullptr ? served : &Replica, storeOptions(r, std::move(opts)),
                   storeHooks(r, Replica, std::move(hooks))) {}

// The farthest time point sets no practical limit on the wait.
StoreServer::~StoreServer() { (void)Shutdown(std::chrono::steady_clock::time_point::max()); }

std::unique_ptr<StoreServer> NewServer(repo::Repo& r, int port, base::Logf log, sync::ServerHooks hooks) {
  sync::ServerOptions opts;
  opts.Port = port;
  opts.Log = std::move(log);
  return std::make_unique<StoreServer>(r, std::move(opts), std::move(hooks));
}

}  // namespace kestrune::peersync
