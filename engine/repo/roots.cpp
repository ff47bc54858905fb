// Store roots and shared stores. The local list is changed directly, one
// statement a change; publishing goes through the operation log.

#include "engine/repo/roots.h"

#include <nlohmann/json.hpp>

#include "engine/ops/op_types.h"
#include "engine/repo/clock_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::repo {

namespace {

// Drops the statement's result, row count included, so an update or delete that matches no row
// still counts as success.
base::Result<void> Done(const base::Result<util::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace

// ordered_json keeps insertion order, so the keys come out as listed here.
void to_json(nlohmann::ordered_json& j, const StoreRoot& r) {
  j = {{"root", r.Root}, {"added", r.Added}, {"shared", r.Shared}};
}

void to_json(nlohmann::ordered_json& j, const SharedStore& s) {
  j = {{"root", s.Root}, {"byNode", s.ByNode}, {"byName", s.ByName}, {"ts", s.Ts}};
}

base::Result<void> DatasetRoots::AddStoreRoot(std::string_view root) {
  if (root.empty()) return base::Errorf("adding a store root: the root is empty");
  // OR IGNORE relies on root being unique in the table: adding a known root again changes neither
  // its time nor its shared flag.
  return Done(repo_.DB().Exec("INSERT OR IGNORE INTO store_roots (root, added, shared) VALUES (?, ?, 0)",
                        root, nowMillis()));
}

base::Result<void> DatasetRoots::SetStoreShared(std::string_view root, bool shared) {
  // Changes only the local row; telling the peers is a separate call to PublishStoreShare.
  return Done(repo_.DB().Exec("UPDATE store_roots SET shared = ? WHERE root = ?", shared, root));
}

base::Result<void> DatasetRoots::RemoveStoreRoot(std::string_view root) {
  // Sends nothing to the peers, so a published root also needs PublishStoreShare with shared false
  // to be withdrawn.
  return Done(repo_.DB().Exec("DELETE FROM store_roots WHERE root = ?", root));
}

base::Result<std::vector<StoreRoot>> DatasetRoots::StoreRoots() {
  // Of roots added in the same millisecond the later insert counts as newer.
  auto rows =
      repo_.DB().Query("SELECT root, added, shared FROM store_roots ORDER BY added DESC, rowid DESC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<StoreRoot> out;
  while (rows->Next()) {
    const util::Row& row = rows->Current();
    // A null shared column reads as not shared.
    out.push_back({row.Text(0), row.Int(1), !row.IsNull(2) && row.Int(2) == 1});
  }
  // Next also ends the loop on a failure; without this check a partial list would pass as
  // complete.
  if (auto e = rows->Err(); !e) return std::unexpected(e.error());
  return out;
}

base::Result<void> DatasetRoots::PublishStoreShare(std::string_view root, std::string_view node_name,
                                                   bool shared) {
  if (root.empty()) return base::Errorf("publishing a store root: the root is empty");
  nlohmann::json body = {{"root", root}, {"by", node_name}};
  // Only a withdrawal carries the key: root "/data" from "desk" gives
  // {"by":"desk","deleted":true,"root":"/data"}, a share the same without "deleted".
  if (!shared) body["deleted"] = true;
  // Neither store_roots nor its shared flag is read or set here, so the caller keeps the two in
  // step.
  auto op = repo_.AppendOp(ops::kStoreShare, body);
  if (!op) return std::unexpected(op.error());
  return base::Ok();
}

base::Result<std::vector<SharedStore>> DatasetRoots::SharedStores(std::string_view self_id) {
  // Filters by node id, not name, so a peer with the same node name is still listed.
  auto rows = repo_.DB().Query(
      "SELECT root, by_node, by_name, ts FROM shared_stores WHERE by_node <> ? ORDER BY ts DESC",
      self_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<SharedStore> out;
  while (rows->Next()) {
    const util::Row& row = rows->Current();
    out.push_back({row.Text(0), row.Text(1), row.Text(2), row.Int(3)});
  }
  if (auto e = rows->Err(); !e) return std::unexpected(e.error());
  return out;
}

}  // namespace kestrune::repo
