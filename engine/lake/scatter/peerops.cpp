#include "engine/lake/scatter/peerops_internal.h"

#include <mutex>

#include "engine/lake/tables/state_internal.h"
#include "engine/peersync/peersync.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

PeerOps engineOps() {
  PeerOps ops;
  ops.Query = sync::QueryPeer;
  ops.Estimate = sync::EstimatePeer;
  ops.Push = [](repo::Repo& r, const std::string& host, int port, const std::string& library,
                const sync::Identity& id, const sync::PushSettings& cfg) {
    repo::Peer local(r);
    return sync::PushWith(host, port, library, id, local, cfg);
  };
  ops.Round = [](repo::Repo& r, const std::string& host, int port, std::chrono::nanoseconds timeout) {
    repo::Peer local(r);
    return peersync::OnceWithin(r, local, host, port, timeout, "");
  };
  ops.SecFor = xfer::SecFor;
  ops.FetchBlob = [](repo::Repo& r, std::string_view hash, const std::vector<xfer::Endpoint>& from,
                     std::chrono::nanoseconds timeout) { return xfer::WireFetchSwarm(r, hash, from, timeout); };
  return ops;
}

struct PeerOpsSlot {
  explicit PeerOpsSlot(State&) : ops(engineOps()) {}
  std::mutex mu;  // guards ops
  PeerOps ops;
};

template <class F>
void replaceSet(F& into, const F& from) {
  if (from) into = from;
}

}  // namespace

PeerOps peerOps(repo::Repo& r) {
  auto st = StateOf(r);
  auto& slot = st->Part<PeerOpsSlot>();
  std::lock_guard lk(slot.mu);
  return slot.ops;
}

void setPeerOps(repo::Repo& r, const PeerOps& ops) {
  auto st = StateOf(r);
  auto& slot = st->Part<PeerOpsSlot>();
  std::lock_guard lk(slot.mu);
  replaceSet(slot.ops.Query, ops.Query);
  replaceSet(slot.ops.Estimate, ops.Estimate);
  replaceSet(slot.ops.Push, ops.Push);
  replaceSet(slot.ops.Round, ops.Round);
  replaceSet(slot.ops.SecFor, ops.SecFor);
  replaceSet(slot.ops.FetchBlob, ops.FetchBlob);
}

std::optional<sync::SecCfg> syncSec(const std::optional<xfer::SecCfg>& sec) {
  if (!sec) return std::nullopt;
  return sync::SecCfg{.PrivSeed = sec->PrivSeed, .Pub = sec->Pub, .ExpectNodeID = sec->ExpectNodeID};
}

}  // namespace kestrune::lake
