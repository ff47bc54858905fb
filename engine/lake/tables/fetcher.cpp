/*
 * Decides what brings blobs in from other nodes: the fetcher set for the library or, failing that,
 * one wire fetcher without state of its own that the whole process shares. The replacement sits in
 * the library's state behind a mutex that is held just for the swap or the copy. Callers receive a
 * shared pointer, so a fetcher replaced in the middle of a fetch lives until its last user lets
 * go.
 */
#include "engine/lake/tables/fetcher_internal.h"

#include <map>
#include <mutex>

#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"
#include "engine/xfer/fetch.h"

namespace kestrune::lake {
namespace {

// The peer wire's fetch, each holder dialled with the secure-wire settings
// the store keeps for its node.
class WireFetcher final : public BlobFetcher {
 public:
  base::Result<void> Swarm(repo::Repo& r, std::string_view hash, const std::vector<Endpoint>& endpoints,
                           std::chrono::milliseconds timeout) override {
    std::map<std::string, std::optional<xfer::SecCfg>> secs;
    std::vector<xfer::Endpoint> at;
    at.reserve(endpoints.size());
    for (const Endpoint& e : endpoints) {
      // Each node id is looked up once per call, however many endpoints it has; an id found to
      // have no settings is remembered as such too.
      auto [it, fresh] = secs.try_emplace(e.NodeID);
      if (fresh) it->second = secOf(r, e.NodeID);
      at.push_back({.Host = e.Host, .Port = e.Port, .Sec = it->second});
    }
    return xfer::WireFetchSwarm(r, hash, at, timeout);
  }
  base::Result<void> FromEndpoint(repo::Repo& r, std::string_view hash, const Endpoint& e,
                                  std::chrono::milliseconds timeout) override {
    return xfer::WireFetchEndpoint(r, hash, {.Host = e.Host, .Port = e.Port, .Sec = secOf(r, e.NodeID)}, timeout);
  }

 private:
  static std::optional<xfer::SecCfg> secOf(repo::Repo& r, const std::string& node_id) {
    return node_id.empty() ? std::nullopt : xfer::SecForNodeID(r, node_id);
  }
};

// The fetcher the library's fetches go through when one is set.
struct FetcherSlot {
  explicit FetcherSlot(State&) {}
  std::mutex mu;  // guards fetcher
  std::shared_ptr<BlobFetcher> fetcher;
};

}  // namespace

std::shared_ptr<BlobFetcher> CurrentBlobFetcher(repo::Repo& r) {
  static const auto wire = std::make_shared<WireFetcher>();
  // Kept in a local because slot refers into this state and must not outlive it.
  auto st = StateOf(r);
  auto& slot = st->Part<FetcherSlot>();
  std::lock_guard lk(slot.mu);
  return slot.fetcher ? slot.fetcher : wire;
}

void SetBlobFetcher(repo::Repo& r, std::shared_ptr<BlobFetcher> f) {
  auto st = StateOf(r);
  auto& slot = st->Part<FetcherSlot>();
  std::lock_guard lk(slot.mu);
  slot.fetcher = std::move(f);
}

}  // namespace kestrune::lake
