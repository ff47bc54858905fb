// The signed operation log: the local append and the reads by version vector.

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "engine/repo/repo.h"
#include "engine/repo/repo_internal.h"
#include "engine/util/hex.h"

namespace kestrune::repo {

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<ops::Op> Repo::AppendOp(std::string_view type, const nlohmann::json& body) {
  std::lock_guard lk(appendMu_);
  return appendOpLocked(type, body);
}

base::Result<ops::Op> Repo::appendOpLocked(std::string_view type, const nlohmann::json& body) {
  auto text = base::GoJSON(body);
  if (!text) return std::unexpected(text.error());
  // The seed is a secret: the failure never quotes it.
  auto seed = util::FromHex(config_.PrivateKey);
  if (!seed) return base::Errorf("private key in {} is not hexadecimal", kConfigFile);

  auto lock = lockWriteHigh();
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(tx.error());
  // A floor from a snapshot counts as held, so a store rebuilt under the same
  // identity never reuses a sequence number that its peers already hold.
  auto seq = heldHigh(*tx, config_.NodeID);
  if (!seq) return std::unexpected(seq.error());
  auto ts = tx->QueryRow("SELECT COALESCE(MAX(ts), 0) FROM ops WHERE node_id = ?", config_.NodeID);
  if (!ts) return std::unexpected(ts.error());
  const std::int64_t last_ts = ts->Int(0);
  const std::int64_t now = NowMs();

  ops::Op op{.NodeID = config_.NodeID,
             .Seq = *seq + 1,
             .TS = last_ts >= now ? last_ts + 1 : now,
             .Type = std::string(type),
             .Body = std::move(*text),
             .Sig = {},
             .Pubkey = config_.PublicKey};
  if (auto r = ops::Sign(op, *seed); !r) return std::unexpected(r.error());
  auto ins = tx->Exec(
      "INSERT INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES (?, ?, ?, ?, ?, ?, ?)",
      op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey);
  if (!ins) return std::unexpected(ins.error());
  if (auto r = applyOp(*tx, op); !r) return std::unexpected(r.error());
  if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  return op;
}

base::Result<std::int64_t> heldHigh(util::dbq& q, std::string_view node) {
  auto row = q.QueryRow(
      "SELECT MAX(COALESCE((SELECT MAX(seq) FROM ops WHERE node_id = ?1), 0), "
      "COALESCE((SELECT seq FROM vector_floor WHERE node_id = ?1), 0))",
      node);
  if (!row) return std::unexpected(row.error());
  return row->Int(0);
}

std::int64_t Repo::OpsHigh() {
  auto row = db_->QueryRow("SELECT COALESCE(MAX(rowid), 0) FROM ops");
  return row ? row->Int(0) : 0;
}

base::Result<ops::VersionVector> Repo::Vector() {
  const std::int64_t high = OpsHigh();
  std::uint64_t gen = 0;
  if (auto cached = vectors_.Get(high, gen)) return *cached;
  auto v = readVector();
  if (!v) return std::unexpected(v.error());
  vectors_.Put(*v, high, gen);
  return v;
}

base::Result<ops::VersionVector> Repo::readVector() {
  ops::VersionVector v;
  // Each next author is found by a seek on the key, so the cost follows the
  // number of authors, not the length of the log.
  std::string after;
  for (;;) {
    auto row = db_->QueryRow(
        "SELECT node_id, (SELECT MAX(seq) FROM ops o WHERE o.node_id = n.node_id) "
        "FROM (SELECT MIN(node_id) AS node_id FROM ops WHERE node_id > ?) n",
        after);
    if (!row) return std::unexpected(row.error());
    if (row->IsNull(0)) break;
    after = row->Text(0);
    v[after] = row->Int(1);
  }
  auto floors = db_->Query("SELECT node_id, seq FROM vector_floor");
  if (!floors) return std::unexpected(floors.error());
  while (floors->Next()) {
    const auto& r = floors->Current();
    std::int64_t& held = v[r.Text(0)];
    held = std::max(held, r.Int(1));
  }
  if (auto r = floors->Err(); !r) return std::unexpected(r.error());
  return v;
}

base::Result<std::vector<ops::Op>> Repo::OpsSince(const ops::VersionVector& theirs) {
  auto page = OpsSincePage(theirs, [](const ops::Op&) { return true; });
  if (!page) return std::unexpected(page.error());
  return std::move(page->Ops);
}

base::Result<OpsPage> Repo::OpsSincePage(const ops::VersionVector& theirs,
                                         const std::function<bool(const ops::Op&)>& fits) {
  auto mine = Vector();
  if (!mine) return std::unexpected(mine.error());
  OpsPage page;
  bool full = false;
  for (const auto& [node, high] : *mine) {
    auto it = theirs.find(node);
    const std::int64_t from = it == theirs.end() ? 0 : it->second;
    if (high <= from) continue;
    std::size_t read = 0;  // of this author, the refused one included
    if (!full) {
      auto rows = db_->Query(
          "SELECT node_id, seq, ts, type, body, sig, pubkey FROM ops WHERE node_id = ? AND seq > ? "
          "ORDER BY seq",
          node, from);
      if (!rows) return std::unexpected(rows.error());
      while (rows->Next()) {
        ops::Op op;
        if (auto r = rows->Scan(op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey); !r) {
          return std::unexpected(r.error());
        }
        ++read;
        if (!fits(op)) {
          full = true;
          break;
        }
        page.Ops.push_back(std::move(op));
      }
      if (auto r = rows->Err(); !r) return std::unexpected(r.error());
      if (!full) {
        page.Total += read;
        continue;
      }
    }
    // Past the page only the number is wanted; an author that grew since
    // its rows were read counts at least what was read of it.
    auto n = db_->QueryRow("SELECT COUNT(*) FROM ops WHERE node_id = ? AND seq > ?", node, from);
    if (!n) return std::unexpected(n.error());
    page.Total += std::max(read, static_cast<std::size_t>(n->Int(0)));
  }
  return page;
}

}  // namespace kestrune::repo
