#pragma once
// Peer, the store's adapter that meets the replication protocol's interfaces
// (replication.h).
//
// A busy catalogue (another writer holding the lock past the busy timeout)
// makes one exchange carry nothing, with a line in the store's log, so the
// next one simply tries again; any other catalogue failure is returned, and
// the protocol ends that round and reports it.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/ops/ops.h"
#include "engine/repo/replication.h"
#include "engine/repo/repo.h"

namespace kestrune::repo {

// The replica adapter over one store. Every piece of its state lives in the
// store, so copies of it share it; r must outlive it. Safe to use from several
// tasks at once.
class Peer : public replica::Peer,
             public replica::Snapshotter,
             public replica::SnapshotSource,
             public replica::PeerBlobDigester {
 public:
  explicit Peer(Repo& r) : r_(r) {}

  // While busy: the vector last handed out, empty when none.
  base::Result<ops::VersionVector> Vector() override;
  // While busy: no operations.
  base::Result<std::vector<ops::Op>> OpsSince(const ops::VersionVector& theirs) override;
  // While busy: no operations and a total of 0.
  base::Result<OpsPage> OpsSincePage(const ops::VersionVector& theirs,
                                     const std::function<bool(const ops::Op&)>& fits) override;
  // While busy: 0 and 0, and the peer offers the rest again later. Batches
  // committed before a failure stay.
  base::Result<replica::IngestCounts> Ingest(std::span<const ops::Op> list) override;

  bool NeedsSnapshot() override { return r_.Snapshots().NeedsSnapshot(); }
  base::Result<std::int64_t> ApplySnapshot(std::string_view gz) override {
    return r_.Snapshots().ApplySnapshot(gz);
  }
  base::Result<std::map<std::string, std::int64_t>> Shape() override;
  base::Result<std::string> Snapshot() override { return r_.Snapshots().Snapshot(); }

  std::string PeerBlobDigest(std::string_view node_id) override {
    return r_.Peers().PeerBlobDigest(node_id);
  }

  // The hashes of the blobs held here, announced as this node's blob list.
  // While busy: the cached list unchanged.
  base::Result<BlobListCache::List> LocalBlobHashes();
  // The digest of that list, announced so that a peer can skip an unchanged one.
  base::Result<std::string> LocalBlobDigest();

 private:
  Repo& r_;
};

}  // namespace kestrune::repo
