// The blobs each peer reports holding, kept in peer_blobs.

#include <set>

#include "engine/repo/clock.h"
#include "engine/repo/replica.h"

namespace kestrune::repo {

base::Result<void> Repo::StorePeerBlobs(std::string_view node_id,
                                        std::span<const std::string> hashes) {
  if (node_id.empty()) return base::Ok();
  const std::string digest = BlobDigest(hashes);
  {
    std::lock_guard lk(peerBlobMu);
    auto it = peerBlobDigest.find(node_id);
    if (it != peerBlobDigest.end() && it->second == digest) return base::Ok();
  }

  // Read outside the write lock: two reports of one node at once may each
  // write their own difference, and the digest stored last describes the
  // list stored last.
  std::set<std::string, std::less<>> current;
  auto rows = DB->Query("SELECT hash FROM peer_blobs WHERE node_id = ?", node_id);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) current.insert(rows->Current().Text(0));
  if (auto r = rows->Err(); !r) return r;

  const std::set<std::string, std::less<>> reported(hashes.begin(), hashes.end());
  std::vector<std::string_view> added, gone;
  for (const std::string& h : reported) {
    if (!current.contains(h)) added.push_back(h);
  }
  for (const std::string& h : current) {
    if (!reported.contains(h)) gone.push_back(h);
  }

  std::unique_lock<std::mutex> lock;
  if (!added.empty() || !gone.empty()) {
    lock = lockWriteLow();
    auto tx = DB->Begin();
    if (!tx) return std::unexpected(tx.error());
    for (std::string_view h : gone) {
      auto r = tx->Exec("DELETE FROM peer_blobs WHERE node_id = ? AND hash = ?", node_id, h);
      if (!r) return std::unexpected(r.error());
    }
    const std::int64_t now = nowMillis();
    for (std::string_view h : added) {
      auto r = tx->Exec("INSERT OR REPLACE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)",
                        node_id, h, now);
      if (!r) return std::unexpected(r.error());
    }
    if (auto r = tx->Commit(); !r) return r;
  }
  std::lock_guard lk(peerBlobMu);
  peerBlobDigest.insert_or_assign(std::string(node_id), digest);
  return base::Ok();
}

std::string Repo::PeerBlobDigest(std::string_view node_id) {
  std::lock_guard lk(peerBlobMu);
  auto it = peerBlobDigest.find(node_id);
  return it == peerBlobDigest.end() ? std::string() : it->second;
}

}  // namespace kestrune::repo
