// The object-store blob tier. Its tables are node-local and changed directly;
// nothing here goes through the operation log.

#include "engine/repo/tier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/os_file.h"
#include "base/gofmt.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/clock_internal.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_internal.h"
#include "engine/s3lite/client.h"
#include "engine/util/hex.h"

namespace kestrune::repo {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueueCap = 4096;
constexpr auto kEvictEvery = 2min;
constexpr auto kBackfillEvery = 5min;
constexpr auto kUploadTimeout = 30min;
// Milliseconds, to match the ts of file records. Age is counted from that record time and not from
// when the local copy was written, so a copy just fetched back for an old record can be evicted in
// the next round.
constexpr std::int64_t kEvictMinAgeMs = 600'000;

std::string Short(std::string_view hash, std::size_t n = 10) { return std::string(hash.substr(0, n)); }

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Uploads and fetches must build the same key, so both go through here. Prefix "lib" and name
// "ab12" give "lib/blobs/ab12"; an empty prefix gives "blobs/ab12", since a leading slash would
// become part of the key.
std::string ObjectKey(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return fmt::format("blobs/{}", name);
  return fmt::format("{}/blobs/{}", prefix, name);
}

// The size of a regular file; none when it cannot be inspected.
std::optional<std::int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

std::string NotHeld(std::string_view hash) {
  return fmt::format("blob is not held locally and no blob tier has it: {}", Short(hash));
}

// Writes a fetched body into an open file; a retried attempt starts it over.
class FileSink : public s3lite::BodyWriter {
 public:
  // The descriptor stays the caller's: the sink does not close it, and it must stay open while the
  // fetch runs.
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Result<void> Write(std::string_view bytes) override {
    if (!base::WriteAll(fd_, bytes)) return base::Errorf("write {}: {}", path_, std::strerror(errno));
    return base::Ok();
  }
  base::Result<void> Reset() override {
    // Both calls are needed, because ftruncate leaves the file offset where it was. Without the
    // seek, a retry after 5,000 bytes would write its first byte at offset 5,000, behind a hole of
    // zeros.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      return base::Errorf("truncate {}: {}", path_, std::strerror(errno));
    }
    return base::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const BlobTierStatus& s) {
  j = {{"root", s.Root},
       {"objects", s.Objects},
       {"pending", s.Pending},
       {"localBytes", s.LocalBytes},
       {"localBlobs", s.LocalBlobs},
       {"evicted", s.Evicted},
       {"budget", s.Budget},
       {"uploadedThisRun", s.Uploaded},
       {"evictedThisRun", s.EvictedRun},
       {"fetchedThisRun", s.FetchedRun}};
  if (!s.LastFailure.empty()) j["lastFailure"] = s.LastFailure;
}

std::string humanBytes(std::int64_t n) {
  // Budgets below 1 mean no limit, hence the word. Otherwise units are binary: 1,048,575 gives
  // "1048575 bytes", 1,572,864 gives "1.5 MB" and 1 << 30 gives "1.0 GB".
  if (n < 1) return "unbounded";
  if (n >= (std::int64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / (1 << 30));
  if (n < (std::int64_t{1} << 20)) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
}

// --- The store's side ---

std::pair<std::string, bool> BlobTierLink::BlobTierRoot() {
  // The table holds at most the one row with id 1. A failed query reads as no tier attached, and
  // so does an empty root.
  auto row = repo_.DB().QueryRow("SELECT root FROM blob_tier WHERE id = 1");
  if (!row) return {"", false};
  std::string root = row->Text(0);
  const bool attached = !root.empty();
  return {std::move(root), attached};
}

base::Result<void> BlobTierLink::AttachBlobTier(std::string_view root) {
  if (auto loc = s3lite::ParseURI(root); !loc) return std::unexpected(loc.error());
  while (root.ends_with('/')) root.remove_suffix(1);
  auto tx = repo_.DB().Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = tx->Exec("INSERT OR REPLACE INTO blob_tier (id, root, added) VALUES (1, ?, ?)", root,
                        nowMillis());
      !r) {
    return std::unexpected(r.error());
  }
  // Has to go in the same transaction as the new root. A record kept from the earlier tier would
  // mark a blob as uploaded that the new one may lack, and Evict could then delete the only local
  // copy. Attaching the same root again costs little, as upload() finds objects of the right size
  // and just records them.
  if (auto r = tx->Exec("DELETE FROM blob_tier_objects"); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return r;
  // Dropped after the commit, so that the next conn() reads the new root and opens a client for
  // it. A caller still using the old client keeps it alive through its own shared_ptr.
  std::lock_guard lk(mu_);
  client_.reset();
  return base::Ok();
}

base::Result<void> BlobTierLink::DetachBlobTier() {
  auto tx = repo_.DB().Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = tx->Exec("DELETE FROM blob_tier WHERE id = 1"); !r) return std::unexpected(r.error());
  // Evict joins on these records, so without them it has no candidates and a worker that runs on
  // deletes no local copies. Its further uploads end where conn() gives null.
  if (auto r = tx->Exec("DELETE FROM blob_tier_objects"); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return r;
  std::lock_guard lk(mu_);
  client_.reset();
  return base::Ok();
}

// The uploaded column holds the time in milliseconds at which recordUpload wrote the row, so a
// positive value means present. A failed query counts as not recorded, which at worst makes
// upload() ask the tier again.
bool BlobTierLink::has(std::string_view hash) const {
  auto row = repo_.DB().QueryRow("SELECT 1 FROM blob_tier_objects WHERE hash = ? AND uploaded > 0", hash);
  return row.has_value();
}

// Callers must tell the two empty answers apart: nullopt means no tier, while an empty set means a
// tier with no recorded uploads or a query that failed.
std::optional<std::set<std::string>> BlobTierLink::uploadedSet() {
  if (!BlobTierRoot().second) return std::nullopt;
  std::set<std::string> out;
  auto rows = repo_.DB().Query("SELECT hash FROM blob_tier_objects WHERE uploaded > 0");
  if (!rows) return out;
  while (rows->Next()) out.insert(rows->Current().Text(0));
  return out;
}

// Gives null both without a tier and when the client cannot be opened; a failure is not kept, so
// the next call tries again. The lock is held while opening so that concurrent callers share one
// client. BlobTierRoot() takes no lock, so calling it here cannot deadlock.
std::shared_ptr<const s3lite::Opened> BlobTierLink::conn() {
  std::lock_guard lk(mu_);
  if (client_) return client_;
  auto [root, attached] = BlobTierRoot();
  if (!attached) return nullptr;
  auto opened = s3lite::Open(root, base::EnvString("LIRSO_S3_ENDPOINT", ""),
                             base::EnvString("LIRSO_S3_REGION", ""));
  if (!opened) return nullptr;
  client_ = std::make_shared<const s3lite::Opened>(std::move(*opened));
  return client_;
}

// mu_ guards just the map lookup. The caller locks the returned mutex after mu_ is released, so a
// long download holds up other fetches of the same hash but not the rest of the link.
std::shared_ptr<std::mutex> BlobTierLink::fetchLock(std::string_view hash) {
  std::lock_guard lk(mu_);
  auto& slot = fetching_[std::string(hash)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool BlobTierLink::firstFailure(std::string_view hash) {
  std::lock_guard lk(mu_);
  return said_.emplace(hash).second;
}

// Gives the path of a local copy, fetching it if need be. The body goes to the part file, is
// checked against the hash and only then renamed to the blob's path, so a broken or wrong download
// does not appear there. Each failure after the open removes the part file.
base::Result<std::string> Repo::EnsureBlob(const base::Context& ctx, std::string_view hash) {
  auto path = BlobPath(hash);
  if (!path) return path;
  if (HasBlobLocal(hash)) return path;
  auto conn = tier_.conn();
  if (!conn) return base::Errorf("{}", NotHeld(hash));

  // Kept in a local declared before the guard, so the mutex outlives the guard that unlocks it.
  const std::shared_ptr<std::mutex> fetchMu = tier_.fetchLock(hash);
  std::lock_guard fetching(*fetchMu);
  // Asked again under the lock: a caller that waited here finds the blob the first fetch brought
  // and downloads nothing.
  if (HasBlobLocal(hash)) return path;

  auto part = PartPath(hash);
  if (!part) return part;
  if (auto r = base::MkdirAll(FolderOf(*part), 0755); !r) return std::unexpected(r.error());
  // O_TRUNC discards what an interrupted earlier fetch may have left in the part file.
  const int fd = base::OpenFd(*part, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    return base::Errorf("fetching {} from the blob tier: open {}: {}", Short(hash), *part,
                        std::strerror(errno));
  }
  FileSink sink(fd, *part);
  auto got = conn->client.Get(ctx, ObjectKey(conn->prefix, hash), sink);
  // Closed before the result is looked at, so every path below has released the descriptor. The
  // outcome matters because some file systems report a failed write only on close.
  const bool closed = ::close(fd) == 0;
  if (!got) {
    ::unlink(part->c_str());
    // A 404 is an answer, that the tier lacks the blob, and gets the "not held" text. Other
    // errors, such as a timeout, are passed on with their cause.
    if (s3lite::RefusalStatus(got.error()) == 404) {
      return base::Errorf("{}: {} is not in the tier", NotHeld(hash), Short(hash));
    }
    return base::Wrapf(got.error(), "fetching {} from the blob tier", Short(hash));
  }
  if (!closed) {
    ::unlink(part->c_str());
    return base::Errorf("fetching {} from the blob tier: close {}: {}", Short(hash), *part,
                        std::strerror(errno));
  }
  if (auto ok = tier_.verifyBlobFile(*part, hash); !ok) {
    ::unlink(part->c_str());
    return base::Errorf("the blob tier's copy of {} is wrong ({}); refusing it", Short(hash),
                        ok.error().Text());
  }
  if (auto r = base::MkdirAll(FolderOf(*path), 0755); !r) {
    ::unlink(part->c_str());
    return std::unexpected(r.error());
  }
  if (::rename(part->c_str(), path->c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    const int err = errno;
    ::unlink(part->c_str());
    return base::Errorf("rename {} {}: {}", *part, *path, std::strerror(err));
  }
  tier_.note(1, 0);
  return path;
}

base::Result<void> BlobTierLink::verifyBlobFile(const std::string& path, std::string_view hash) {
  auto hashed = merkle::HashBlocksFile(path);
  if (!hashed) return std::unexpected(hashed.error());
  // The root depends on the piece length, so the one in the file's record is used. Without a
  // record, or with a length below 1 in it, the length is worked out from the file size.
  std::int64_t pieceLength = 0;
  if (auto rec = repo_.catalog_.FileRecord(hash); rec) pieceLength = rec->PieceLength;
  if (pieceLength < 1) pieceLength = merkle::PieceLengthFor(hashed->Length);
  auto tree = merkle::FileTree(hashed->Leaves, hashed->Length, pieceLength);
  if (!tree) return std::unexpected(tree.error());
  auto want = util::FromHex(hash);
  if (!want) return base::Errorf("blob name {} is not hex", base::Quote(hash));
  if (tree->PiecesRoot == *want) return base::Ok();
  // A file that fits in one piece may also be named by the plain Merkle root over its block
  // hashes. With 1 MiB pieces a 300 KiB file can match either way, while a 3 MiB file must match
  // the pieces root above.
  if (hashed->Length <= pieceLength &&
      merkle::Bytes(merkle::MerkleRoot(hashed->Leaves, merkle::kZeroHash)) == *want) {
    return base::Ok();
  }
  return base::Errorf("pieces root mismatch");
}

base::Result<std::unique_ptr<BlobTier>> BlobTierLink::StartBlobTier(std::int64_t budget, base::Logf log,
                                                                     std::shared_ptr<base::Clock> clock) {
  auto [root, attached] = BlobTierRoot();
  // No tier is a success with a null pointer, so callers must check the pointer as well as the
  // result.
  if (!attached) return nullptr;
  // Opens the client now, so a bad configuration is reported to the caller and not left for the
  // worker to run into.
  if (!conn()) return base::Errorf("blob tier {}: cannot open a client", root);
  // The constructor is private to the class and its friends, so std::make_unique could not call
  // it.
  std::unique_ptr<BlobTier> worker(new BlobTier(repo_, budget, std::move(log), std::move(clock)));
  {
    std::lock_guard lk(mu_);
    // Published before the thread starts, so hashes offered from now on wait in the queue. A later
    // start takes this slot over, which is why Close() clears it only if it still points to the
    // closing worker.
    worker_ = worker.get();
  }
  worker->task_ = std::jthread([w = worker.get()] { w->run(); });
  worker->log_("blob tier: {} (budget {})", root, humanBytes(budget));
  return worker;
}

void BlobTierLink::enqueue(std::string_view hash) {
  // Holding mu_ keeps the worker alive during the call, because Close() must take mu_ before it
  // can finish. The lock order is mu_ first, then the worker's queueMu or mu; taking them the
  // other way round could deadlock.
  std::lock_guard lk(mu_);
  if (worker_) worker_->Enqueue(hash);
}

void BlobTierLink::note(std::int64_t fetched, std::int64_t evicted) {
  std::lock_guard lk(mu_);
  if (!worker_) return;
  std::lock_guard counters(worker_->mu);
  worker_->fetched += fetched;
  worker_->evicted += evicted;
}

// Counts all regular files, with or without an upload record. A file that vanishes during the walk
// is skipped, a missing folder gives 0 and 0, and an error in the walk ends it with the totals so
// far.
std::pair<std::int64_t, std::int64_t> BlobTierLink::localBlobUsage() const {
  std::int64_t bytes = 0, count = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(repo_.Root() + "/" + std::string(kBlobsDir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const auto size = it->file_size(fec);
    if (fec) continue;
    bytes += static_cast<std::int64_t>(size);
    ++count;
  }
  return {bytes, count};
}

// If the write fails, has() stays false and the next backfill tries again, finding the object in
// place and sending nothing.
void BlobTierLink::recordUpload(std::string_view hash, std::int64_t size) {
  (void)repo_.DB().Exec(
      "INSERT INTO blob_tier_objects (hash, size, uploaded) VALUES (?, ?, ?) "
      "ON CONFLICT(hash) DO UPDATE SET size = excluded.size, uploaded = excluded.uploaded",
      hash, size, nowMillis());
}

base::Result<repo::BlobTierStatus> BlobTierLink::BlobTierStatus() {
  auto [root, attached] = BlobTierRoot();
  if (!attached) return base::Errorf("no blob tier attached");
  repo::BlobTierStatus s;
  s.Root = root;
  auto count = [&](std::string_view sql, std::int64_t& out) -> base::Result<void> {
    auto row = repo_.DB().QueryRow(sql);
    if (!row) return std::unexpected(row.error());
    out = row->Int(0);
    return base::Ok();
  };
  if (auto r = count("SELECT count(*) FROM blob_tier_objects WHERE uploaded > 0", s.Objects); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = count(
          "SELECT count(*) FROM files f WHERE f.deleted = 0 AND NOT EXISTS "
          "(SELECT 1 FROM blob_tier_objects o WHERE o.hash = f.hash AND o.uploaded > 0)",
          s.Pending);
      !r) {
    return std::unexpected(r.error());
  }
  // Costs one local check for each uploaded hash. This and the folder walk run before mu_ is
  // taken, so that they do not hold up fetches and enqueues.
  if (auto held = uploadedSet()) {
    for (const auto& h : *held) s.Evicted += repo_.HasBlobLocal(h) ? 0 : 1;
  }
  std::tie(s.LocalBytes, s.LocalBlobs) = localBlobUsage();
  std::lock_guard lk(mu_);
  if (worker_) {
    std::lock_guard counters(worker_->mu);
    s.Budget = worker_->budget_;
    s.Uploaded = worker_->uploaded;
    s.EvictedRun = worker_->evicted;
    s.FetchedRun = worker_->fetched;
    // The map is ordered by hash, so this is the failure of the lowest hash and not the latest
    // one.
    if (!worker_->failed.empty()) s.LastFailure = worker_->failed.begin()->second;
  }
  return s;
}

// --- The worker ---

BlobTier::BlobTier(Repo& repo, std::int64_t budget, base::Logf log, std::shared_ptr<base::Clock> clock)
    : repo_(repo), budget_(budget), log_(std::move(log)), clock_(clock ? std::move(clock) : base::SystemClock()) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context());
}

BlobTier::~BlobTier() { Close(); }

void BlobTier::Close() {
  {
    // stopping is set before the cancel, so a worker woken by it sees the flag and returns. From
    // here on Enqueue drops what it is offered.
    std::lock_guard lk(queueMu);
    stopping = true;
  }
  cancel_();
  // Joined without holding the link's mu_, since an upload under way may need that lock in conn()
  // and the join would then wait forever.
  if (task_.joinable()) task_.join();
  std::lock_guard lk(repo_.tier_.mu_);
  if (repo_.tier_.worker_ == this) repo_.tier_.worker_ = nullptr;
}

void BlobTier::Enqueue(std::string_view hash) {
  {
    std::lock_guard lk(queueMu);
    // Duplicates are let in; for a hash already recorded, upload() returns at once.
    if (stopping || queue.size() >= kQueueCap) return;
    queue.emplace_back(hash);
    // Set only while the worker waits for its timers. Calling it under queueMu keeps the worker
    // from clearing it at the same moment.
    if (wake_) wake_();
  }
}

// Each round does one thing: a queued upload first, then a due eviction, then a due backfill. The
// backfill before the loop picks up blobs that were added while no worker ran.
void BlobTier::run() {
  backfill();
  auto nextEvict = clock_->Now() + kEvictEvery;
  auto nextBackfill = clock_->Now() + kBackfillEvery;
  std::unique_lock lk(queueMu);
  for (;;) {
    if (!stopping && queue.empty()) {
      // Enqueue and Close end the wait through its context.
      auto [wait, wake] = base::Context::WithCancel(ctx_);
      // Stored before queueMu is released, so a hash queued between the unlock and the sleep
      // cancels the wait and is not left until the next timer.
      wake_ = std::move(wake);
      lk.unlock();
      clock_->SleepUntil(std::min(nextEvict, nextBackfill), wait);
      lk.lock();
      wake_ = nullptr;
    }
    // Tested before the queue, so closing abandons hashes still queued; the backfill of a later
    // worker finds them again.
    if (stopping) return;
    const auto now = clock_->Now();
    if (!queue.empty()) {
      std::string hash = std::move(queue.front());
      queue.pop_front();
      // upload() takes the link's mu_, which other tasks hold while they wait for queueMu in
      // Enqueue. Keeping queueMu here could deadlock and would block them for the whole upload.
      lk.unlock();
      upload(hash);
      lk.lock();
    } else if (now >= nextEvict) {
      // Moved on even without a budget: a time left in the past would end every wait at once and
      // keep the backfill from its turn. It counts from now, so missed rounds do not pile up; one
      // due at minute 2 but reached at 7 is next due at 9.
      nextEvict = now + kEvictEvery;
      if (budget_ > 0) {
        lk.unlock();
        if (auto r = Evict(budget_, false); !r) {
          log_("blob tier: evict: {}", r.error().Text());
        } else if (r->first > 0) {
          log_("blob tier: evicted {} local cop{} ({}) to stay under {}", r->first,
               r->first == 1 ? "y" : "ies", humanBytes(r->second), humanBytes(budget_));
        }
        lk.lock();
      }
    } else if (now >= nextBackfill) {
      nextBackfill = now + kBackfillEvery;
      lk.unlock();
      backfill();
      lk.lock();
    }
  }
}

void BlobTier::backfill() {
  // All hashes are collected before the first upload, so no query stays open while uploads run and
  // write their records.
  std::vector<std::string> hashes;
  auto rows = repo_.DB().Query(
      "SELECT f.hash FROM files f WHERE f.deleted = 0 AND NOT EXISTS "
      "(SELECT 1 FROM blob_tier_objects o WHERE o.hash = f.hash AND o.uploaded > 0) ORDER BY f.rowid");
  if (!rows) {
    log_("blob tier: backfill: {}", rows.error().Text());
    return;
  }
  while (rows->Next()) hashes.push_back(rows->Current().Text(0));
  if (auto e = rows->Err(); !e) {
    log_("blob tier: backfill: {}", e.error().Text());
    return;
  }
  int done = 0;
  for (const auto& h : hashes) {
    if (ctx_.Done()) return;
    // A blob with no local copy has nothing to send and stays pending until one turns up.
    if (repo_.HasBlobLocal(h) && upload(h)) ++done;
  }
  if (done > 0) log_("blob tier: backfilled {} blob(s)", done);
}

bool BlobTier::upload(const std::string& hash) {
  if (repo_.tier_.has(hash)) return true;
  auto path = repo_.BlobPath(hash);
  if (!path) return false;
  auto size = FileSize(*path);
  if (!size) return false;
  auto conn = repo_.tier_.conn();
  if (!conn) return false;
  // One limit covers the Head and the put together. It derives from ctx_, so Close() also ends a
  // transfer under way.
  auto [ctx, cancel] = base::Context::WithTimeout(ctx_, kUploadTimeout);
  const std::string key = ObjectKey(conn->prefix, hash);
  auto head = conn->client.Head(ctx, key);
  base::Result<void> put = base::Ok();
  // An object of the same size under this key counts as the blob and is not sent again. A failed
  // Head leads to the put, whose own error is then the one reported.
  if (!head || !head->exists || head->size != *size) {
    put = conn->client.PutFile(ctx, key, *path, {}, "application/octet-stream");
  }
  cancel();
  if (put) {
    repo_.tier_.recordUpload(hash, *size);
    std::lock_guard lk(mu);
    failed.erase(hash);
    // Counts objects really sent, not those found already in the tier.
    if (!head || !head->exists || head->size != *size) ++uploaded;
    return true;
  }
  std::string text = put.error().Text();
  bool changed = false;
  {
    std::lock_guard lk(mu);
    auto& slot = failed[hash];
    // A blob that fails the same way at every backfill is logged once; a new error text, or a
    // failure after a success, is logged again.
    changed = slot != text;
    slot = std::move(text);
  }
  if (changed) log_("blob tier: upload {}…: {} (will retry)", Short(hash), put.error().Text());
  return false;
}

base::Result<std::pair<std::int64_t, std::int64_t>> BlobTier::Evict(std::int64_t budget,
                                                                     bool dry_run) {
  struct Candidate {
    std::string path;
    std::int64_t size = 0, ts = 0;
  };
  std::vector<Candidate> candidates;
  // Only live files with a recorded upload qualify, so what is dropped can be fetched back. A
  // record without a time counts as 0 and goes first.
  auto rows = repo_.DB().Query(
      "SELECT f.hash, COALESCE(f.ts, 0) FROM files f JOIN blob_tier_objects o ON o.hash = f.hash "
      "WHERE f.deleted = 0 AND o.uploaded > 0");
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    const auto& row = rows->Current();
    auto path = repo_.BlobPath(row.Text(0));
    if (!path) continue;
    auto size = FileSize(*path);
    if (!size) continue;
    candidates.push_back({std::move(*path), *size, row.Int(1)});
  }
  if (auto e = rows->Err(); !e) return std::unexpected(e.error());

  const std::int64_t local = repo_.tier_.localBlobUsage().first;
  // Both sides cover the whole blob folder, including blobs that may not be evicted, so the budget
  // can stay exceeded when the candidates run out.
  if (budget >= local) return std::pair<std::int64_t, std::int64_t>{0, 0};
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.ts < b.ts; });
  const std::int64_t oldest =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count() -
      kEvictMinAgeMs;
  std::int64_t count = 0, freed = 0;
  for (const auto& c : candidates) {
    // With 1,000 bytes held, a budget of 600 and old copies of 300, 200 and 100 bytes, the first
    // leaves 700, the second 500, and the loop stops with a count of 2 and 500 freed. A copy that
    // cannot be unlinked adds nothing, so the next one is tried.
    if (local - freed <= budget) break;
    if (c.ts > oldest) continue;
    // An open reader keeps its copy readable after the unlink; the next
    // reader fetches the blob back.
    if (!dry_run && ::unlink(c.path.c_str()) != 0) continue;
    ++count;
    freed += c.size;
  }
  if (!dry_run) {
    std::lock_guard lk(mu);
    evicted += count;
  }
  return std::pair<std::int64_t, std::int64_t>{count, freed};
}

}  // namespace kestrune::repo
