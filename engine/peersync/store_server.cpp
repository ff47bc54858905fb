#include "engine/peersync/store_server.h"

#include "engine/peersync/peersync.h"
#include "engine/util/hex.h"

namespace kestrune::peersync {

StoreServer::StoreServer(repo::Repo& r) : replica_(r) {
  Library = r.Config().Library;
  Identity = {.NodeID = r.Config().NodeID,
              .NodeName = r.Config().NodeName,
              .Invite = "",
              .KeyHolder = !r.EncryptionKey().empty(),
              .Version = ""};
  Local = &replica_;
  // Keys that do not read leave the secure wire refused, not half set.
  auto seed = util::FromHex(r.Config().PrivateKey);
  auto pub = util::FromHex(r.Config().PublicKey);
  if (seed && pub) {
    PrivSeed = std::move(*seed);
    Pub = std::move(*pub);
  }
  Blobs = [this, &r] {
    auto list = replica_.LocalBlobHashes();
    repo::Repo::BlobList held = list ? *list : r.CachedBlobHashes();
    return held ? *held : std::vector<std::string>{};
  };
  BlobsDigest = [this] { return replica_.LocalBlobDigest().value_or(""); };
  OnHello = HelloHook(r);
}

StoreServer::~StoreServer() { (void)Shutdown(std::chrono::steady_clock::time_point::max()); }

std::unique_ptr<StoreServer> NewServer(repo::Repo& r, int port, base::Logf log) {
  auto s = std::make_unique<StoreServer>(r);
  s->Port = port;
  s->Log = std::move(log);
  return s;
}

}  // namespace kestrune::peersync
