#pragma once
// The store as the replication protocol sees it. A busy catalogue (another
// writer holding the lock past the busy timeout) makes one exchange carry
// nothing, with a line on the standard error stream, so the next one simply
// tries again; any other catalogue failure is returned, and the protocol
// ends that round and reports it.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/repo/repo.h"
#include "engine/sync/replica.h"

namespace kestrune::repo {

// The digest of a blob list: SHA-256, in lower-case hex, of each hash's text
// followed by a zero byte, the hashes in ascending byte order and duplicates
// kept. So two nodes with the same hashes agree whatever their order.
std::string BlobDigest(std::span<const std::string> hashes);

// The replica adapter over one store. Holds no state of its own; R must
// outlive it. Safe to use from several tasks at once.
class Peer : public sync::Peer,
             public sync::Snapshotter,
             public sync::SnapshotSource,
             public sync::PeerBlobDigester {
 public:
  explicit Peer(Repo& r) : R(r) {}

  Repo& R;

  // While busy: the vector last handed out, empty when none.
  base::Result<ops::VersionVector> Vector() override;
  // While busy: no operations.
  base::Result<std::vector<ops::Op>> OpsSince(const ops::VersionVector& theirs) override;
  // While busy: 0 and 0, and the peer offers the rest again later. Batches
  // committed before a failure stay.
  base::Result<sync::IngestCounts> Ingest(std::span<const ops::Op> list) override;

  bool NeedsSnapshot() override { return R.NeedsSnapshot(); }
  base::Result<std::int64_t> ApplySnapshot(std::string_view gz) override {
    return R.ApplySnapshot(gz);
  }
  base::Result<std::map<std::string, std::int64_t>> Shape() override;
  base::Result<std::string> Snapshot() override { return R.Snapshot(); }

  std::string PeerBlobDigest(std::string_view node_id) override {
    return R.PeerBlobDigest(node_id);
  }

  // The hashes of the blobs held here, announced as this node's blob list.
  // While busy: the cached list unchanged.
  base::Result<Repo::BlobList> LocalBlobHashes();
  // The digest of that list, announced so that a peer can skip an unchanged one.
  base::Result<std::string> LocalBlobDigest();
};

}  // namespace kestrune::repo
