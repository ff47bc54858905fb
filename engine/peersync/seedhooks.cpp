/*
 * The three factories return closures the peer server calls per request; the rules read the known
 * peers on each call, while file lookups share one index.
 */
#include "engine/peersync/seedhooks.h"

#include <memory>

#include "base/net/net.h"
#include "engine/peersync/peersync.h"
#include "engine/xfer/resolver.h"

namespace kestrune::peersync {

std::function<bool(const std::string& remote)> SeedAllowed(repo::Repo& r) {
  return [&r](const std::string& remote) {
    auto hp = base::net::SplitHostPort(remote);
    const std::string host = hp ? hp->Host : remote;
    if (host == "127.0.0.1" || host == "::1") return true;
    auto peers = r.Peers().KnownPeers(0);
    if (!peers) return false;
    for (const auto& p : *peers) {
      if (!p.Host.empty() && p.Host == host) return true;
    }
    return false;
  };
}

std::function<bool(const std::string& node_id)> SeedAllowedID(repo::Repo& r) { return KnownPeerID(r); }

std::function<std::optional<sync::SeedFile>(std::string_view infohash)> ResolveFile(repo::Repo& r) {
  // Copies of the returned function share this one index.
  auto index = std::make_shared<xfer::SeedResolver>(r);
  return [index](std::string_view infohash) { return index->Resolve(infohash); };
}

}  // namespace kestrune::peersync
