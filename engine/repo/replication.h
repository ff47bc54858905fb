#pragma once
// What the replication protocol needs of a local replica: the interfaces it
// takes, and the records they pass. They are declared here, beside the store,
// so that the store never depends on the layer above it, and this header
// includes no part of the store, so the protocol compiles without it
// (engine/sync names them as its own). The store's adapter is replica.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/ops/ops.h"

namespace kestrune::repo {

// The start of the operations a peer lacks and how many it lacks in all.
struct OpsPage {
  std::vector<ops::Op> Ops;
  std::size_t Total = 0;  // never fewer than Ops holds
};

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

}  // namespace kestrune::repo
