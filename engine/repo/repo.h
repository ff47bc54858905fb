#pragma once
// One node's library on disk. The library folder holds the store folder
// ".lirso": the node's identity and settings in "config.json" (mode 0600, it
// holds the node's private seed and the library key), the catalogue
// "db.sqlite" and the blob folder "blobs". Other parts of the engine keep
// further state files beside them.
//
// A Repo is the handle every engine component holds. Each part of the store
// adds its member functions in a source file of its own beside repo.cpp.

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
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/ops/ops.h"
#include "engine/repo/catalog_values.h"
#include "engine/repo/config.h"
#include "engine/repo/peers.h"
#include "engine/repo/query_log.h"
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
inline constexpr std::string_view kBlobsDir = "blobs";

class Repo;
class Peer;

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

// --- Blob files, file import, names and table commit: records ---

// One catalogue file as read.
struct FileRec {
  std::string Hash;  // 64 lower-case hex digits, the pieces root of the content
  std::string Name;
  std::string Mime;
  std::int64_t Length = 0;
  std::int64_t PieceLength = 0;
  std::int64_t Ts = 0;  // ms since the Unix epoch of the operation that last set the row; 0 unset
  bool Deleted = false;
};

// A local file stored as a blob, and what its file_add operation says.
struct ImportedFile {
  std::string Hash;
  std::string Name;
  std::int64_t Length = 0;
  std::int64_t PieceLength = 0;
  std::string Mime;
  std::string LayerB64;  // the piece layer in standard base64; empty for a one-piece file
  // The file_add body: hash, name, length, piece_length, mime, and layer_b64
  // when there is a layer.
  nlohmann::json Body() const;
};

// What addFileInner recorded.
struct AddedFile {
  std::string Hash;
  std::string Name;
  std::int64_t Length = 0;
};

// Kind of the ResolveRef failures that say a reference names no single file.
inline constexpr std::string_view kErrUnresolvedRef = "unresolved reference";

// Defined in engine/repo/manifest.h, which callers of CommitTables include.
struct TableEntry;
struct TableResult;

// A table or collection name ("sales.table", "lab.sales.collection") as its
// database and table: one ".table" or ".collection" suffix dropped, then the
// text before the first "." is the database, "main" when there is no dot.
std::pair<std::string, std::string> SplitName(std::string_view name);
// The database of SplitName.
std::string DatabaseOf(std::string_view name);
// The canonical form of a name: the database "main" (or an empty one) left
// out, the suffix kept, so that "main.sales.table" becomes "sales.table".
std::string NormalizeName(std::string_view name);

// --- Catalogue queries and listing index: records ---

// One live relation between two files.
struct Relation {
  std::string FromHash;
  std::string ToHash;
  std::string Type;
};

// One relation met in a walk of related files.
struct RelEdge {
  std::string From;
  std::string To;
  std::string Type;
  std::string Dir;  // "out" when met at its From end, "in" at its To end
  int Depth = 0;    // the walk's level, from 1
};

// One entry of a version chain; Deleted is always false here.
struct VersionRec : FileRec {
  bool Head = false;
};

// Another node known to hold a blob.
struct Holder {
  std::string NodeID;
  std::string Name;  // what is known of the node; empty and 0 when it is no known peer
  std::string Host;
  int Port = 0;
  std::int64_t Ts = 0;        // when the holding was recorded, milliseconds
  std::int64_t LastSeen = 0;  // when the node was last seen, milliseconds
};

// How to add a file with AddFileFull.
struct AddOpts {
  std::string Name{};    // empty: the file's base name
  std::string Update{};  // a reference to the version it replaces; empty for none
  std::vector<std::string> Tags{};
  std::map<std::string, std::string> Meta{};
};

// What AddFileFull added.
struct AddResult {
  std::string Hash;
  std::string Name;
  std::string Prev;  // the replaced version's hash; empty for none
  std::int64_t Length = 0;
};

// Defined in engine/repo/listing.h, which callers of Listing include.
class ListingIndex;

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

  // --- Blob files and file import (blobs.cpp, import.cpp) ---

  // The blob path with ".part" appended: where a download of it is written.
  base::Result<std::string> PartPath(std::string_view hash) const;
  // Whether the blob's file is in the local blob folder.
  bool HasBlobLocal(std::string_view hash) const;
  // Whether the blob is held by this node. Readers outside the blob code ask
  // this, not HasBlobLocal, so that copies kept beside the local folder count.
  bool HasBlob(std::string_view hash) const;
  // The blob's bytes; "blob is not held locally and no blob tier has it: "
  // and the hash's first 10 digits when it is not held.
  base::Result<std::string> ReadBlob(std::string_view hash);
  // The local path of the blob's file, made present first where the store
  // can. When it cannot, "blob tier: " and the failure go to the standard
  // error stream once per hash and the path is given all the same (opening it
  // then fails); empty for a text that is not a hash.
  std::string BlobPathEnsured(std::string_view hash);
  // Moves a finished, verified download into place by rename (a blob already
  // there wins and the download is removed), clears the hash's partial_pieces
  // rows and refreshes its full-text row, whose content may now be readable.
  base::Result<void> AdoptBlob(std::string_view hash, const std::string& download);
  // Copies src into place as the blob hash; the caller vouches that src has
  // that hash. Nothing is copied when the blob exists. The blob file appears
  // only by rename, so no reader sees a part of it.
  base::Result<void> ImportBlob(std::string_view hash, const std::string& src);
  // Copies a local file into the blob folder while hashing what was copied,
  // under its pieces root; name is the catalogue name its record will carry.
  // Touches no catalogue row. "refusing to add an empty file" for 0 bytes.
  base::Result<ImportedFile> ImportFile(const std::string& path, std::string_view name);
  // Imports a file and records it with one txn operation: its file_add, then,
  // for an earlier version prev with other content, the "prev-version"
  // relation and the earlier version's tags and meta (keys given in meta
  // excepted), then the given tags in order and meta by key. An empty name
  // takes the path's last element. Nothing is recorded on a failure.
  base::Result<AddedFile> addFileInner(const std::string& path, std::string_view name,
                                       std::string_view prev, std::span<const std::string> tags,
                                       const std::map<std::string, std::string>& meta);
  // The catalogue record of hash, removed files included; "unknown file <hash>".
  base::Result<FileRec> FileRecord(std::string_view hash);
  // The stored piece layer of hash (32-byte piece roots in order); fails when
  // none is stored, as for a one-piece file.
  base::Result<std::string> PieceLayer(std::string_view hash);

  // --- Names, tags, heads and references (names.cpp) ---

  // The live tags of hash in byte order; empty when the read fails.
  std::vector<std::string> GetTags(std::string_view hash);
  // The live meta entries of hash (a NULL value reads as ""); none at all when
  // the read fails, so that a failure is not taken for a file without meta.
  std::optional<std::map<std::string, std::string>> GetMeta(std::string_view hash);
  // Whether no live "prev-version" relation points to hash; true when the
  // read fails.
  bool IsHead(std::string_view hash);
  // The file hash a reference names: 64 lower-case hex digits name a hash
  // ("no file with hash <ref>"), 6 to 63 a unique prefix ("ambiguous hash
  // prefix <ref>"); anything else, or a prefix that matches nothing, is a
  // name: its newest live head, else its newest live file, else "no file
  // matching <quoted ref>". Those three failures are of kind
  // kErrUnresolvedRef; a failed catalogue read is given as it is.
  base::Result<std::string> ResolveRef(std::string_view ref);
  // Every live file (all_versions) or every live head, by name and then
  // newest first; a name with forked heads is listed once per head.
  base::Result<std::vector<FileRec>> ListFiles(bool all_versions);
  // Every live file of exactly that name, newest first.
  base::Result<std::vector<FileRec>> ListFilesNamed(std::string_view name);
  // The distinct names of live files ending in ".collection" (any letter
  // case), sorted, each with an exact ".collection" suffix removed.
  base::Result<std::vector<std::string>> CollectionNames();

  // --- Table commit (table_commit.cpp) ---

  // Writes each entry's manifest as a blob and records every changed entry in
  // one txn operation, so that all of them become heads or none does; one
  // TableResult per entry, in order. An entry whose manifest equals its
  // current head is Unchanged and records nothing. A guarded entry whose head
  // is not its Base fails the whole call with a failure of kind ErrStaleBase.
  // "nothing to commit — no table changed" for no entries. Holds appendMu
  // throughout, so local appends wait for it.
  base::Result<std::vector<TableResult>> CommitTables(const std::vector<TableEntry>& entries);

  // --- Known peers and addresses (peers.cpp) ---

  // Records a peer after a hello or a finished sync exchange: its announced
  // address (learned from "hello") and its facts, now as last seen. A fact it
  // did not announce keeps the stored one; host and port move only with a
  // successful dial. A peer without a node id is refused and not recorded.
  base::Result<void> RememberPeer(const PeerInfo& p);
  // The known peers, most recently seen first; a limit below 1 lists them all.
  base::Result<std::vector<PeerInfo>> KnownPeers(int limit);
  // Records an address not yet known; an existing one stays untouched.
  // Nothing for an empty node id or host or a port below 1.
  base::Result<void> AddPeerAddr(std::string_view node_id, std::string_view host, int port,
                                 std::string_view learned_from);
  // A successful dial: the address succeeded now, its failure count is
  // cleared and it becomes the peer's address. Failures are ignored.
  void MarkAddrOK(std::string_view node_id, std::string_view host, int port);
  // A failed dial: the address failed now once more. Failures are ignored.
  void MarkAddrFail(std::string_view node_id, std::string_view host, int port);
  // The node's addresses in the order to dial them (RankAddrs); empty when
  // there are none or they cannot be read.
  std::vector<PeerAddr> PeerAddrs(std::string_view node_id);

  // --- Catalogue queries (query.cpp) ---

  // Live files matching every word of query (the last one as a prefix), best
  // match first; with a tag only files carrying it, without all_versions only
  // heads. The index's best 4 × limit hits are filtered (a limit below 1 is
  // 50), so heavy filtering gives fewer than limit.
  base::Result<std::vector<FileRec>> Search(std::string_view query, std::string_view tag,
                                            bool all_versions, int limit);
  // The live files carrying the live tag, by name.
  base::Result<std::vector<FileRec>> FilesByTag(std::string_view tag);
  // Every live meta entry of hash, each value read as JSON where it is JSON.
  std::map<std::string, nlohmann::json> GetMetaTyped(std::string_view hash);
  // The live files whose meta value at key_path (a key, then members of JSON
  // objects: "size.bytes") compares with value by op (metaCompare); heads only
  // unless all_versions. An unknown operator fails.
  base::Result<std::vector<FileRec>> QueryMeta(std::string_view key_path, std::string_view op,
                                               std::string_view value, bool all_versions);
  // The live relations of hash other than "prev-version": outgoing (first)
  // and incoming (second). A side that cannot be read is empty.
  std::pair<std::vector<Relation>, std::vector<Relation>> RelationsOf(std::string_view hash);
  // The relations met by a breadth-first walk from hash over depth levels (at
  // least 1): level by level, each file's outgoing edges before its incoming.
  std::vector<RelEdge> Related(std::string_view hash, int depth);
  // The version chain of hash: its heads, then breadth first down the
  // "prev-version" relations, each file once.
  std::vector<VersionRec> Versions(std::string_view hash);
  // The other nodes recorded as holding the blob, newest holding first.
  std::vector<Holder> BlobHolders(std::string_view hash);
  // For each hash, the other nodes that hold it, read 400 hashes a statement;
  // a failed read ends the work with what was gathered.
  std::map<std::string, std::vector<std::string>> HolderNodesOf(
      std::span<const std::string> hashes);
  // Imports a file and records it, with its earlier version resolved from
  // opts.Update ("update ref: ..." when that fails), its tags and its meta, as
  // one operation.
  base::Result<AddResult> AddFileFull(const std::string& path, const AddOpts& opts);
  // Gives the file a new name with one file_add operation; nothing when the
  // name is unchanged, "unknown file <hash>" for a hash with no record.
  base::Result<void> RenameFile(std::string_view hash, std::string_view name);
  // The pieces held of a download in progress; 0 when none or unreadable.
  std::int64_t PartialPieceCount(std::string_view hash);

  // --- Catalogue listing index (listing.cpp) ---

  // Tags, meta, holders, head flags and partial downloads of every file, read
  // in five statements whatever the size of the catalogue.
  base::Result<ListingIndex> Listing();

  // --- Query log (query_log.cpp) ---

  // Records one query unless the log is off: the string literals of
  // statements that carry secrets redacted, the text cut, the oldest rows past
  // the number kept removed. Reports nothing; a record that cannot be written
  // is lost.
  void LogQuery(const QueryRecord& rec);
  // The newest records first, at most limit (outside 1 to 5000: 200).
  base::Result<std::vector<QueryRecord>> Queries(int limit);

  // --- Store roots and shared stores (roots.cpp) ---

  // Registers a root now, not shared; a registered root stays as it is.
  base::Result<void> AddStoreRoot(std::string_view root);
  // Sets the shared flag of a registered root; an unknown root is no failure.
  base::Result<void> SetStoreShared(std::string_view root, bool shared);
  // Unregisters a root; an unknown root is no failure. Peers keep a published
  // root until a publish with shared false.
  base::Result<void> RemoveStoreRoot(std::string_view root);
  // The registered roots, most recently added first.
  base::Result<std::vector<StoreRoot>> StoreRoots();
  // Announces to every node, with one "store-share" operation, that this
  // node (named node_name) shares root or has withdrawn it.
  base::Result<void> PublishStoreShare(std::string_view root, std::string_view node_name,
                                       bool shared);
  // The roots other nodes than self_id published, newest first.
  base::Result<std::vector<SharedStore>> SharedStores(std::string_view self_id);

  // --- Object-store blob tier (tier.cpp) ---

  // The tier's root, and whether one is attached.
  std::pair<std::string, bool> BlobTierRoot();
  // Attaches the tier at root ("s3://bucket/prefix"), replacing any earlier
  // one and forgetting every upload record.
  base::Result<void> AttachBlobTier(std::string_view root);
  // Detaches the tier and forgets every upload record; a running worker is
  // not stopped.
  base::Result<void> DetachBlobTier();
  // Whether an uploaded object of hash is recorded.
  bool tierHas(std::string_view hash) const;
  // The uploaded hashes; none when no tier is attached.
  std::optional<std::set<std::string>> tierUploadedSet();
  // The client of the attached tier (LIRSO_S3_ENDPOINT, LIRSO_S3_REGION),
  // opened once and kept; none when no tier is attached or it cannot be opened.
  std::shared_ptr<const s3lite::Opened> tierConn();
  // The local path of the blob, fetched back from the tier when the local copy
  // is gone. A fetched copy is kept only when its pieces root is the hash; at
  // most one fetch of a hash runs at a time.
  base::Result<std::string> EnsureBlob(const base::Context& ctx, std::string_view hash);
  // Whether the file at path has the pieces root hash, with the piece length
  // of the hash's file record (else that of a new blob of its length).
  base::Result<void> verifyBlobFile(const std::string& path, std::string_view hash);
  // Starts the tier's worker with a local budget in bytes (below 1:
  // unbounded), timed on clock (null: the system's); none when no tier is
  // attached.
  base::Result<std::unique_ptr<BlobTier>> StartBlobTier(std::int64_t budget, base::Logf log = {},
                                                        std::shared_ptr<base::Clock> clock = nullptr);
  // Offers hash to the running worker; nothing without one.
  void tierEnqueue(std::string_view hash);
  // Adds to the running worker's counters; nothing without one.
  void tierNote(std::int64_t fetched, std::int64_t evicted);
  // The tier's state; "no blob tier attached" without one.
  base::Result<repo::BlobTierStatus> BlobTierStatus();

  // --- Catalogue snapshot (snapshot.cpp) ---

  // The size of the library, in six single-value reads.
  base::Result<repo::Shape> Shape();
  // Every derived row and the version vector, with this node added as holder
  // of each live file whose blob it holds; EncodeSnapshot's bytes.
  base::Result<std::string> Snapshot();
  // Whether the library has no history at all: no stored operation and no
  // vector floor. False when that cannot be read.
  bool NeedsSnapshot();
  // Installs a received snapshot into an empty library in one transaction:
  // its rows, its vector as the floor, and the bytes kept for replays. The
  // number of live files it holds. "snapshot: " and the cause for bytes that
  // do not decode; on any failure nothing of it remains.
  base::Result<std::int64_t> ApplySnapshot(std::string_view gz);
  // Writes the snapshot's rows through q, this node's own holdings left out,
  // and refreshes the full-text row of each live file.
  base::Result<void> installSnapshot(util::dbq& q, const repo::Snapshot& s);
  // The snapshot the library started from; none when it started empty.
  base::Result<std::optional<repo::Snapshot>> storedSnapshot();

  // --- Local blob list (replica.cpp) and peer blob inventories (inventory.cpp) ---

  // A list handed out is never changed afterwards; later additions make a new one.
  using BlobList = std::shared_ptr<const std::vector<std::string>>;
  // The hashes of the live files whose blobs are held here, by file row and
  // then by arrival. Served from the cache for 2 s, then topped up from the
  // rows added since; rebuilt whole every 30 s, which is when blobs no longer
  // held drop out. A failed read leaves the cache as it was.
  base::Result<BlobList> refreshBlobList();
  // The cached list; null before the first build.
  BlobList cachedBlobList();
  // BlobDigest of the cached list, computed once per change; that of an empty
  // list before the first build.
  std::string blobListDigest();
  // Adds a blob just stored here to the cached list; nothing before the
  // first build, which will find it.
  void noteLocalBlob(std::string_view hash);
  // The clock of the blob-list cache; tests move it.
  std::function<std::chrono::steady_clock::time_point()> blobClock =
      [] { return std::chrono::steady_clock::now(); };

  // Takes the blobs a node reports holding as the new truth for it, writing
  // only the difference, under the background side of the write lock. An
  // unchanged report (by digest) costs no catalogue work; an empty node id
  // stores nothing.
  base::Result<void> StorePeerBlobs(std::string_view node_id, std::span<const std::string> hashes);
  // The digest of the inventory last stored for the node since the store was
  // opened; empty when none.
  std::string PeerBlobDigest(std::string_view node_id);

 private:
  friend base::Result<std::unique_ptr<Repo>> openRoot(const std::string& root);
  Repo(std::string root, repo::Config config, std::unique_ptr<util::Database> db);

  std::string configPath() const;
  friend class Peer;
  // NeedsSnapshot through q, so that a transaction can ask it under its lock.
  bool needsSnapshotQ(util::dbq& q);
  // Forgets the cached vector, for a change that raises it without an operation.
  void resetVectorCache();
  // The highest sequence held of node through q, raised to its snapshot floor.
  base::Result<std::int64_t> heldHigh(util::dbq& q, std::string_view node);

  // Stores and applies one batch of an ingest (valid operations, in order) in
  // one transaction under the background side of the write lock, with the
  // full-text rows it touched; the number applied.
  base::Result<std::int64_t> ingestBatch(std::span<const ops::Op* const> batch);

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

  // One operation of a type allowed inside a txn, its body parsed to an object.
  struct PlainOp {
    std::string_view type;
    const nlohmann::json* body;
    std::int64_t ts;
    std::string_view origin;
  };
  // Applies plain operations as applyParsed would one after another, with
  // multi-row insert-or-update statements per table (runs of file_add and
  // file_rm kept in order), the last-writer-wins test in the conflict clause.
  base::Result<void> applyPlainBatched(util::dbq& q, std::span<const PlainOp> ops,
                                       Touched& touched);

  // --- Blob files, names and table commit (blobs.cpp, names.cpp, table_commit.cpp) ---

  // The local blob path of hash when the file is there; else the failure
  // that says it is not held.
  base::Result<std::string> ensureBlob(std::string_view hash);
  // GetTags and GetMeta with their read failures.
  base::Result<std::vector<std::string>> readTags(std::string_view hash);
  base::Result<std::map<std::string, std::string>> readMeta(std::string_view hash);
  // Handles entry i of a commit whose manifest lies in tmp: hashes it, checks
  // the guard, stores the blob and appends its operation elements to ops.
  base::Result<TableResult> commitEntry(const TableEntry& e, const std::string& tmp,
                                        nlohmann::json& ops,
                                        std::chrono::steady_clock::duration& import_time);

  friend class BlobTier;
  // The total size and count of the regular files under the blob folder.
  std::pair<std::int64_t, std::int64_t> localBlobUsage() const;
  // Records that hash is in the tier with size bytes; a failure is ignored.
  void recordUpload(std::string_view hash, std::int64_t size);

  std::mutex tierMu;  // guards tierClient, tier, tierFetching and tierSaid
  std::shared_ptr<const s3lite::Opened> tierClient;  // with its key prefix
  BlobTier* tier = nullptr;                           // the running worker
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> tierFetching;  // hash → fetch lock
  std::set<std::string, std::less<>> tierSaid;  // hashes whose fetch failure was printed

  WriteLock write_;
  std::mutex appendMu;  // one local append at a time
  std::mutex ingestMu;  // one ingest of peers' operations at a time
  std::mutex vecMu;     // guards vecCache, vecHigh and vecGen
  std::optional<ops::VersionVector> vecCache;  // the last vector computed
  std::int64_t vecHigh = 0;                    // OpsHigh when vecCache was computed
  std::uint64_t vecGen = 0;  // raised by each reset, so a computation it overtook is not kept
  std::mutex lastVecMu;      // guards lastVec
  std::optional<ops::VersionVector> lastVec;  // the last vector handed to a peer

  std::mutex blobListMu;  // guards the blob-list cache below; never held across a query
  std::shared_ptr<std::vector<std::string>> blobList;  // null until first built
  std::set<std::string, std::less<>> blobSet;           // the same hashes
  std::int64_t blobRowid = 0;  // the highest files row examined
  std::chrono::steady_clock::time_point blobListAt{}, blobFullAt{};
  std::string blobDigest;  // of blobList; empty when it must be recomputed

  std::mutex peerBlobMu;  // guards peerBlobDigest
  std::map<std::string, std::string, std::less<>> peerBlobDigest;  // node id → inventory digest
  std::mutex closeMu_;  // guards closeHooks and closed_
  std::vector<std::function<void()>> closeHooks;
  bool closed_ = false;
};

}  // namespace kestrune::repo
