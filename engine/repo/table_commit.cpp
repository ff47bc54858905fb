// Table commit: each table's new manifest stored as a blob and every changed
// table recorded in one txn operation, so a change of several tables
// replicates and applies as a unit.

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/merkle/merkle.h"
#include "engine/ops/op_types.h"
#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

json CommitElem(std::string_view type, json body) { return {{"type", type}, {"body", std::move(body)}}; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// Prepares one table's share of the txn. Every failure returns before the first push to elems, so
// elems never holds half a table. The caller must hold appendMu_, so that no other commit moves
// the head between the guard check and the append.
base::Result<TableResult> FileWriter::commitEntry(const TableEntry& e, const std::string& tmp,
                                                  json& elems, Clock::duration& import_time) {
  auto hashes = merkle::HashBlocksFile(tmp);
  if (!hashes) return std::unexpected(hashes.error());
  const std::int64_t piece_length = merkle::PieceLengthFor(hashes->Length);
  auto tree = merkle::FileTree(hashes->Leaves, hashes->Length, piece_length);
  if (!tree) return std::unexpected(tree.error());
  const std::string h = util::ToHex(tree->PiecesRoot);

  std::string cur;
  // Elements waiting in elems are not in the catalogue yet, so two entries of one name in a call
  // resolve to the same head. A new name leaves cur empty.
  if (auto ref = repo_.catalog_.ResolveRef(e.Name)) {
    cur = std::move(*ref);
  } else if (!ref.error().Is(kErrUnresolvedRef)) {
    // Taking a failed read for "no head" would start a second chain of versions.
    return std::unexpected(ref.error());
  }

  // A guarded first commit passes with Base and cur both empty. Since this comes before the
  // unchanged check, an outdated Base fails even when the text equals the head.
  if (e.Guard && cur != e.Base) {
    return std::unexpected(
        base::Error(fmt::format("{}: {} moved from {} to {} while this commit was being built",
                                ErrStaleBase, e.Name, e.Base.substr(0, 10), cur.substr(0, 10)),
                    ErrStaleBase));
  }
  // Returning here leaves elems untouched, so the entry's PreSubs stay out of the txn too.
  if (h == cur) {
    return TableResult{
        .Name = e.Name, .Hash = h, .Prev = {}, .Unchanged = true, .ManifestBytes = 0};
  }

  const auto import_start = Clock::now();
  // The blob goes in before the operation naming it is appended, so a failed import leaves no
  // record of a manifest that was not stored.
  auto stored = repo_.ImportBlob(h, tmp);
  import_time += Clock::now() - import_start;
  if (!stored) return std::unexpected(stored.error());

  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  if (!cur.empty()) {
    // A failed read would silently leave the new version without them.
    auto t = repo_.catalog_.readTags(cur);
    if (!t) return std::unexpected(t.error());
    tags = std::move(*t);
    auto m = repo_.catalog_.readMeta(cur);
    if (!m) return std::unexpected(m.error());
    meta = std::move(*m);
  }

  for (const json& sub : e.PreSubs) elems.push_back(sub);
  json add = {{"hash", h},
              {"name", e.Name},
              {"length", hashes->Length},
              {"piece_length", piece_length},
              {"mime", "application/json"}};
  // The layer has 32 bytes for each piece, 64 for a manifest of two; one that fits a single piece
  // has none.
  if (!tree->PieceLayer.empty()) add["layer_b64"] = util::Base64Encode(tree->PieceLayer);
  elems.push_back(CommitElem(ops::kFileAdd, std::move(add)));
  if (!cur.empty()) {
    elems.push_back(CommitElem(ops::kRelAdd, {{"from", h}, {"to", cur}, {"rel", "prev-version"}}));
    for (const std::string& t : tags) {
      elems.push_back(CommitElem(ops::kTagAdd, {{"hash", h}, {"tag", t}}));
    }
    // Every element of the txn shares one time and author, so a second write
    // of a row would lose: the keys set afresh below are not copied.
    for (const auto& [k, v] : meta) {
      // If the head has members=3, owner=ana and a schema, an entry with its own Schema copies
      // owner alone; one without copies owner and schema.
      if (k == "members" || (k == "schema" && !e.Schema.empty())) continue;
      elems.push_back(CommitElem(ops::kMetaSet, {{"hash", h}, {"key", k}, {"value", v}}));
    }
  }
  const std::size_t members = e.Members ? e.Members->size() : 0;
  elems.push_back(
      CommitElem(ops::kMetaSet, {{"hash", h}, {"key", "members"}, {"value", std::to_string(members)}}));
  if (!e.Schema.empty()) {
    elems.push_back(
        CommitElem(ops::kMetaSet, {{"hash", h}, {"key", "schema"}, {"value", SchemaText(e.Schema)}}));
  }
  return TableResult{.Name = e.Name, .Hash = h, .Prev = cur, .ManifestBytes = hashes->Length};
}

// Holds appendMu_ from the first head lookup to the append. An error at any entry returns before
// the append, so tables already prepared in the same call are not recorded either.
base::Result<std::vector<TableResult>> FileWriter::CommitTables(const std::vector<TableEntry>& entries) {
  std::lock_guard lk(repo_.appendMu_);
  const auto locked = Clock::now();
  if (entries.empty()) return base::Errorf("nothing to commit — no table changed");

  json elems = json::array();
  std::vector<TableResult> results;
  Clock::duration import_time{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto text = EncodeManifest(entries[i]);
    if (!text) return std::unexpected(text.error());
    const std::string tmp = fmt::format("{}/.commit-{}-{}.json", repo_.Root(), ::getpid(), i);
    auto written = base::WriteFile(tmp, *text, 0644);
    // A failed write is folded into res so that the unlink below runs on success and failure
    // alike.
    auto res = written ? commitEntry(entries[i], tmp, elems, import_time)
                       : base::Result<TableResult>(std::unexpected(written.error()));
    ::unlink(tmp.c_str());
    if (!res) return std::unexpected(res.error());
    results.push_back(std::move(*res));
  }
  // Each changed entry pushes at least its file_add, so elems is empty only when all entries were
  // unchanged; that succeeds without an operation.
  if (elems.empty()) return results;

  const auto append_start = Clock::now();
  auto op = repo_.appendOpLocked(ops::kTxn, {{"ops", std::move(elems)}});
  if (!op) return std::unexpected(op.error());
  if (CommitPhasesOn()) {
    const auto end = Clock::now();
    // Prep is the rest of the locked time: 12 ms in all, less 3 of import and 4 of append, gives
    // 5.
    const double lock = Ms(end - locked), import = Ms(import_time), append = Ms(end - append_start);
    repo_.Log()("commit-phases lock={:.2f} prep={:.2f} import={:.2f} append={:.2f} ms", lock,
         lock - import - append, import, append);
  }
  return results;
}

}  // namespace kestrune::repo
