// Ingesting peers' operations and replaying the whole log.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/repo_internal.h"
#include "engine/repo/row_runs_internal.h"

namespace kestrune::repo {

namespace {
// Operations are applied in chunks of this many. A transaction takes chunk
// after chunk while no local writer waits for the lock and its work stays
// within ingestWork_, so a waiting local writer waits for one chunk at most,
// and a long ingest commits rarely.
constexpr std::size_t kIngestChunk = 256;
}  // namespace

IngestResult Repo::IngestOps(std::span<const ops::Op> list) {
  std::lock_guard lk(ingestMu_);
  IngestResult res;
  // The signatures are checked on every core while the batches are written.
  const ops::ParallelValid valid(list);
  std::vector<const ops::Op*> chunk;
  chunk.reserve(std::min(list.size(), kIngestChunk));
  std::size_t pos = 0;
  // Without wait, only operations already checked: a transaction holding
  // the write lock does not wait for signature checks.
  const std::function<OpChunk(bool)> next = [&](bool wait) {
    chunk.clear();
    for (; pos < list.size() && chunk.size() < kIngestChunk && (wait || valid.Known(pos)); ++pos) {
      if (valid[pos]) chunk.push_back(&list[pos]);
    }
    return OpChunk(chunk);
  };
  for (OpChunk c = next(true); !c.empty(); c = next(true)) {
    auto applied = ingestBatch(c, next);
    if (!applied) {
      res.Err = std::unexpected(applied.error());
      break;
    }
    res.Applied += *applied;
  }
  res.Rejected = static_cast<std::int64_t>(valid.InvalidCount());
  return res;
}

base::Result<std::int64_t> Repo::ingestBatch(OpChunk first, const std::function<OpChunk(bool wait)>& next) {
  auto lock = lockWriteLow();
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  const auto start = std::chrono::steady_clock::now();
  std::int64_t applied = 0;
  for (OpChunk chunk = first; !chunk.empty(); chunk = next(false)) {
    auto n = ingestChunk(*tx, chunk);
    if (!n) return std::unexpected(n.error());
    applied += *n;
    if (write_.WritersWaiting() > 0 || std::chrono::steady_clock::now() - start >= ingestWork_) break;
  }
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return applied;
}

base::Result<std::int64_t> Repo::ingestChunk(util::dbq& tx, OpChunk batch) {
  // The next sequence this node can take from each author: anything else
  // would leave a hole under the version vector that no peer would fill.
  std::map<std::string, std::int64_t, std::less<>> next;
  std::vector<const ops::Op*> fresh;
  fresh.reserve(batch.size());
  for (const ops::Op* op : batch) {
    auto it = next.find(op->NodeID);
    if (it == next.end()) {
      auto high = heldHigh(tx, op->NodeID);
      if (!high) return std::unexpected(high.error());
      it = next.emplace(op->NodeID, *high + 1).first;
    }
    if (op->Seq != it->second) continue;
    ++it->second;
    fresh.push_back(op);
  }
  // Each one follows the highest held of its author, so none is held yet.
  auto ins = execRuns(tx, "INSERT INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES ",
                      "(?, ?, ?, ?, ?, ?, ?)", "", fresh.size(),
                      [&](std::size_t i, std::vector<util::Arg>& a) {
                        const ops::Op& op = *fresh[i];
                        a.insert(a.end(), {op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig,
                                           op.Pubkey});
                      });
  if (!ins) return std::unexpected(ins.error());

  // Runs of plain operations are written together; anything else (a txn, a
  // store-share, a type unknown here) is applied on its own in its place.
  detail::Touched touched;
  std::vector<nlohmann::json> bodies;
  bodies.reserve(fresh.size());
  std::vector<PlainOp> plain;
  for (const ops::Op* op : fresh) {
    nlohmann::json& body = bodies.emplace_back(nlohmann::json::parse(op->Body, nullptr, false));
    if (body.is_discarded() || !body.is_object()) continue;
    if (IsTxnOpType(op->Type)) {
      plain.push_back({op->Type, &body, op->TS, op->NodeID});
      continue;
    }
    if (auto r = applyPlainBatched(tx, plain, config_.NodeID, touched); !r) {
      return std::unexpected(r.error());
    }
    plain.clear();
    if (auto r = applyParsed(tx, op->Type, body, op->TS, op->NodeID, touched); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = applyPlainBatched(tx, plain, config_.NodeID, touched); !r) {
    return std::unexpected(r.error());
  }
  // In the chunk's own transaction, so the index never lags what committed.
  if (auto r = refreshTouched(tx, touched); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(fresh.size());
}

base::Result<void> Repo::ReplayOps() {
  auto log = OpsSince({});
  if (!log) return std::unexpected(log.error());
  // A library that started from a snapshot holds no operations below its
  // floor: the snapshot stands in for them.
  auto snap = snapshots_.storedSnapshot();
  if (!snap) return std::unexpected(snap.error());
  auto lock = lockWriteLow();
  // One transaction: a replay cut short leaves the tables as they were and
  // runs again at the next open.
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  // fts_map goes with fts: row ids it kept would point at other files' new rows.
  for (std::string_view sql : {"DELETE FROM files", "DELETE FROM meta", "DELETE FROM tags",
                               "DELETE FROM relations", "DELETE FROM fts", "DELETE FROM fts_map"}) {
    if (auto r = tx->Exec(sql); !r) return std::unexpected(r.error());
  }
  if (*snap) {
    if (auto r = snapshots_.installSnapshot(*tx, **snap); !r) return r;
  }
  detail::Touched touched;
  for (const ops::Op& op : *log) {
    if (auto r = applyOpInto(*tx, op, touched); !r) return r;
  }
  if (auto r = refreshTouched(*tx, touched); !r) return r;
  return tx->Commit();
}

}  // namespace kestrune::repo
