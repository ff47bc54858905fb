#pragma once
// The store as the replication protocol sees it: the interfaces the protocol
// takes as its local replica (declared here, beside the store, so that the
// store never depends on the layer above it; engine/sync names them as its
// own), and Peer, the store's adapter that meets them.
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
#include "engine/repo/repo.h"

namespace kestrune::repo {

namespace replica {

// What an ingest of a peer's operations did.
struct IngestCounts {
  std::int64_t Applied = 0;   // new here, stored and applied
  std::int64_t Rejected = 0;  // not authentic
};

// The local replica. A failure ends the exchange it came from; the caller
// reports it and a later exchange tries again.
class Peer {
 public:
  virtual ~Peer() = default;
  // The highest sequence held of each author.
  virtual base::Result<ops::VersionVector> Vector() = 0;
  // The operations held here that theirs lacks.
  virtual base::Result<std::vector<ops::Op>> OpsSince(const ops::VersionVector& theirs) = 0;
  // The start of OpsSince, in its order, while fits accepts each operation
  // (the first refused and all after it are left out), and how many OpsSince
  // gives in all. A store overrides it to read no further than the page.
  virtual base::Result<OpsPage> OpsSincePage(const ops::VersionVector& theirs,
                                             const std::function<bool(const ops::Op&)>& fits);
  // Checks and applies a peer's operations.
  virtual base::Result<IngestCounts> Ingest(std::span<const ops::Op> list) = 0;
};

// A replica that can start from a peer's catalogue snapshot.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  // Whether the library has no history yet and should start from a snapshot.
  virtual bool NeedsSnapshot() = 0;
  // Installs the gzipped snapshot; the number of live files it holds.
  virtual base::Result<std::int64_t> ApplySnapshot(std::string_view gz) = 0;
};

// A replica that can describe its library and ship its catalogue snapshot.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The size of the library: "files", "bytes", "ops", "catalog_bytes",
  // "tables" and "collections".
  virtual base::Result<std::map<std::string, std::int64_t>> Shape() = 0;
  // The gzipped catalogue snapshot.
  virtual base::Result<std::string> Snapshot() = 0;
};

// A replica that remembers the blob list each peer reported last.
class PeerBlobDigester {
 public:
  virtual ~PeerBlobDigester() = default;
  // The digest of the list last stored for the node; empty when none.
  virtual std::string PeerBlobDigest(std::string_view node_id) = 0;
};

}  // namespace replica

// The digest of a blob list: SHA-256, in lower-case hex, of each hash's text
// followed by a zero byte, the hashes in ascending byte order and duplicates
// kept. So two nodes with the same hashes agree whatever their order.
std::string BlobDigest(std::span<const std::string> hashes);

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

  bool NeedsSnapshot() override { return r_.NeedsSnapshot(); }
  base::Result<std::int64_t> ApplySnapshot(std::string_view gz) override {
    return r_.ApplySnapshot(gz);
  }
  base::Result<std::map<std::string, std::int64_t>> Shape() override;
  base::Result<std::string> Snapshot() override { return r_.Snapshot(); }

  std::string PeerBlobDigest(std::string_view node_id) override {
    return r_.PeerBlobDigest(node_id);
  }

  // The hashes of the blobs held here, announced as this node's blob list.
  // While busy: the cached list unchanged.
  base::Result<Repo::BlobList> LocalBlobHashes();
  // The digest of that list, announced so that a peer can skip an unchanged one.
  base::Result<std::string> LocalBlobDigest();

 private:
  Repo& r_;
};

}  // namespace kestrune::repo
