// The blobs each peer reports holding, kept in peer_blobs.

#include <set>

#include "engine/repo/clock_internal.h"
#include "engine/repo/replica.h"
#include "engine/repo/row_runs_internal.h"
#include "engine/util/hex.h"

namespace kestrune::repo {

base::Result<void> PeerBook::StorePeerBlobs(std::string_view node_id,
                                            std::span<const std::string> hashes) {
  if (node_id.empty()) return base::Ok();
  const std::string digest = BlobDigest(hashes);
  if (digests_.Get(node_id) == digest) return base::Ok();

  // Read outside the write lock: two reports of one node at once may each
  // write their own difference, and the digest stored last describes the
  // list stored last.
  std::set<std::string, std::less<>> current;
  auto rows = repo_.DB().Query("SELECT hash FROM peer_blobs WHERE node_id = ?", node_id);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) current.insert(rows->Current().Text(0));
  if (auto r = rows->Err(); !r) return r;

  // Only well-formed blob hashes become rows; the digest stays that of the
  // list as reported, so it still matches the peer's own.
  std::set<std::string, std::less<>> reported;
  for (const std::string& h : hashes) {
    if (util::IsHash(h)) reported.insert(h);
  }
  std::vector<std::string_view> added, gone;
  for (const std::string& h : reported) {
    if (!current.contains(h)) added.push_back(h);
  }
  for (const std::string& h : current) {
    if (!reported.contains(h)) gone.push_back(h);
  }

  std::unique_lock<std::mutex> lock;
  if (!added.empty() || !gone.empty()) {
    lock = repo_.lockWriteLow();
    auto tx = repo_.DB().Begin();
    if (!tx) return std::unexpected(tx.error());
    // Gone hashes are deleted in runs of "hash IN (...)"; the new ones are
    // written in multi-row statements.
    auto del = rowRuns(
        "DELETE FROM peer_blobs WHERE node_id = ? AND hash IN (", "?", ")", gone.size(),
        [&](std::size_t i, std::vector<util::Arg>& a) {
          if (a.empty()) a.emplace_back(node_id);  // each statement's first parameter
          a.emplace_back(gone[i]);
        },
        [&](const std::string& sql, const std::vector<util::Arg>& a) -> base::Result<void> {
          if (auto r = tx->ExecArgs(sql, a); !r) return std::unexpected(r.error());
          return base::Ok();
        });
    if (!del) return del;
    const std::int64_t now = nowMillis();
    auto ins = execRuns(*tx, "INSERT OR REPLACE INTO peer_blobs (node_id, hash, ts) VALUES ",
                        "(?, ?, ?)", "", added.size(),
                        [&](std::size_t i, std::vector<util::Arg>& a) {
                          a.insert(a.end(), {node_id, added[i], now});
                        });
    if (!ins) return ins;
    if (auto r = tx->Commit(); !r) return r;
  }
  digests_.Set(node_id, digest);
  return base::Ok();
}

std::string PeerBook::PeerBlobDigest(std::string_view node_id) { return digests_.Get(node_id); }

}  // namespace kestrune::repo
