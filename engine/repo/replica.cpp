// The replica adapter and the cached list of blobs held here.

#include "engine/repo/replica.h"

#include <algorithm>

#include "engine/keys/keys.h"
#include "engine/util/hex.h"
#include "engine/util/sqlite.h"

namespace kestrune::repo {

namespace {

// How long the cached blob list is served as it is, and how old its last full
// rebuild may grow before blobs no longer held are dropped.
constexpr auto kBlobListFresh = std::chrono::seconds(2);
constexpr auto kBlobListRebuild = std::chrono::seconds(30);

// Appends to the shared list, copying it first when a caller still holds it,
// so that a list once handed out never changes.
void AppendShared(std::shared_ptr<std::vector<std::string>>& list, std::string hash) {
  if (list.use_count() > 1) list = std::make_shared<std::vector<std::string>>(*list);
  list->push_back(std::move(hash));
}

// Whether a failure is SQLite's busy result: another writer held the lock
// past the busy timeout.
bool busy(const base::Error& err) { return err.Is(util::kSQLiteBusy); }

}  // namespace

std::string BlobDigest(std::span<const std::string> hashes) {
  std::vector<std::string_view> sorted(hashes.begin(), hashes.end());
  std::sort(sorted.begin(), sorted.end());
  // Each hash is followed by one zero byte.
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * sorted.size());
  for (std::string_view h : sorted) {
    pieces.push_back(h);
    pieces.push_back(std::string_view("", 1));
  }
  return util::ToHex(keys::Sha256(pieces));
}

// --- Peer ---

base::Result<ops::VersionVector> Peer::Vector() {
  auto v = r_.Vector();
  if (v) {
    r_.SetLastPeerVector(*v);
    return v;
  }
  if (!busy(v.error())) return base::Wrapf(v.error(), "reading the version vector");
  const ops::VersionVector last = r_.LastPeerVector();
  r_.Log()("repo: sync round skipped, storage busy (vector: {} node(s) from cache): {}",
           last.size(), v.error().Text());
  return last;
}

base::Result<std::vector<ops::Op>> Peer::OpsSince(const ops::VersionVector& theirs) {
  auto page = OpsSincePage(theirs, [](const ops::Op&) { return true; });
  if (!page) return std::unexpected(page.error());
  return std::move(page->Ops);
}

base::Result<OpsPage> Peer::OpsSincePage(const ops::VersionVector& theirs,
                                         const std::function<bool(const ops::Op&)>& fits) {
  auto page = r_.OpsSincePage(theirs, fits);
  if (page) return page;
  if (!busy(page.error())) return base::Wrapf(page.error(), "reading the operations a peer lacks");
  r_.Log()("repo: sync round skipped, storage busy (sending nothing): {}", page.error().Text());
  return OpsPage{};
}

base::Result<replica::IngestCounts> Peer::Ingest(std::span<const ops::Op> list) {
  IngestResult res = r_.IngestOps(list);
  if (res.Err) return replica::IngestCounts{.Applied = res.Applied, .Rejected = res.Rejected};
  const base::Error& err = res.Err.error();
  if (!busy(err)) return base::Wrapf(err, "ingesting {} op(s)", list.size());
  r_.Log()("repo: sync round skipped, storage busy ({} op(s) not ingested, peer will re-offer): {}",
           list.size(), err.Text());
  return replica::IngestCounts{};
}

base::Result<std::map<std::string, std::int64_t>> Peer::Shape() {
  auto s = r_.Shape();
  if (!s) return std::unexpected(s.error());
  return ShapeMap(*s);
}

base::Result<Repo::BlobList> Peer::LocalBlobHashes() {
  auto list = r_.LocalBlobHashes();
  if (list) return list;
  if (!busy(list.error())) return base::Wrapf(list.error(), "listing the blobs held here");
  r_.Log()("repo: blob list skipped, storage busy: {}", list.error().Text());
  if (auto cached = r_.CachedBlobHashes()) return cached;
  return std::make_shared<const std::vector<std::string>>();
}

base::Result<std::string> Peer::LocalBlobDigest() {
  if (auto list = LocalBlobHashes(); !list) return std::unexpected(list.error());
  return r_.CachedBlobDigest();
}

// --- What Repo keeps for its replica ---

base::Result<Repo::BlobList> Repo::LocalBlobHashes() {
  const auto now = blobClock_();
  bool full = false;
  std::int64_t from = 0;
  {
    std::lock_guard lk(blobListMu_);
    if (blobList_ && now - blobListAt_ < kBlobListFresh) return blobList_;
    full = !blobList_ || now - blobFullAt_ >= kBlobListRebuild;
    from = full ? 0 : blobRowid_;
  }
  const std::set<std::string> uploaded = tierUploadedSet().value_or(std::set<std::string>{});
  auto rows = db_->Query(
      "SELECT rowid, hash FROM files WHERE deleted = 0 AND rowid > ? ORDER BY rowid", from);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> kept;
  std::int64_t high = from;
  while (rows->Next()) {
    std::int64_t rowid = 0;
    std::string hash;
    if (!rows->Scan(rowid, hash)) continue;
    if (HasBlobLocal(hash) || uploaded.contains(hash)) kept.push_back(std::move(hash));
    high = std::max(high, rowid);
  }
  if (auto r = rows->Err(); !r) return std::unexpected(r.error());

  std::lock_guard lk(blobListMu_);
  if (full) {
    blobSet_ = std::set<std::string, std::less<>>(kept.begin(), kept.end());
    blobList_ = std::make_shared<std::vector<std::string>>(std::move(kept));
    blobFullAt_ = now;
    blobDigest_.clear();
  } else {
    for (std::string& h : kept) {
      if (!blobSet_.insert(h).second) continue;
      AppendShared(blobList_, std::move(h));
      blobDigest_.clear();
    }
  }
  blobRowid_ = std::max(blobRowid_, high);
  blobListAt_ = now;
  return blobList_;
}

Repo::BlobList Repo::CachedBlobHashes() {
  std::lock_guard lk(blobListMu_);
  return blobList_;
}

std::string Repo::CachedBlobDigest() {
  BlobList list;
  {
    std::lock_guard lk(blobListMu_);
    if (!blobDigest_.empty()) return blobDigest_;
    list = blobList_;
  }
  if (!list) return BlobDigest({});
  // Hashed outside the lock; kept only while the list is still the one hashed.
  std::string d = BlobDigest(*list);
  std::lock_guard lk(blobListMu_);
  if (blobList_ == list) blobDigest_ = d;
  return d;
}

ops::VersionVector Repo::LastPeerVector() {
  std::lock_guard lk(lastVecMu_);
  return lastVec_;
}

void Repo::SetLastPeerVector(const ops::VersionVector& v) {
  std::lock_guard lk(lastVecMu_);
  lastVec_ = v;
}

void Repo::noteLocalBlob(std::string_view hash) {
  std::lock_guard lk(blobListMu_);
  if (!blobList_ || !blobSet_.emplace(hash).second) return;
  AppendShared(blobList_, std::string(hash));
  blobDigest_.clear();
}

}  // namespace kestrune::repo
