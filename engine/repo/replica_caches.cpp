#include "engine/repo/replica_caches.h"

#include <algorithm>

#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::repo {

namespace {

// How long the blob list is served as it is, and how old its last full
// rebuild may grow before blobs no longer held are dropped.
constexpr auto kBlobListFresh = std::chrono::seconds(2);
constexpr auto kBlobListRebuild = std::chrono::seconds(30);

// Appends to the shared list, copying it first when a caller still holds it,
// so that a list once handed out never changes.
void appendShared(std::shared_ptr<std::vector<std::string>>& list, std::string hash) {
  if (list.use_count() > 1) list = std::make_shared<std::vector<std::string>>(*list);
  list->push_back(std::move(hash));
}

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

std::optional<ops::VersionVector> VectorCache::Get(std::int64_t high, std::uint64_t& gen) {
  std::lock_guard lk(mu_);
  gen = gen_;
  if (cache_ && high_ == high) return *cache_;
  return std::nullopt;
}

void VectorCache::Put(const ops::VersionVector& v, std::int64_t high, std::uint64_t gen) {
  std::lock_guard lk(mu_);
  if (gen_ != gen) return;
  cache_ = v;
  high_ = high;
}

void VectorCache::Reset() {
  std::lock_guard lk(mu_);
  cache_.reset();
  ++gen_;
}

ops::VersionVector VectorCache::LastHanded() {
  std::lock_guard lk(last_mu_);
  return last_;
}

void VectorCache::SetLastHanded(const ops::VersionVector& v) {
  std::lock_guard lk(last_mu_);
  last_ = v;
}

BlobListCache::List BlobListCache::Fresh(Refresh& r) {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  if (list_ && now - listed_at_ < kBlobListFresh) return list_;
  r.At = now;
  r.Full = !list_ || now - rebuilt_at_ >= kBlobListRebuild;
  r.From = r.Full ? 0 : rowid_;
  return nullptr;
}

BlobListCache::List BlobListCache::Apply(const Refresh& r, std::vector<std::string> held, std::int64_t high) {
  std::lock_guard lk(mu_);
  if (r.Full) {
    set_ = std::set<std::string, std::less<>>(held.begin(), held.end());
    list_ = std::make_shared<std::vector<std::string>>(std::move(held));
    rebuilt_at_ = r.At;
    digest_.clear();
  } else {
    for (std::string& h : held) {
      if (!set_.insert(h).second) continue;
      appendShared(list_, std::move(h));
      digest_.clear();
    }
  }
  rowid_ = std::max(rowid_, high);
  listed_at_ = r.At;
  return list_;
}

BlobListCache::List BlobListCache::Cached() {
  std::lock_guard lk(mu_);
  return list_;
}

std::string BlobListCache::Digest() {
  List list;
  {
    std::lock_guard lk(mu_);
    if (!digest_.empty()) return digest_;
    list = list_;
  }
  if (!list) return BlobDigest({});
  // Hashed outside the lock; kept only while the list is still the one hashed.
  std::string d = BlobDigest(*list);
  std::lock_guard lk(mu_);
  if (list_ == list) digest_ = d;
  return d;
}

void BlobListCache::Note(std::string_view hash) {
  std::lock_guard lk(mu_);
  if (!list_ || !set_.emplace(hash).second) return;
  appendShared(list_, std::string(hash));
  digest_.clear();
}

void BlobListCache::SetClock(Clock c) {
  std::lock_guard lk(mu_);
  clock_ = std::move(c);
}

std::string PeerDigests::Get(std::string_view node_id) {
  std::lock_guard lk(mu_);
  auto it = digests_.find(node_id);
  return it == digests_.end() ? std::string() : it->second;
}

void PeerDigests::Set(std::string_view node_id, std::string digest) {
  std::lock_guard lk(mu_);
  digests_.insert_or_assign(std::string(node_id), std::move(digest));
}

}  // namespace kestrune::repo
