#pragma once
// The peer network's calls as the distributed query makes them, one record
// per library: every entry is the engine's own call unless a test has put
// another in its place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/repo/peers.h"
#include "engine/sync/identity.h"
#include "engine/sync/push.h"
#include "engine/sync/requests.h"
#include "engine/sync/round.h"
#include "engine/xfer/fetch.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct PeerOps {
  // A partial on the peer, its result streamed into out (sync::QueryPeer).
  std::function<std::expected<sync::QueryResult, sync::QueryError>(
      const std::string& host, int port, const std::string& library, const std::string& sql,
      const std::vector<sync::ViewSpec>& views, const std::string& out, std::chrono::nanoseconds timeout, int threads,
      const std::optional<sync::SecCfg>& sec)>
      Query;
  // The peer's bid for n members of a shape (sync::EstimatePeer).
  std::function<base::Result<sync::Estimate>(const std::string& host, int port, const std::string& library,
                                             const std::string& shape, std::int64_t n, std::int64_t budget_ms,
                                             std::chrono::nanoseconds timeout, const std::optional<sync::SecCfg>& sec)>
      Estimate;
  // One exchange with the peer, then its pull of one blob (sync::PushWith
  // with r as the local replica).
  std::function<base::Result<void>(repo::Repo& r, const std::string& host, int port, const std::string& library,
                                   const sync::Identity& id, const sync::PushSettings& cfg)>
      Push;
  // One replication round as client within timeout, what it taught stored in
  // r, the peer's blob list among it (peersync::OnceWithin).
  std::function<base::Result<sync::Result>(repo::Repo& r, const std::string& host, int port,
                                           std::chrono::nanoseconds timeout)>
      Round;
  // The settings for dialling a known peer; none dials plain (xfer::SecFor).
  std::function<std::optional<xfer::SecCfg>(const repo::Repo& r, const repo::PeerInfo& peer)> SecFor;
  // A blob from the holders into r (xfer::WireFetchSwarm).
  std::function<base::Result<void>(repo::Repo& r, std::string_view hash, const std::vector<xfer::Endpoint>& from,
                                   std::chrono::nanoseconds budget)>
      FetchBlob;
};

// The library's record, every entry set.
PeerOps peerOps(repo::Repo& r);
// Puts the set entries of ops in place of the library's; the unset ones
// leave what is there.
void setPeerOps(repo::Repo& r, const PeerOps& ops);

// The dialling form of the transfer component's settings.
std::optional<sync::SecCfg> syncSec(const std::optional<xfer::SecCfg>& sec);

}  // namespace kestrune::lake
