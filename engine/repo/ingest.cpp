// Ingesting peers' operations and replaying the whole log.

#include <map>

#include "engine/repo/repo.h"

namespace kestrune::repo {

namespace {
// At most this many operations a transaction, so that a local writer never
// waits long behind an ingest.
constexpr std::size_t kIngestBatch = 256;
}  // namespace

IngestResult Repo::IngestOps(std::span<const ops::Op> list) {
  std::lock_guard lk(ingestMu);
  IngestResult res;
  std::vector<const ops::Op*> valid;
  valid.reserve(list.size());
  for (const ops::Op& op : list) {
    if (ops::Valid(op)) {
      valid.push_back(&op);
    } else {
      ++res.Rejected;
    }
  }

  for (std::size_t pos = 0; pos < valid.size();) {
    auto lock = lockWriteLow();
    auto tx = DB->Begin();
    if (!tx) {
      res.Err = std::unexpected(tx.error());
      return res;
    }
    // The next sequence this node can take from each author: anything else
    // would leave a hole under the version vector that no peer would fill.
    std::map<std::string, std::int64_t, std::less<>> next;
    Touched touched;
    std::int64_t applied = 0;
    auto batch = [&]() -> base::Result<void> {
      for (const std::size_t end = std::min(valid.size(), pos + kIngestBatch); pos < end; ++pos) {
        const ops::Op& op = *valid[pos];
        auto it = next.find(op.NodeID);
        if (it == next.end()) {
          auto high = heldHigh(*tx, op.NodeID);
          if (!high) return std::unexpected(high.error());
          it = next.emplace(op.NodeID, *high + 1).first;
        }
        if (op.Seq != it->second) continue;
        auto ins = tx->Exec(
            "INSERT OR IGNORE INTO ops (node_id, seq, ts, type, body, sig, pubkey) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey);
        if (!ins) return std::unexpected(ins.error());
        ++it->second;
        if (ins->RowsAffected == 0) continue;
        if (auto r = applyOpInto(*tx, op, touched); !r) return r;
        ++applied;
      }
      // In the batch's own transaction, so the index never lags what committed.
      if (auto r = refreshTouched(*tx, touched); !r) return r;
      return tx->Commit();
    };
    if (auto r = batch(); !r) {
      res.Err = std::unexpected(r.error());
      return res;
    }
    res.Applied += applied;
  }
  return res;
}

base::Result<void> Repo::ReplayOps() {
  auto log = OpsSince({});
  if (!log) return std::unexpected(log.error());
  auto lock = lockWriteLow();
  // One transaction: a replay cut short leaves the tables as they were and
  // runs again at the next open.
  auto tx = DB->Begin();
  if (!tx) return std::unexpected(tx.error());
  // fts_map goes with fts: row ids it kept would point at other files' new rows.
  for (std::string_view sql : {"DELETE FROM files", "DELETE FROM meta", "DELETE FROM tags",
                               "DELETE FROM relations", "DELETE FROM fts", "DELETE FROM fts_map"}) {
    if (auto r = tx->Exec(sql); !r) return std::unexpected(r.error());
  }
  Touched touched;
  for (const ops::Op& op : *log) {
    if (auto r = applyOpInto(*tx, op, touched); !r) return r;
  }
  if (auto r = refreshTouched(*tx, touched); !r) return r;
  return tx->Commit();
}

}  // namespace kestrune::repo
