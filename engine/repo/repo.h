#pragma once
// One node's library on disk. The library folder holds the store folder
// ".lirso": the node's identity and settings in "config.json" (mode 0600, it
// holds the node's private seed and the library key), the catalogue
// "db.sqlite" and the blob folder "blobs". Other parts of the engine keep
// further state files beside them.
//
// A Repo is the handle every engine component holds. Each part of the store
// adds its member functions in a source file of its own beside repo.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/ops/ops.h"
#include "engine/repo/catalog_values.h"
#include "engine/repo/config.h"
#include "engine/repo/write_lock.h"
#include "engine/util/sqlite.h"

namespace kestrune::repo {

inline constexpr std::string_view kStoreDir = ".lirso";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kBlobsDir = "blobs";

class Repo;

// The file hashes whose full-text rows may have changed while operations were
// applied; they are refreshed afterwards.
using Touched = std::set<std::string, std::less<>>;

// The derived tables whose rows are settled by last-writer-wins.
enum class LwwTable { kFiles, kMeta, kTags, kRelations };

// What an ingest of peers' operations did. On a failure the counts are those
// of the batches committed before it.
struct IngestResult {
  std::int64_t Applied = 0;   // new to this node, stored and applied
  std::int64_t Rejected = 0;  // not authentic, not stored
  base::Result<void> Err;
};

// Creates a store in the library folder dir (made with mode 0700 when it does
// not exist) with a fresh Ed25519 identity, then opens it. Fails with
// "repository already exists at <store folder>" when dir already has one.
base::Result<std::unique_ptr<Repo>> Init(const std::string& dir, const std::string& library,
                                         const std::string& node_name);

// Opens the store of the library that contains dir, looking in dir and then in
// each parent; "not inside a lirso repository" when there is none.
base::Result<std::unique_ptr<Repo>> Open(const std::string& dir);

// Opens the store folder root itself (the ".lirso" folder).
base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root);

class Repo {
 public:
  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  std::string Root;              // the store folder, ".lirso" itself
  repo::Config Config;           // as read at open
  std::unique_ptr<util::Database> DB;  // the catalogue

  // The string value of a top-level key of "config.json"; empty when the key
  // is absent or its value is not a JSON string.
  std::string rawString(std::string_view key) const;
  // The library key; a node holds it when this is not empty.
  std::string EncryptionKey() const;
  // Earlier library keys; empty when absent or not a list of strings.
  std::vector<std::string> EncryptionKeyHistory() const;

  // Sets key to value (encoded as JSON) and rewrites "config.json" whole,
  // keeping every other key as it was. The file is replaced by a rename, so a
  // crash leaves the old file or the new one, and it keeps mode 0600.
  base::Result<void> saveConfigField(std::string_view key, const nlohmann::json& value);

  // The path of a blob's file: "blobs", the hash's first two digits, the rest.
  // Fails unless hash is 64 lower-case hex digits, so no other text becomes a path.
  base::Result<std::string> BlobPath(std::string_view hash) const;

  // Registers fn to run when the store closes.
  void OnClose(std::function<void()> fn);
  // Runs the close hooks in the order they were registered, then closes the
  // catalogue and gives its result. Must run after every task using the handle
  // has stopped; a second call does nothing.
  base::Result<void> Close();

  // The catalogue write lock: the caller holds it until its transaction has
  // committed or rolled back. Local writers (appending this node's operations)
  // take it high, background writers (ingests, inventories, snapshots) low.
  std::unique_lock<std::mutex> lockWriteHigh() { return write_.LockHigh(); }
  std::unique_lock<std::mutex> lockWriteLow() { return write_.LockLow(); }

  // --- The signed operation log (op_log.cpp) ---

  // Signs, stores and applies one operation of this node with a body that
  // encodes as JSON (normally an object); its full-text rows are refreshed in
  // the same transaction. On a failure nothing of the operation remains.
  base::Result<ops::Op> AppendOp(std::string_view type, const nlohmann::json& body);
  // AppendOp for a caller that already holds appendMu.
  base::Result<ops::Op> appendOpLocked(std::string_view type, const nlohmann::json& body);
  // The highest row number of ops, a change counter of the whole catalogue;
  // 0 when the log is empty or cannot be read.
  std::int64_t OpsHigh();
  // Every operation held that theirs lacks: node ids ascending, sequence
  // ascending within a node.
  base::Result<std::vector<ops::Op>> OpsSince(const ops::VersionVector& theirs);
  // This node's version vector (the highest sequence held of each author,
  // raised to the snapshot floor); cached until the log grows.
  base::Result<ops::VersionVector> Vector();
  // The uncached computation behind Vector.
  base::Result<ops::VersionVector> vector();

  // --- Applying and ingesting operations (apply.cpp, ingest.cpp) ---

  // Checks, stores and applies peers' operations in transactions of at most
  // 256, under the ingest lock and the background side of the write lock. An
  // author's operation is taken only when it directly follows what is held of
  // that author (counting the snapshot floor); a later one is left for the
  // peer to offer again.
  IngestResult IngestOps(std::span<const ops::Op> list);
  // Rebuilds the derived tables and the full-text index from the whole log.
  base::Result<void> ReplayOps();
  // Marks the files deleted with one txn operation; an empty list appends nothing.
  base::Result<void> TombstoneFiles(std::span<const std::string> hashes);

  // Applies a stored operation and refreshes the full-text rows it touched.
  base::Result<void> applyOp(util::dbq& q, const ops::Op& op);
  // The same, collecting the touched hashes for the caller to refresh. A body
  // that is not a JSON object has no effect.
  base::Result<void> applyOpInto(util::dbq& q, const ops::Op& op, Touched& touched);

  // Whether txn operations are applied by the batched form; LIRSO_TXN_BATCH.
  bool txnBatch = TxnBatchOn();

  // --- Full-text index (fts.cpp) ---

  // Replaces the full-text row of hash through q: the old row goes, and a new
  // one is written while the file is live.
  base::Result<void> refreshFtsQ(util::dbq& q, std::string_view hash);
  // refreshFtsQ of every touched hash, in order.
  base::Result<void> refreshTouched(util::dbq& q, const Touched& touched);
  // The indexed part of a text-like blob held here: at most its first 256 KiB,
  // runs of control characters other than tab and line feed made one space.
  std::string extractContent(std::string_view hash, std::string_view mime,
                             std::int64_t length) const;

 private:
  friend base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root);
  Repo(std::string root, repo::Config config, std::unique_ptr<util::Database> db);

  std::string configPath() const;
  // The highest sequence held of node through q, raised to its snapshot floor.
  base::Result<std::int64_t> heldHigh(util::dbq& q, std::string_view node);

  // --- Applying (apply.cpp) ---

  // The apply rules of one parsed body, with the operation's time and author.
  base::Result<void> applyParsed(util::dbq& q, std::string_view type, const nlohmann::json& body,
                                 std::int64_t ts, std::string_view origin, Touched& touched);
  // Whether an operation of time ts by origin may write the row of table with
  // key (its key columns in order): later time wins, an equal time goes to the
  // greater author id byte by byte (a NULL author counts as empty), an equal
  // time and author loses.
  base::Result<bool> wins(util::dbq& q, LwwTable table, std::span<const std::string> key,
                          std::int64_t ts, std::string_view origin);

  // --- Batched apply of a txn (txn_apply.cpp) ---

  // The elements of a txn holding no file_rm, grouped by table and written with
  // one insert-or-update of up to 200 rows a statement, leaving the catalogue
  // as the element-by-element apply does.
  base::Result<void> applyTxnBatched(util::dbq& q, const nlohmann::json& list, std::int64_t ts,
                                     std::string_view origin, Touched& touched);
  base::Result<void> batchFiles(util::dbq& q, const std::vector<const nlohmann::json*>& bodies,
                                std::int64_t ts, std::string_view origin, Touched& touched);
  base::Result<void> batchMeta(util::dbq& q, const std::vector<nlohmann::json>& bodies,
                               std::int64_t ts, std::string_view origin, Touched& touched);
  base::Result<void> batchTags(util::dbq& q, const std::vector<nlohmann::json>& bodies,
                               std::int64_t ts, std::string_view origin, Touched& touched);
  base::Result<void> batchRels(util::dbq& q, const std::vector<nlohmann::json>& bodies,
                               std::int64_t ts, std::string_view origin);

  WriteLock write_;
  std::mutex appendMu;  // one local append at a time
  std::mutex ingestMu;  // one ingest of peers' operations at a time
  std::mutex vecMu;     // guards vecCache and vecHigh
  std::optional<ops::VersionVector> vecCache;  // the last vector computed
  std::int64_t vecHigh = 0;                    // OpsHigh when vecCache was computed
  std::mutex closeMu_;  // guards closeHooks and closed_
  std::vector<std::function<void()>> closeHooks;
  bool closed_ = false;
};

}  // namespace kestrune::repo
