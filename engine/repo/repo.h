#pragma once
// One node's library on disk. The library folder holds the store folder
// ".lirso": the node's identity and settings in "config.json" (mode 0600, it
// holds the node's private seed and the library key), the catalogue
// "db.sqlite" and the blob folder "blobs". Other parts of the engine keep
// further state files beside them.
//
// A Repo is the handle every engine component holds; it is safe to use from
// several tasks at once. Catalogue reads take no lock; every change to the
// replicated catalogue is a signed operation of the log. The store's facets
// (catalogue reads, file writers, peers, roots, the query log, the blob tier,
// snapshots) are classes of their own, reached through the accessors below.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "engine/ops/ops.h"
#include "engine/repo/catalog.h"
#include "engine/repo/config.h"
#include "engine/repo/files.h"
#include "engine/repo/peers.h"
#include "engine/repo/query_log.h"
#include "engine/repo/records.h"
#include "engine/repo/replica_caches.h"
#include "engine/repo/replication.h"
#include "engine/repo/roots.h"
#include "engine/repo/snapshot.h"
#include "engine/repo/tier.h"
#include "engine/repo/write_lock.h"
#include "engine/util/sqlite.h"

namespace kestrune::repo {

inline constexpr std::string_view kStoreDir = ".lirso";
inline constexpr std::string_view kConfigFile = "config.json";
// Files on their way into the store (uploads, ingest batches) wait here.
inline constexpr std::string_view kSpoolDir = "spool";
inline constexpr std::string_view kBlobsDir = "blobs";

// Kind of the ResolveRef failures that say a reference names no single file.
inline constexpr std::string_view kErrUnresolvedRef = "unresolved reference";

class Repo;

// How a store is opened.
struct Options {
  // Where the store's own lines go ("blob tier: ...", "repo: sync round
  // skipped ..."): the standard error stream unless another log is given.
  base::Logf Log = base::StderrLog();
};

// Creates a store in the library folder dir (made with mode 0700 when it does
// not exist) with a fresh Ed25519 identity, then opens it. Fails with
// "repository already exists at <store folder>" when dir already has one.
base::Result<std::unique_ptr<Repo>> Init(const std::string& dir, const std::string& library,
                                         const std::string& node_name, Options opts = {});

// Opens the store of the library that contains dir, looking in dir and then in
// each parent; "not inside a lirso repository" when there is none.
base::Result<std::unique_ptr<Repo>> Open(const std::string& dir, Options opts = {});

// A table or collection name ("sales.table", "lab.sales.collection") as its
// database and table: one ".table" or ".collection" suffix dropped, then the
// text before the first "." is the database, "main" when there is no dot.
std::pair<std::string, std::string> SplitName(std::string_view name);
// The database of SplitName.
std::string DatabaseOf(std::string_view name);
// The canonical form of a name: the database "main" (or an empty one) left
// out, the suffix kept, so that "main.sales.table" becomes "sales.table".
std::string NormalizeName(std::string_view name);

namespace detail {
// The file hashes whose full-text rows may have changed while operations were
// applied; they are refreshed afterwards.
using Touched = std::set<std::string, std::less<>>;
}  // namespace detail

namespace testing {
class Internals;  // testing/store.h
}

class Repo {
 public:
  // --- The store ---

  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // The store folder, ".lirso" itself.
  const std::string& Root() const { return root_; }
  // The store's spool folder, made with mode 0700 when missing: files written
  // there are nobody else's to read, unlike in the shared temporary folder.
  base::Result<std::string> SpoolDir() const;
  // "config.json" as read at open.
  const repo::Config& Config() const { return config_; }
  // The catalogue, for the plain reads other parts make of its tables.
  util::Database& DB() const { return *db_; }
  // Where the store's lines go, for the parts that speak for it.
  const base::Logf& Log() const { return log_; }
  // A top-level string of "config.json"; empty when absent or not a string.
  std::string rawString(std::string_view key) const;
  // The library key; a node holds it when this is not empty.
  std::string EncryptionKey() const;
  // Earlier library keys; empty when absent or not a list of strings.
  std::vector<std::string> EncryptionKeyHistory() const;
  // Registers fn to run when the store closes; false, with fn dropped, once
  // the store has closed.
  bool OnClose(std::function<void()> fn);
  // Runs the close hooks in order, then closes the catalogue; call it after
  // every task using the handle has stopped. A second call does nothing.
  base::Result<void> Close();

  // --- The signed operation log ---

  // Signs, stores and applies one operation of this node, full-text rows
  // included, in one transaction: on a failure nothing of it remains.
  base::Result<ops::Op> AppendOp(std::string_view type, const nlohmann::json& body);
  // The highest row number of ops, a change counter of the whole catalogue; 0
  // when the log is empty or unreadable.
  std::int64_t OpsHigh();
  // Every operation held that theirs lacks, by node id, then by sequence.
  base::Result<std::vector<ops::Op>> OpsSince(const ops::VersionVector& theirs);
  // The start of OpsSince while fits accepts each operation, and how many
  // OpsSince holds in all; reads no rows past the first one refused.
  base::Result<OpsPage> OpsSincePage(const ops::VersionVector& theirs,
                                     const std::function<bool(const ops::Op&)>& fits);
  // The highest sequence held of each author, raised to the snapshot floor;
  // cached until the log grows.
  base::Result<ops::VersionVector> Vector();
  // Checks, stores and applies peers' operations, 256 a transaction; an
  // operation that does not directly follow its author's held ones waits for
  // the peer to offer it again.
  IngestResult IngestOps(std::span<const ops::Op> list);
  // Rebuilds the derived tables and the full-text index from the whole log.
  base::Result<void> ReplayOps();

  // --- Blob files ---

  // "blobs", the hash's first two digits, the rest; fails unless hash is 64
  // lower-case hex digits, so no other text becomes a path.
  base::Result<std::string> BlobPath(std::string_view hash) const;
  // The blob path with ".part" appended: where a download of it is written.
  base::Result<std::string> PartPath(std::string_view hash) const;
  // Whether the blob's file is in the local blob folder.
  bool HasBlobLocal(std::string_view hash) const;
  // Whether this node holds the blob, in the local folder or the blob tier.
  bool HasBlob(std::string_view hash) const;
  // The blob's bytes; "blob is not held locally and no blob tier has it: "
  // and the hash's first 10 digits when it is not held.
  base::Result<std::string> ReadBlob(std::string_view hash);
  // The blob's local path, made present first where the store can; else
  // "blob tier: " and why, once per hash in the log, and the path all the same.
  std::string BlobPathEnsured(std::string_view hash);
  // The blob's local path, fetched back from the tier when only it has the
  // blob; a fetched copy is kept only when its pieces root is the hash.
  base::Result<std::string> EnsureBlob(const base::Context& ctx, std::string_view hash);
  // Moves a finished download into place by rename (a blob already there
  // wins), clears its partial_pieces rows and refreshes its full-text row.
  base::Result<void> AdoptBlob(std::string_view hash, const std::string& download);
  // Copies src, which the caller vouches has that hash, into place by rename;
  // nothing when the blob exists.
  base::Result<void> ImportBlob(std::string_view hash, const std::string& src);
  // The stored piece layer (32-byte piece roots in order); fails when none is
  // stored, as for a one-piece file.
  base::Result<std::string> PieceLayer(std::string_view hash);
  // The pieces held of a download in progress; 0 when none or unreadable.
  std::int64_t PartialPieceCount(std::string_view hash);

  // --- The store's facets, each with its own header ---

  // Catalogue reads: files, names, heads, references, queries (catalog.h).
  repo::Catalog& Catalog() { return catalog_; }
  // Adding, renaming and removing files, and committing tables (files.h).
  FileWriter& Files() { return files_; }
  // Known peers, their addresses and the blobs they hold (peers.h).
  PeerBook& Peers() { return peers_; }
  // The query log (query_log.h).
  repo::QueryLog& QueryLog() { return queryLog_; }
  // Dataset roots (roots.h).
  DatasetRoots& Roots() { return roots_; }
  // The object-store blob tier attached to the library (tier.h).
  BlobTierLink& Tier() { return tier_; }
  // The size of the library and its catalogue snapshot (snapshot.h).
  CatalogSnapshots& Snapshots() { return snapshots_; }
  // The vector last computed and the one last handed to a peer.
  VectorCache& Vectors() { return vectors_; }
  // The live files whose blobs are held here, as last listed
  // (Catalog::LocalBlobHashes fills it).
  BlobListCache& BlobList() { return blobList_; }

 private:
  friend base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root, Options opts);
  friend class BlobTier;
  friend class BlobTierLink;
  friend class Catalog;
  friend class CatalogSnapshots;
  friend class DatasetRoots;
  friend class FileWriter;
  friend class PeerBook;
  friend class QueryLog;
  friend class testing::Internals;
  Repo(std::string root, repo::Config config, std::unique_ptr<util::Database> db, Options opts);

  std::string configPath() const;
  // Sets key to value and rewrites "config.json" whole by a rename, mode 0600.
  base::Result<void> saveConfigField(std::string_view key, const nlohmann::json& value);
  // The catalogue write lock, held until the transaction ends: high for this
  // node's operations, low for background writers.
  std::unique_lock<std::mutex> lockWriteHigh() { return write_.LockHigh(); }
  std::unique_lock<std::mutex> lockWriteLow() { return write_.LockLow(); }

  // AppendOp for a caller that already holds appendMu_.
  base::Result<ops::Op> appendOpLocked(std::string_view type, const nlohmann::json& body);
  // The vector as the log and the floors give it, uncached.
  base::Result<ops::VersionVector> readVector();
  // Forgets the cached vector, for a change that raises it without an operation.
  void resetVectorCache() { vectors_.Reset(); }
  // Valid operations of a peer, applied together.
  using OpChunk = std::span<const ops::Op* const>;
  // One transaction of a peer's operations: first, then the chunks
  // next(false) gives while the transaction's budget lasts (empty: none
  // ready); how many were new here.
  base::Result<std::int64_t> ingestBatch(OpChunk first, const std::function<OpChunk(bool wait)>& next);
  // Stores and applies one chunk inside tx; how many were new here.
  base::Result<std::int64_t> ingestChunk(util::dbq& tx, OpChunk batch);
  // Applies a stored operation and refreshes the full-text rows it touched.
  base::Result<void> applyOp(util::dbq& q, const ops::Op& op);
  // applyOp leaving the refresh of touched to the caller; a non-object body does nothing.
  base::Result<void> applyOpInto(util::dbq& q, const ops::Op& op, detail::Touched& touched);
  // The apply rules of one parsed body, with the operation's time and author.
  base::Result<void> applyParsed(util::dbq& q, std::string_view type, const nlohmann::json& body,
                                 std::int64_t ts, std::string_view origin,
                                 detail::Touched& touched);

  // Replaces hash's full-text row through q; none is written for a file not live.
  base::Result<void> refreshFtsQ(util::dbq& q, std::string_view hash);
  // refreshFtsQ of every touched hash, in order.
  base::Result<void> refreshTouched(util::dbq& q, const detail::Touched& touched);
  // The indexed part of a text-like blob held here: at most 256 KiB, runs of
  // control characters other than tab and line feed made one space.
  std::string extractContent(std::string_view hash, std::string_view mime,
                             std::int64_t length) const;

  // EnsureBlob without a deadline.
  base::Result<std::string> ensureBlob(std::string_view hash);

  const std::string root_;
  repo::Config config_;
  std::unique_ptr<util::Database> db_;
  const base::Logf log_;
  bool txnBatch_;  // txn operations applied by the batched form (LIRSO_TXN_BATCH)
  // The work one ingest transaction may take before it commits.
  std::chrono::nanoseconds ingestWork_ = std::chrono::milliseconds(50);

  WriteLock write_;
  std::mutex appendMu_;  // one local append at a time
  std::mutex ingestMu_;  // one ingest of peers' operations at a time

  VectorCache vectors_;
  BlobListCache blobList_;
  repo::Catalog catalog_;
  FileWriter files_;
  PeerBook peers_;
  repo::QueryLog queryLog_;
  DatasetRoots roots_;
  BlobTierLink tier_;
  CatalogSnapshots snapshots_;

  std::mutex closeMu_;  // guards closeHooks_ and closed_
  std::vector<std::function<void()>> closeHooks_;
  bool closed_ = false;
};

}  // namespace kestrune::repo
