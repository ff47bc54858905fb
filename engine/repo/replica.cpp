// The replica adapter, and the blob list the store keeps for it.

#include "engine/repo/replica.h"

#include <algorithm>

#include "engine/util/sqlite.h"

namespace kestrune::repo {

namespace {

// Whether a failure is SQLite's busy result: another writer held the lock
// past the busy timeout.
bool busy(const base::Error& err) { return err.Is(util::kSQLiteBusy); }

}  // namespace


// --- Peer ---

base::Result<ops::VersionVector> Peer::Vector() {
  // Each vector read well is remembered, and when the database is busy the last one handed out is
  // returned in its place. Any other failure goes to the caller.
  auto v = r_.Vector();
  if (v) {
    r_.Vectors().SetLastHanded(*v);
    return v;
  }
  if (!busy(v.error())) return base::Wrapf(v.error(), "reading the version vector");
  const ops::VersionVector last = r_.Vectors().LastHanded();
  r_.Log()("repo: sync round skipped, storage busy (vector: {} node(s) from cache): {}",
           last.size(), v.error().Text());
  return last;
}

base::Result<std::vector<ops::Op>> Peer::OpsSince(const ops::VersionVector& theirs) {
  // The filter accepts every operation, so it never cuts the page short.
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
  // An empty page tells the caller there is nothing to send, so a busy database costs one round
  // and not the whole exchange.
  return OpsPage{};
}

base::Result<replica::IngestCounts> Peer::Ingest(std::span<const ops::Op> list) {
  IngestResult res = r_.IngestOps(list);
  if (res.Err) return replica::IngestCounts{.Applied = res.Applied, .Rejected = res.Rejected};
  const base::Error& err = res.Err.error();
  // Only a busy database is turned into zero counts and a log line; other failures are returned
  // with the size of the list.
  if (!busy(err)) return base::Wrapf(err, "ingesting {} op(s)", list.size());
  r_.Log()("repo: sync round skipped, storage busy ({} op(s) not ingested, peer will re-offer): {}",
           list.size(), err.Text());
  return replica::IngestCounts{};
}

base::Result<std::map<std::string, std::int64_t>> Peer::Shape() {
  auto s = r_.Snapshots().Shape();
  if (!s) return std::unexpected(s.error());
  return ShapeMap(*s);
}

base::Result<BlobListCache::List> Peer::LocalBlobHashes() {
  auto list = r_.Catalog().LocalBlobHashes();
  if (list) return list;
  if (!busy(list.error())) return base::Wrapf(list.error(), "listing the blobs held here");
  r_.Log()("repo: blob list skipped, storage busy: {}", list.error().Text());
  // Prefers the last list built, and gives an empty one only when there is none yet.
  if (auto cached = r_.BlobList().Cached()) return cached;
  return std::make_shared<const std::vector<std::string>>();
}

base::Result<std::string> Peer::LocalBlobDigest() {
  // Run for its effect on the cache: the list is brought up to date first, so the digest is taken
  // after that refresh.
  if (auto list = LocalBlobHashes(); !list) return std::unexpected(list.error());
  return r_.BlobList().Digest();
}

// --- The blob list the replica serves ---

base::Result<BlobListCache::List> Catalog::LocalBlobHashes() {
  BlobListCache::Refresh refresh;
  // When the cached list cannot be used as it is, the call goes on with refresh.From as the last
  // rowid already covered: with 40, only rows from 41 on are read.
  if (auto fresh = repo_.blobList_.Fresh(refresh)) return fresh;
  const std::set<std::string> uploaded = repo_.tier_.uploadedSet().value_or(std::set<std::string>{});
  auto rows = repo_.DB().Query(
      "SELECT rowid, hash FROM files WHERE deleted = 0 AND rowid > ? ORDER BY rowid", refresh.From);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> held;
  std::int64_t high = refresh.From;
  while (rows->Next()) {
    std::int64_t rowid = 0;
    std::string hash;
    if (!rows->Scan(rowid, hash)) continue;
    // A blob counts as held when it is stored locally or is in the uploaded set.
    if (repo_.HasBlobLocal(hash) || uploaded.contains(hash)) held.push_back(std::move(hash));
    // Rows that are not held move the mark too: if rows 41 to 45 are read and only 42 is held,
    // high becomes 45.
    high = std::max(high, rowid);
  }
  // Checked before Apply, so a list cut short by a read failure never enters the cache.
  if (auto r = rows->Err(); !r) return std::unexpected(r.error());
  return repo_.blobList_.Apply(refresh, std::move(held), high);
}

}  // namespace kestrune::repo
