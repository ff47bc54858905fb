#pragma once
// One node's library on disk. The library folder holds the store folder
// ".lirso": the node's identity and settings in "config.json" (mode 0600, it
// holds the node's private seed and the library key), the catalogue
// "db.sqlite" and the blob folder "blobs". Other parts of the engine keep
// further state files beside them.
//
// A Repo is the handle every engine component holds; it is safe to use from
// several tasks at once. Catalogue reads take no lock; every change to the
// replicated catalogue is a signed operation of the log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "engine/repo/config.h"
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

namespace kestrune::s3lite {
struct Opened;
}

namespace kestrune::repo {

inline constexpr std::string_view kStoreDir = ".lirso";
inline constexpr std::string_view kConfigFile = "config.json";
// Files on their way into the store (uploads, ingest batches) wait here.
inline constexpr std::string_view kSpoolDir = "spool";
inline constexpr std::string_view kBlobsDir = "blobs";

// Kind of the ResolveRef failures that say a reference names no single file.
inline constexpr std::string_view kErrUnresolvedRef = "unresolved reference";

class Repo;
class ListingIndex;  // listing.h, which callers of Repo::Listing include
struct TableEntry;   // manifest.h, which callers of Repo::CommitTables include
struct TableResult;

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

  // --- Adding, renaming and removing files ---

  // Copies a local file into the blob folder under the pieces root of what was
  // copied, touching no catalogue row; "refusing to add an empty file".
  base::Result<ImportedFile> ImportFile(const std::string& path, std::string_view name);
  // Imports a file and records it in one txn: its file_add; for another
  // earlier version prev, the "prev-version" relation and prev's tags and meta
  // (keys of meta excepted); then tags and meta. An empty name takes the
  // path's last element; nothing is recorded on a failure.
  base::Result<AddedFile> addFileInner(const std::string& path, std::string_view name,
                                       std::string_view prev, std::span<const std::string> tags,
                                       const std::map<std::string, std::string>& meta);
  // addFileInner with the earlier version resolved from opts.Update ("update
  // ref: " and why when it cannot be).
  base::Result<AddResult> AddFileFull(const std::string& path, const AddOpts& opts);
  // Renames the file with one file_add; nothing for the same name, "unknown
  // file <hash>" for a hash with no record.
  base::Result<void> RenameFile(std::string_view hash, std::string_view name);
  // Marks the files deleted with one txn; an empty list appends nothing.
  base::Result<void> TombstoneFiles(std::span<const std::string> hashes);

  // --- Files, names, heads and references ---

  // The record of hash, removed files included; "unknown file <hash>".
  base::Result<FileRec> FileRecord(std::string_view hash);
  // The live tags in byte order; empty when the read fails.
  std::vector<std::string> GetTags(std::string_view hash);
  // The live meta entries (a NULL value reads as ""); none at all when the
  // read fails, so that a failure is not taken for a file without meta.
  std::optional<std::map<std::string, std::string>> GetMeta(std::string_view hash);
  // Whether no live "prev-version" relation points to hash; true when the
  // read fails.
  bool IsHead(std::string_view hash);
  // The hash a reference names: 64 hex digits a hash ("no file with hash
  // <ref>"), 6 to 63 a unique prefix ("ambiguous hash prefix <ref>"), else a
  // name's newest live head, else its newest live file ("no file matching
  // <quoted ref>"). Those failures are of kind kErrUnresolvedRef.
  base::Result<std::string> ResolveRef(std::string_view ref);
  // Every live file (all_versions) or live head, by name, then newest first.
  base::Result<std::vector<FileRec>> ListFiles(bool all_versions);
  // Every live file of exactly that name, newest first.
  base::Result<std::vector<FileRec>> ListFilesNamed(std::string_view name);
  // The distinct live names ending in ".collection" (any case), sorted, an
  // exact ".collection" suffix removed.
  base::Result<std::vector<std::string>> CollectionNames();

  // --- Catalogue queries ---

  // Live files matching every word of query (the last as a prefix), best
  // first, from the index's best 4 × limit hits (a limit below 1 is 50); with
  // a tag only files carrying it, without all_versions only heads.
  base::Result<std::vector<FileRec>> Search(std::string_view query, std::string_view tag,
                                            bool all_versions, int limit);
  // The live files carrying the live tag, by name.
  base::Result<std::vector<FileRec>> FilesByTag(std::string_view tag);
  // Every live meta entry, each value read as JSON where it is JSON.
  std::map<std::string, nlohmann::json> GetMetaTyped(std::string_view hash);
  // The live files (heads only unless all_versions) whose meta value at
  // key_path ("size.bytes") satisfies op with value (metaCompare).
  base::Result<std::vector<FileRec>> QueryMeta(std::string_view key_path, std::string_view op,
                                               std::string_view value, bool all_versions);
  // The live relations other than "prev-version": outgoing, then incoming.
  std::pair<std::vector<Relation>, std::vector<Relation>> RelationsOf(std::string_view hash);
  // A breadth-first walk over depth levels (at least 1), each file's outgoing
  // edges before its incoming.
  std::vector<RelEdge> Related(std::string_view hash, int depth);
  // The heads of hash's chain, then breadth first down "prev-version", each once.
  std::vector<VersionRec> Versions(std::string_view hash);
  // The other nodes recorded as holding the blob, newest holding first.
  std::vector<Holder> BlobHolders(std::string_view hash);
  // The other nodes holding each hash, 400 hashes a statement; a failed read
  // ends the work with what was gathered.
  std::map<std::string, std::vector<std::string>> HolderNodesOf(
      std::span<const std::string> hashes);
  // Tags, meta, holders, head flags and partial downloads of every file, in
  // five statements whatever the catalogue's size.
  base::Result<ListingIndex> Listing();

  // --- Table commit ---

  // Writes each entry's manifest as a blob and records every changed entry in
  // one txn, so all become heads or none; one TableResult per entry. An
  // unchanged manifest records nothing; a guarded entry whose head is not its
  // Base fails the call with kind ErrStaleBase; "nothing to commit — no table
  // changed" for no entries.
  base::Result<std::vector<TableResult>> CommitTables(const std::vector<TableEntry>& entries);

  // --- Known peers and the blobs they hold ---

  // Records a peer's announced address and facts, seen now; unannounced facts
  // keep the stored ones, and a peer without a node id is refused.
  base::Result<void> RememberPeer(const PeerInfo& p);
  // The known peers, most recently seen first; a limit below 1 lists all.
  base::Result<std::vector<PeerInfo>> KnownPeers(int limit);
  // The known peer with this node id, or none.
  base::Result<std::optional<PeerInfo>> KnownPeer(std::string_view node_id);
  // Records an address not yet known; nothing for an empty node id or host or
  // a port below 1.
  base::Result<void> AddPeerAddr(std::string_view node_id, std::string_view host, int port,
                                 std::string_view learned_from);
  // A successful dial: the address becomes the peer's, its failures cleared.
  void MarkAddrOK(std::string_view node_id, std::string_view host, int port);
  // A failed dial of the address, counted.
  void MarkAddrFail(std::string_view node_id, std::string_view host, int port);
  // The node's addresses in the order to dial them; empty when unreadable.
  std::vector<PeerAddr> PeerAddrs(std::string_view node_id);
  // Takes the blobs a node reports as the new truth for it, writing only the
  // difference; an unchanged report (by digest) costs no catalogue work.
  base::Result<void> StorePeerBlobs(std::string_view node_id, std::span<const std::string> hashes);
  // The digest of the list last stored for the node since open; empty when none.
  std::string PeerBlobDigest(std::string_view node_id);

  // --- Query log ---

  // Records one query unless the log is off, secrets redacted, the text cut
  // and the oldest rows past the number kept removed; never fails.
  void LogQuery(const QueryRecord& rec);
  // The newest records first, at most limit (outside 1 to 5000: 200).
  base::Result<std::vector<QueryRecord>> Queries(int limit);

  // --- Dataset roots ---

  // Registers a root now, not shared; a registered root stays as it is.
  base::Result<void> AddStoreRoot(std::string_view root);
  // Sets the shared flag of a registered root; an unknown root is no failure.
  base::Result<void> SetStoreShared(std::string_view root, bool shared);
  // Unregisters a root; an unknown root is no failure.
  base::Result<void> RemoveStoreRoot(std::string_view root);
  // The registered roots, most recently added first.
  base::Result<std::vector<StoreRoot>> StoreRoots();
  // Tells every node, with one "store-share" operation, that this node
  // (node_name) shares root or has withdrawn it.
  base::Result<void> PublishStoreShare(std::string_view root, std::string_view node_name,
                                       bool shared);
  // The roots nodes other than self_id published, newest first.
  base::Result<std::vector<SharedStore>> SharedStores(std::string_view self_id);

  // --- Object-store blob tier ---

  // The tier's root, and whether one is attached.
  std::pair<std::string, bool> BlobTierRoot();
  // Attaches the tier at root ("s3://bucket/prefix") in place of any earlier
  // one, forgetting every upload record.
  base::Result<void> AttachBlobTier(std::string_view root);
  // Detaches the tier, forgetting every upload record; a running worker runs on.
  base::Result<void> DetachBlobTier();
  // Starts the tier's worker with a local budget in bytes (below 1:
  // unbounded), timed on clock (null: the system's); none when no tier is
  // attached.
  base::Result<std::unique_ptr<BlobTier>> StartBlobTier(std::int64_t budget, base::Logf log = {},
                                                        std::shared_ptr<base::Clock> clock = nullptr);
  // The tier's state; "no blob tier attached" without one.
  base::Result<repo::BlobTierStatus> BlobTierStatus();

  // --- Catalogue snapshot ---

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

  // --- What the replica adapter serves (replica.h) ---

  using BlobList = BlobListCache::List;
  // The live files whose blobs are held here (BlobListCache); a failed read
  // leaves the cache as it was.
  base::Result<BlobList> LocalBlobHashes();
  // The list LocalBlobHashes last gave; null before the first.
  BlobList CachedBlobHashes() { return blobList_.Cached(); }
  // BlobDigest of CachedBlobHashes, computed once per change.
  std::string CachedBlobDigest() { return blobList_.Digest(); }
  // The vector last handed to a peer, for a replica to hand out again while
  // the catalogue is busy; empty when none.
  ops::VersionVector LastPeerVector() { return vectors_.LastHanded(); }
  void SetLastPeerVector(const ops::VersionVector& v) { vectors_.SetLastHanded(v); }

 private:
  friend base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root, Options opts);
  friend class BlobTier;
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
  // Adds a blob just stored here to the cached blob list, once it is built.
  void noteLocalBlob(std::string_view hash) { blobList_.Note(hash); }
  // GetTags and GetMeta with their read failures.
  base::Result<std::vector<std::string>> readTags(std::string_view hash);
  base::Result<std::map<std::string, std::string>> readMeta(std::string_view hash);
  // One entry of a commit whose manifest lies in tmp: checks the guard, stores
  // the blob and appends its txn elements to elems.
  base::Result<TableResult> commitEntry(const TableEntry& e, const std::string& tmp,
                                        nlohmann::json& elems,
                                        std::chrono::steady_clock::duration& import_time);

  // Whether an uploaded object of hash is recorded.
  bool tierHas(std::string_view hash) const;
  // The uploaded hashes; none when no tier is attached.
  std::optional<std::set<std::string>> tierUploadedSet();
  // The attached tier's client, opened once (LIRSO_S3_ENDPOINT, LIRSO_S3_REGION).
  std::shared_ptr<const s3lite::Opened> tierConn();
  // Whether the file has the pieces root hash, at the piece length of its record.
  base::Result<void> verifyBlobFile(const std::string& path, std::string_view hash);
  // Offers hash to the running worker, or adds to its counters; nothing without one.
  void tierEnqueue(std::string_view hash);
  void tierNote(std::int64_t fetched, std::int64_t evicted);
  // The total size and count of the regular files under the blob folder.
  std::pair<std::int64_t, std::int64_t> localBlobUsage() const;
  // Records that hash is in the tier with size bytes; a failure is ignored.
  void recordUpload(std::string_view hash, std::int64_t size);

  // Writes the snapshot's rows through q, this node's holdings left out, and
  // refreshes the full-text row of each live file.
  base::Result<void> installSnapshot(util::dbq& q, const repo::Snapshot& s);
  // The snapshot the library started from; none when it started empty.
  base::Result<std::optional<repo::Snapshot>> storedSnapshot();

  const std::string root_;
  repo::Config config_;
  std::unique_ptr<util::Database> db_;
  const base::Logf log_;
  bool txnBatch_;  // txn operations applied by the batched form (LIRSO_TXN_BATCH)
  // The work one ingest transaction may take before it commits.
  std::chrono::nanoseconds ingestWork_ = std::chrono::milliseconds(1000);

  WriteLock write_;
  std::mutex appendMu_;  // one local append at a time
  std::mutex ingestMu_;  // one ingest of peers' operations at a time

  VectorCache vectors_;
  BlobListCache blobList_;
  PeerDigests peerDigests_;

  std::mutex tierMu_;  // guards tierClient_, tier_, tierFetching_ and tierSaid_
  std::shared_ptr<const s3lite::Opened> tierClient_;  // with its key prefix
  BlobTier* tier_ = nullptr;                           // the running worker
  // hash → the lock its fetch holds
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> tierFetching_;
  std::set<std::string, std::less<>> tierSaid_;  // hashes whose fetch failure was logged

  std::mutex closeMu_;  // guards closeHooks_ and closed_
  std::vector<std::function<void()>> closeHooks_;
  bool closed_ = false;
};

}  // namespace kestrune::repo
