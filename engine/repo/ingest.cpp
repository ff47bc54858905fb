// Ingesting peers' operations and replaying the whole log.

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/repo_internal.h"
#include "engine/repo/row_runs_internal.h"

namespace kestrune::repo {

namespace {
// At most this many operations a transaction, so that a local writer never
// waits long behind an ingest.
constexpr std::size_t kIngestBatch = 256;
}  // namespace

IngestResult Repo::IngestOps(std::span<const ops::Op> list) {
  std::lock_guard lk(ingestMu_);
  IngestResult res;
  // The signatures are checked on every core while the batches are written.
  const ops::ParallelValid valid(list);
  std::vector<const ops::Op*> batch;
  batch.reserve(std::min(list.size(), kIngestBatch));
  for (std::size_t pos = 0;;) {
    batch.clear();
    for (; pos < list.size() && batch.size() < kIngestBatch; ++pos) {
      if (valid[pos]) batch.push_back(&list[pos]);
    }
    if (batch.empty()) break;
    auto applied = ingestBatch(batch);
    if (!applied) {
      res.Err = std::unexpected(applied.error());
      break;
    }
    res.Applied += *applied;
  }
  res.Rejected = static_cast<std::int64_t>(valid.InvalidCount());
  return res;
}

base::Result<std::int64_t> Repo::ingestBatch(std::span<const ops::Op* const> batch) {
  auto lock = lockWriteLow();
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  // The next sequence this node can take from each author: anything else
  // would leave a hole under the version vector that no peer would fill.
  std::map<std::string, std::int64_t, std::less<>> next;
  std::vector<const ops::Op*> fresh;
  fresh.reserve(batch.size());
  for (const ops::Op* op : batch) {
    auto it = next.find(op->NodeID);
    if (it == next.end()) {
      auto high = heldHigh(*tx, op->NodeID);
      if (!high) return std::unexpected(high.error());
      it = next.emplace(op->NodeID, *high + 1).first;
    }
    if (op->Seq != it->second) continue;
    ++it->second;
    fresh.push_back(op);
  }
  // Each one follows the highest held of its author, so none is held yet.
  auto ins = execRuns(*tx, "INSERT INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES ",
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
    if (auto r = applyPlainBatched(*tx, plain, config_.NodeID, touched); !r) {
      return std::unexpected(r.error());
    }
    plain.clear();
    if (auto r = applyParsed(*tx, op->Type, body, op->TS, op->NodeID, touched); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = applyPlainBatched(*tx, plain, config_.NodeID, touched); !r) {
    return std::unexpected(r.error());
  }
  // In the batch's own transaction, so the index never lags what committed.
  if (auto r = refreshTouched(*tx, touched); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(fresh.size());
}

base::Result<void> Repo::ReplayOps() {
  auto log = OpsSince({});
  if (!log) return std::unexpected(log.error());
  // A library that started from a snapshot holds no operations below its
  // floor: the snapshot stands in for them.
  auto snap = storedSnapshot();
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
    if (auto r = installSnapshot(*tx, **snap); !r) return r;
  }
  detail::Touched touched;
  for (const ops::Op& op : *log) {
    if (auto r = applyOpInto(*tx, op, touched); !r) return r;
  }
  if (auto r = refreshTouched(*tx, touched); !r) return r;
  return tx->Commit();
}

}  // namespace kestrune::repo
