// Applying operations to the derived tables: every operation, local or
// received, by the same rules, with conflicting writes to a row settled by
// last-writer-wins on the operation's time and author.

#include <array>

#include <nlohmann/json.hpp>

#include "engine/ops/op_types.h"
#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/op_body_internal.h"
#include "engine/repo/repo_internal.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;

// The derived tables whose rows are settled by last-writer-wins.
enum class LwwTable { kFiles, kMeta, kTags, kRelations };

// wins reads the columns by position, ts as 0 and origin as 1, and binds the key in the order of
// the placeholders. Those key columns are the same as in the ON CONFLICT clause of the matching
// upsert in applyParsed.
std::string_view WinsQuery(LwwTable t) {
  switch (t) {
    case LwwTable::kFiles:
      return "SELECT ts, origin FROM files WHERE hash = ?";
    case LwwTable::kMeta:
      return "SELECT ts, origin FROM meta WHERE hash = ? AND key = ?";
    case LwwTable::kTags:
      return "SELECT ts, origin FROM tags WHERE hash = ? AND tag = ?";
    case LwwTable::kRelations:
      return "SELECT ts, origin FROM relations WHERE from_hash = ? AND to_hash = ? AND type = ?";
  }
  return {};
}

// Drops the statement's result and keeps only its error, for branches that end with a single
// statement.
base::Result<void> Done(const base::Result<util::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Looks only at the direct elements of a transaction's list; elements that are no object or have
// no text type are passed over. One removal is enough to keep the whole list out of the batched
// path.
bool HoldsFileRm(const json& list) {
  for (const json& e : list) {
    if (e.is_object()) {
      auto t = e.find("type");
      if (t != e.end() && t->is_string() && t->get<std::string>() == ops::kFileRm) return true;
    }
  }
  return false;
}

// Whether an operation of time ts by origin may write the row of table with
// key (its key columns in order): later time wins, an equal time goes to the
// greater author id byte by byte (a NULL author counts as empty), an equal
// time and author loses.
base::Result<bool> wins(util::dbq& q, LwwTable table, std::span<const std::string> key,
                        std::int64_t ts, std::string_view origin) {
  std::vector<util::Arg> args(key.begin(), key.end());
  auto row = q.QueryRowArgs(WinsQuery(table), args);
  if (!row) {
    if (row.error().Is(util::kErrNoRows)) return true;
    return std::unexpected(row.error());
  }
  if (row->IsNull(0)) return true;
  const std::int64_t stored = row->Int(0);
  // With a stored row of time 100 by "b", an operation of time 101 wins and one of time 99 loses
  // whoever wrote it. At time 100, "c" wins while "a" and "b" lose, so applying the same operation
  // twice changes nothing in the row.
  if (stored != ts) return stored < ts;
  return origin > std::string_view(row->Text(1));
}

}  // namespace

// Takes the branch for the operation's type and writes through q. Branches on last-writer-wins
// tables ask wins first and store ts and origin with the row, since the next contest is decided by
// them. Hashes whose file, metadata or tags were addressed go into touched, which the caller must
// pass to refreshTouched. The first database error ends the call, and writes made before it are
// not undone here.
base::Result<void> Repo::applyParsed(util::dbq& q, std::string_view type, const json& body,
                                     std::int64_t ts, std::string_view origin,
                                     detail::Touched& touched) {
  if (type == ops::kFileAdd) {
    const std::string hash = bodyText(body, "hash");
    auto w = wins(q, LwwTable::kFiles, std::array{hash}, ts, origin);
    if (!w) return std::unexpected(w.error());
    if (*w) {
      // A winning add also brings back a removed file, as deleted returns to 0.
      auto r = q.Exec(
          "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) "
          "VALUES (?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT(hash) DO UPDATE SET name = excluded.name, "
          "length = excluded.length, piece_length = excluded.piece_length, mime = excluded.mime, "
          "deleted = 0, ts = excluded.ts, origin = excluded.origin",
          hash, bodyText(body, "name"), bodyInt(body, "length"), bodyInt(body, "piece_length"),
          bodyText(body, "mime"), ts, origin);
      if (!r) return std::unexpected(r.error());
    } else {
      // A removal that came first left a bare deleted row; the add gives it
      // the description it would have kept had the add come first.
      static const std::string kDescribe =
          "UPDATE files SET name = ?, length = ?, piece_length = ?, mime = ? WHERE hash = ? AND " +
          std::string(kBareRemoval);
      // Leaves deleted, ts and origin alone: the file stays removed, and later operations are
      // still compared with the removal rather than with this add.
      auto r = q.Exec(kDescribe, bodyText(body, "name"), bodyInt(body, "length"),
                      bodyInt(body, "piece_length"), bodyText(body, "mime"), hash);
      if (!r) return std::unexpected(r.error());
    }
    // A losing add still tells where the content is and how to check it.
    if (auto layer = verifiedLayer(body)) {
      // A row that clashes with a stored one is skipped without an error, so repeated adds of the
      // same content do no harm.
      auto r = q.Exec("INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES (?, ?)", hash,
                      util::Blob{std::move(*layer)});
      if (!r) return std::unexpected(r.error());
    }
    // An add from another node is noted as a sign that this node holds the blob; one by the local
    // node or without an author says nothing about a peer.
    if (!origin.empty() && origin != config_.NodeID) {
      auto r = q.Exec("INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)",
                      origin, hash, ts);
      if (!r) return std::unexpected(r.error());
    }
    // Done for a losing add too, because it may have filled in the description above.
    touched.insert(hash);
    return base::Ok();
  }
  if (type == ops::kFileRm) {
    const std::string hash = bodyText(body, "hash");
    auto w = wins(q, LwwTable::kFiles, std::array{hash}, ts, origin);
    if (!w) return std::unexpected(w.error());
    // Say a removal of time 20 arrives first and its add of time 10 later: the add finds 20
    // stored, loses, and only fills in the description. On an existing row the update leaves name,
    // length and the other descriptive columns as they are.
    if (*w) {
      // A removal that arrives before its add leaves a deleted row, so that the
      // add loses to it here as it does where the add came first.
      auto r = q.Exec(
          "INSERT INTO files (hash, deleted, ts, origin) VALUES (?, 1, ?, ?) "
          "ON CONFLICT(hash) DO UPDATE SET deleted = 1, ts = excluded.ts, origin = excluded.origin",
          hash, ts, origin);
      if (!r) return std::unexpected(r.error());
    }
    touched.insert(hash);
    return base::Ok();
  }
  if (type == ops::kMetaSet || type == ops::kMetaDel) {
    const std::string hash = bodyText(body, "hash");
    const std::string key = bodyText(body, "key");
    auto w = wins(q, LwwTable::kMeta, std::array{hash, key}, ts, origin);
    if (!w) return std::unexpected(w.error());
    if (*w) {
      // A deletion is stored as a row with deleted set, not by removing the row; without it, an
      // older set arriving afterwards would find no row and win.
      auto r = q.Exec(
          "INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES (?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(hash, key) DO UPDATE SET value = excluded.value, "
          "deleted = excluded.deleted, ts = excluded.ts, origin = excluded.origin",
          hash, key, metaValue(body), type == ops::kMetaDel, ts, origin);
      if (!r) return std::unexpected(r.error());
    }
    touched.insert(hash);
    return base::Ok();
  }
  if (type == ops::kTagAdd || type == ops::kTagRm) {
    const std::string hash = bodyText(body, "hash");
    const std::string tag = bodyText(body, "tag");
    auto w = wins(q, LwwTable::kTags, std::array{hash, tag}, ts, origin);
    if (!w) return std::unexpected(w.error());
    if (*w) {
      // Adding and removing differ only in the deleted flag. A removed tag keeps its row so that
      // its time and author still count against late operations.
      auto r = q.Exec(
          "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(hash, tag) DO UPDATE SET deleted = excluded.deleted, ts = excluded.ts, "
          "origin = excluded.origin",
          hash, tag, type == ops::kTagRm, ts, origin);
      if (!r) return std::unexpected(r.error());
    }
    touched.insert(hash);
    return base::Ok();
  }
  if (type == ops::kRelAdd || type == ops::kRelRm) {
    // The order from, to, rel must match the placeholders in WinsQuery, which wins fills by
    // position.
    const std::array key{bodyText(body, "from"), bodyText(body, "to"), bodyText(body, "rel")};
    auto w = wins(q, LwwTable::kRelations, key, ts, origin);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::Ok();
    return Done(q.Exec(
        "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(from_hash, to_hash, type) DO UPDATE SET deleted = excluded.deleted, "
        "ts = excluded.ts, origin = excluded.origin",
        key[0], key[1], key[2], type == ops::kRelRm, ts, origin));
  }
  // Rows are keyed by root and the operation's author, so a node changes or withdraws only its own
  // announcement of a store. These rows carry no deleted mark: withdrawing one removes it.
  if (type == ops::kStoreShare) {
    const std::string root = bodyText(body, "root");
    if (root.empty()) return base::Ok();
    if (bodyFlag(body, "deleted")) {
      return Done(q.Exec("DELETE FROM shared_stores WHERE root = ? AND by_node = ?", root, origin));
    }
    return Done(q.Exec(
        "INSERT INTO shared_stores (root, by_node, by_name, ts) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(root, by_node) DO UPDATE SET by_name = excluded.by_name, ts = excluded.ts",
        root, origin, bodyText(body, "by"), ts));
  }
  // The operations in the list share the time and author of the transaction. In the loop below,
  // the second of two writes to the same row therefore meets an equal time and author and loses,
  // so the first one stands.
  if (type == ops::kTxn) {
    auto it = body.find("ops");
    if (it == body.end() || !it->is_array()) return base::Ok();
    if (txnBatch_ && !HoldsFileRm(*it)) {
      return applyTxnBatched(q, *it, ts, origin, config_.NodeID, touched);
    }
    // A malformed element or a type not allowed in a transaction is skipped and the rest still
    // apply; only a database error stops the loop.
    for (const json& e : *it) {
      if (!e.is_object()) continue;
      auto t = e.find("type");
      auto b = e.find("body");
      if (t == e.end() || !t->is_string() || !IsTxnOpType(t->get_ref<const std::string&>()))
        continue;
      if (b == e.end() || !b->is_object()) continue;
      if (auto r = applyParsed(q, t->get_ref<const std::string&>(), *b, ts, origin, touched); !r) {
        return r;
      }
    }
    return base::Ok();
  }
  // An unknown type counts as applied without writing anything, so it does not hold up the
  // operations after it.
  return base::Ok();
}

base::Result<void> Repo::applyOpInto(util::dbq& q, const ops::Op& op, detail::Touched& touched) {
  // The last argument turns off exceptions: a broken body comes back as discarded, and the
  // operation is then passed over as a success.
  json body = json::parse(op.Body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return base::Ok();
  return applyParsed(q, op.Type, body, op.TS, op.NodeID, touched);
}

// For a single operation. A caller with several can run applyOpInto with one shared set and
// refresh once at the end.
base::Result<void> Repo::applyOp(util::dbq& q, const ops::Op& op) {
  detail::Touched touched;
  if (auto r = applyOpInto(q, op, touched); !r) return r;
  return refreshTouched(q, touched);
}

// Puts the removals into one transaction operation, so they share one time and author. An empty
// list appends no operation. Because the list holds file removals, applyParsed handles it element
// by element.
base::Result<void> FileWriter::TombstoneFiles(std::span<const std::string> hashes) {
  if (hashes.empty()) return base::Ok();
  json list = json::array();
  for (const std::string& h : hashes) {
    list.push_back({{"type", ops::kFileRm}, {"body", {{"hash", h}}}});
  }
  auto op = repo_.AppendOp(ops::kTxn, {{"ops", std::move(list)}});
  if (!op) return std::unexpected(op.error());
  return base::Ok();
}

}  // namespace kestrune::repo
