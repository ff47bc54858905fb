#pragma once
// Catalogue snapshots: every derived catalogue row with the version vector of
// the node that made it, so that an empty library can start from a peer's
// catalogue instead of fetching its whole history. Shipped and kept as one
// gzip stream of compact JSON.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/ops/ops.h"
#include "engine/util/sqlite.h"

namespace kestrune::repo {

// The size of a library. Files, Tables and Collections count every live
// version; Bytes sums their lengths; CatalogBytes is the length of all
// stored operation bodies.
struct Shape {
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
  std::int64_t Ops = 0;
  std::int64_t CatalogBytes = 0;
  std::int64_t Tables = 0;
  std::int64_t Collections = 0;
};

// The shape under the keys the replication protocol carries: "files",
// "bytes", "ops", "catalog_bytes", "tables", "collections".
std::map<std::string, std::int64_t> ShapeMap(const Shape& s);

// The rows of the derived tables, one record each. Removed rows are carried
// too, since their times and authors settle later writes.

// A files row.
struct snapFile {
  std::string Hash{};
  std::string Name{};
  std::string Mime{};
  std::string Origin{};  // author of the winning operation
  std::int64_t Length = 0;
  std::int64_t PieceLength = 0;
  std::int64_t TS = 0;
  std::int64_t Deleted = 0;
  bool operator==(const snapFile&) const = default;
};
// A meta row.
struct snapMeta {
  std::string Hash{};
  std::string Key{};
  std::string Origin{};
  std::optional<std::string> Value{};  // a NULL value stays NULL
  std::int64_t Deleted = 0;
  std::int64_t TS = 0;
  bool operator==(const snapMeta&) const = default;
};
// A tags row.
struct snapTag {
  std::string Hash{};
  std::string Tag{};
  std::string Origin{};
  std::int64_t Deleted = 0;
  std::int64_t TS = 0;
  bool operator==(const snapTag&) const = default;
};
// A relations row.
struct snapRel {
  std::string From{};
  std::string To{};
  std::string Type{};
  std::string Origin{};
  std::int64_t Deleted = 0;
  std::int64_t TS = 0;
  bool operator==(const snapRel&) const = default;
};
// A piece_layers row.
struct snapLayer {
  std::string Hash{};
  std::string Layer{};  // standard base64 of the piece layer
  bool operator==(const snapLayer&) const = default;
};
// A peer_blobs row: a node that holds a blob.
struct snapHolder {
  std::string NodeID{};
  std::string Hash{};
  std::int64_t TS = 0;
  bool operator==(const snapHolder&) const = default;
};

// A catalogue snapshot as decoded: the vector of the node that made it and
// every derived row.
struct Snapshot {
  ops::VersionVector Vector{};  // of the node that made it
  std::vector<snapFile> Files{};
  std::vector<snapMeta> Meta{};
  std::vector<snapTag> Tags{};
  std::vector<snapRel> Relations{};
  std::vector<snapLayer> PieceLayers{};
  std::vector<snapHolder> Holders{};
  bool operator==(const Snapshot&) const = default;
};

// At most this much decompressed text is read; a longer one fails.
inline constexpr std::size_t kSnapshotTextLimit = std::size_t{1} << 30;

// The stored and shipped bytes: compact JSON with members in field order
// (keys "vector", "files", "meta", "tags", "relations", "piece_layers",
// "holders"; row keys as the field names), the vector's keys in byte order,
// an empty list as null, <, >, & and U+2028/9 escaped; one gzip stream at
// the fastest level.
base::Result<std::string> EncodeSnapshot(const Snapshot& s);

// Reads EncodeSnapshot's bytes, at most limit bytes of text. Unknown keys are
// ignored and absent or null ones read as empty; anything else of the wrong
// type fails, naming where.
base::Result<Snapshot> DecodeSnapshot(std::string_view gz, std::size_t limit = kSnapshotTextLimit);

class Repo;

// A store's size and its catalogue snapshot, made and installed. Owned by the
// store (Repo::Snapshots); safe to use from several tasks at once.
class CatalogSnapshots {
 public:
  CatalogSnapshots(const CatalogSnapshots&) = delete;
  CatalogSnapshots& operator=(const CatalogSnapshots&) = delete;

  // The size of the library, in six single-value reads.
  base::Result<repo::Shape> Shape();
  // EncodeSnapshot of every derived row and the vector, this node added as
  // holder of each live file whose blob it holds.
  base::Result<std::string> Snapshot();
  // Whether the library has no stored operation and no vector floor; false
  // when that cannot be read.
  bool NeedsSnapshot();
  // Installs a received snapshot into an empty library in one transaction,
  // its vector as the floor; the number of live files. "snapshot: " and why
  // for bytes that do not decode.
  base::Result<std::int64_t> ApplySnapshot(std::string_view gz);

 private:
  friend class Repo;
  explicit CatalogSnapshots(Repo& repo) : repo_(repo) {}

  // Writes the snapshot's rows through q, this node's holdings left out, and
  // refreshes the full-text row of each live file.
  base::Result<void> installSnapshot(util::dbq& q, const repo::Snapshot& s);
  // The snapshot the library started from; none when it started empty.
  base::Result<std::optional<repo::Snapshot>> storedSnapshot();

  Repo& repo_;
};

}  // namespace kestrune::repo
