// The batched apply of a txn operation: the elements grouped by table and
// written with one multi-row insert-or-update per 200 rows, the
// last-writer-wins test moved into the conflict clause. It must leave the
// catalogue exactly as the element-by-element apply does. Peers' plain
// operations, each with its own time and author, go the same way in ingest.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/ops/op_types.h"
#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/op_body_internal.h"
#include "engine/repo/repo_internal.h"
#include "engine/repo/row_runs_internal.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;


// Whether the incoming row beats the stored row of table t by
// last-writer-wins; a NULL author counts as empty, as in the
// element-by-element test.
std::string Wins(std::string_view t) {
  const std::string c(t);
  // Here excluded is the row the insert tried to write. Against a stored row with ts 10 and origin
  // b, an incoming (10, c) wins, while (10, b) and (9, z) lose. Because both comparisons are
  // strict, applying the same operation twice changes nothing the second time. The outer
  // parentheses let callers join the test with OR or put it in a CASE.
  return "(" + c + ".ts IS NULL OR excluded.ts > " + c + ".ts OR (excluded.ts = " + c +
         ".ts AND excluded.origin > COALESCE(" + c + ".origin, '')))";
}
// When this condition is false, SQLite leaves the stored row as it is and reports no error, so a
// losing row is dropped quietly.
std::string Guard(std::string_view t) { return " WHERE " + Wins(t); }

// The upsert of a file add. A losing add still describes a bare deleted row
// left by a removal that came first, as the element-by-element apply does.
std::string FileAddConflict() {
  // The test appears four times in the statement. SQLite evaluates every SET expression against
  // the row as it was before the update, so assigning ts does not disturb the test used for
  // origin.
  const std::string won = Wins("files");
  // The descriptive columns are set whenever the WHERE lets the update through, while deleted, ts
  // and origin change only on a win. If a removal at ts 20 left a bare row and an add at ts 10
  // follows, the row gains its name and lengths but stays deleted with ts 20.
  return
      " ON CONFLICT(hash) DO UPDATE SET name = excluded.name, length = excluded.length, "
      "piece_length = excluded.piece_length, mime = excluded.mime, "
      "deleted = CASE WHEN " + won + " THEN 0 ELSE files.deleted END, "
      "ts = CASE WHEN " + won + " THEN excluded.ts ELSE files.ts END, "
      "origin = CASE WHEN " + won + " THEN excluded.origin ELSE files.origin END "
      "WHERE " + won + " OR " + std::string(kBareRemoval);
}

// The bodies whose key is seen first; later ones of the same key tie with the
// first on time and author and so would lose.
template <class Body, class Key>
std::vector<const json*> FirstPerKey(const std::vector<Body>& bodies, Key&& key) {
  // Keys are compared part by part, so the pairs (ab, c) and (a, bc) stay distinct, which joined
  // strings would not ensure.
  std::set<std::vector<std::string>> seen;
  // The result points into bodies, or at what its pointers refer to, so those must stay alive and
  // unmoved while the result is in use.
  std::vector<const json*> out;
  for (const Body& b : bodies) {
    // Body is either a json value or a pointer to one. The explicit reference return type avoids a
    // copy, whose address would dangle once stored in out.
    const json& body = [&]() -> const json& {
      if constexpr (std::is_pointer_v<Body>) {
        return *b;
      } else {
        return b;
      }
    }();
    if (seen.insert(key(body)).second) out.push_back(&body);
  }
  return out;
}

// Writes the file rows, then the piece layers, then the record of which peer holds the blobs. All
// rows share one ts and origin, which is what makes it valid to keep only the first add of each
// hash.
base::Result<void> batchFiles(util::dbq& q, const std::vector<const json*>& bodies, std::int64_t ts,
                              std::string_view origin, std::string_view self,
                              detail::Touched& touched) {
  const auto rows =
      FirstPerKey(bodies, [](const json& b) { return std::vector{bodyText(b, "hash")}; });
  // Hashes are marked before the write and whether or not their add wins, so touched may name
  // files whose row did not change.
  for (const json* b : rows) touched.insert(bodyText(*b, "hash"));
  const std::string on_conflict = FileAddConflict();
  auto r = execRuns(
      q, "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) VALUES ",
      "(?, ?, ?, ?, ?, 0, ?, ?)", on_conflict,
      rows.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
        const json& b = *rows[i];
        // The values must follow the column list. There are seven for eight columns, because
        // deleted is the literal 0 in the row template.
        a.insert(a.end(), {bodyText(b, "hash"), bodyText(b, "name"), bodyInt(b, "length"),
                           bodyInt(b, "piece_length"), bodyText(b, "mime"), ts, origin});
      });
  if (!r) return r;

  // Every add is looked at for a layer, not only the first of a hash: the
  // element-by-element apply keeps the first layer that checks, whichever
  // add carried it.
  std::vector<std::pair<std::string, std::string>> layers;
  std::set<std::string, std::less<>> have_layer;
  // If the first add of a hash has no layer that verifies and the second has one, the second's
  // layer is stored, though its row was dropped above.
  for (const json* b : bodies) {
    std::string hash = bodyText(*b, "hash");
    if (have_layer.contains(hash)) continue;
    if (auto layer = verifiedLayer(*b)) {
      // The hash is copied into the set before the next line moves it away.
      have_layer.insert(hash);
      layers.emplace_back(std::move(hash), std::move(*layer));
    }
  }
  r = execRuns(q, "INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES ", "(?, ?)", "",
              layers.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                a.insert(a.end(), {layers[i].first, util::Blob{layers[i].second}});
              });
  if (!r) return r;

  // A holder is recorded only for a named node other than this one; with an empty origin or our
  // own there is no peer to note.
  if (origin.empty() || origin == self) return base::Ok();
  return execRuns(q, "INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES ", "(?, ?, ?)", "",
                 rows.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                   a.insert(a.end(), {origin, bodyText(*rows[i], "hash"), ts});
                 });
}

// Sets and deletes of a key share one identity, since the type is not part of it. If one
// transaction sets a key and then deletes it, both carry the same time and author, so the set
// stays.
base::Result<void> batchMeta(util::dbq& q, const std::vector<json>& bodies, std::int64_t ts,
                             std::string_view origin, detail::Touched& touched) {
  const auto rows = FirstPerKey(bodies, [](const json& b) {
    return std::vector{bodyText(b, "hash"), bodyText(b, "key")};
  });
  for (const json* b : rows) touched.insert(bodyText(*b, "hash"));
  // A delete is written as a row with the deleted flag, not as an SQL DELETE. The row keeps its
  // ts, so an older set that arrives later still loses to it.
  return execRuns(
      q, "INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?, ?)",
      " ON CONFLICT(hash, key) DO UPDATE SET value = excluded.value, deleted = excluded.deleted, "
      "ts = excluded.ts, origin = excluded.origin" +
          Guard("meta"),
      rows.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
        const json& b = *rows[i];
        a.insert(a.end(), {bodyText(b, "hash"), bodyText(b, "key"), metaValue(b),
                           bodyFlag(b, "_del"), ts, origin});
      });
}

// Works as batchMeta does, with hash and tag as the identity; an add and a removal of the same tag
// in one transaction therefore resolve to whichever comes first.
base::Result<void> batchTags(util::dbq& q, const std::vector<json>& bodies, std::int64_t ts,
                             std::string_view origin, detail::Touched& touched) {
  const auto rows = FirstPerKey(bodies, [](const json& b) {
    return std::vector{bodyText(b, "hash"), bodyText(b, "tag")};
  });
  for (const json* b : rows) touched.insert(bodyText(*b, "hash"));
  return execRuns(
      q, "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?)",
      " ON CONFLICT(hash, tag) DO UPDATE SET deleted = excluded.deleted, ts = excluded.ts, "
      "origin = excluded.origin" +
          Guard("tags"),
      rows.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
        const json& b = *rows[i];
        a.insert(a.end(),
                 {bodyText(b, "hash"), bodyText(b, "tag"), bodyFlag(b, "_del"), ts, origin});
      });
}

// The identity is directed: a relation from A to B is a different row from one from B to A.
// Relations mark no hash as touched, which is why there is no such parameter.
base::Result<void> batchRels(util::dbq& q, const std::vector<json>& bodies, std::int64_t ts,
                             std::string_view origin) {
  const auto rows = FirstPerKey(bodies, [](const json& b) {
    return std::vector{bodyText(b, "from"), bodyText(b, "to"), bodyText(b, "rel")};
  });
  return execRuns(q, "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES ",
                 "(?, ?, ?, ?, ?, ?)",
                 " ON CONFLICT(from_hash, to_hash, type) DO UPDATE SET deleted = excluded.deleted, "
                 "ts = excluded.ts, origin = excluded.origin" +
                     Guard("relations"),
                 rows.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                   const json& b = *rows[i];
                   a.insert(a.end(), {bodyText(b, "from"), bodyText(b, "to"), bodyText(b, "rel"),
                                      bodyFlag(b, "_del"), ts, origin});
                 });
}

}  // namespace

base::Result<void> applyTxnBatched(util::dbq& q, const json& list, std::int64_t ts,
                                   std::string_view origin, std::string_view self,
                                   detail::Touched& touched) {
  // File adds are kept as pointers into list, while the other kinds are copied because a flag is
  // added to them.
  std::vector<const json*> files;
  std::vector<json> meta, tags, rels;
  for (const json& e : list) {
    // Malformed or foreign elements are skipped without an error, so one of them does not stop the
    // rest of the transaction.
    if (!e.is_object()) continue;
    auto t = e.find("type");
    auto b = e.find("body");
    // The is_string test must come before get_ref, which throws when the value has another type.
    if (t == e.end() || !t->is_string() || !IsTxnOpType(t->get_ref<const std::string&>())) continue;
    if (b == e.end() || !b->is_object()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    if (type == ops::kFileAdd) {
      files.push_back(&*b);
      continue;
    }
    json copy = *b;
    // The flag carries the element's type into the batch functions, which see only bodies.
    // Assigning it here also overwrites any _del that the body brought along.
    copy["_del"] = type == ops::kMetaDel || type == ops::kTagRm || type == ops::kRelRm;
    if (type == ops::kMetaSet || type == ops::kMetaDel) {
      meta.push_back(std::move(copy));
    } else if (type == ops::kTagAdd || type == ops::kTagRm) {
      tags.push_back(std::move(copy));
    } else if (type == ops::kRelAdd || type == ops::kRelRm) {
      rels.push_back(std::move(copy));
    }
  }
  // The first failure returns at once. Tables written before it are not undone here.
  if (auto r = batchFiles(q, files, ts, origin, self, touched); !r) return r;
  if (auto r = batchMeta(q, meta, ts, origin, touched); !r) return r;
  if (auto r = batchTags(q, tags, ts, origin, touched); !r) return r;
  return batchRels(q, rels, ts, origin);
}

// Unlike the transaction path, this one does not drop repeated keys, since each operation has its
// own time and author and a later one may win. SQLite handles the rows of one insert in turn, so a
// later row is tested against what an earlier one just wrote. The body pointer of each operation
// of a known type is dereferenced without a check and must not be null.
base::Result<void> applyPlainBatched(util::dbq& q, std::span<const PlainOp> list,
                                     std::string_view self, detail::Touched& touched) {
  using Picked = std::vector<const PlainOp*>;
  const std::string add_conflict = FileAddConflict();
  auto write_files = [&](const Picked& run, bool removals) -> base::Result<void> {
    if (removals) {
      // Removing an unknown hash inserts a row with only these four columns given. That row is
      // what a later add fills in, even if the add loses on time.
      return execRuns(q, "INSERT INTO files (hash, deleted, ts, origin) VALUES ", "(?, 1, ?, ?)",
                       " ON CONFLICT(hash) DO UPDATE SET deleted = 1, ts = excluded.ts, "
                       "origin = excluded.origin" + Guard("files"),
                       run.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                         a.insert(a.end(), {bodyText(*run[i]->body, "hash"), run[i]->ts,
                                            run[i]->origin});
                       });
    }
    return execRuns(
        q, "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) VALUES ",
        "(?, ?, ?, ?, ?, 0, ?, ?)", add_conflict, run.size(),
        [&](std::size_t i, std::vector<util::Arg>& a) {
          const json& b = *run[i]->body;
          a.insert(a.end(), {bodyText(b, "hash"), bodyText(b, "name"), bodyInt(b, "length"),
                             bodyInt(b, "piece_length"), bodyText(b, "mime"), run[i]->ts,
                             run[i]->origin});
        });
  };

  // Rows of one table keep their order; the tables do not depend on each
  // other, so each is written whole in turn. Adds and removals of files are
  // different statements, so they go in runs of one kind.
  Picked run, adds, holders, meta, tags, rels;
  bool run_removals = false;
  for (const PlainOp& op : list) {
    const std::string_view t = op.type;
    if (t == ops::kFileAdd || t == ops::kFileRm) {
      const bool removal = t == ops::kFileRm;
      // A change of kind flushes the run, so that the order of adds and removals is kept. For
      // example, add A, add B, remove A, add C becomes three writes: two adds, one removal, one
      // add.
      if (!run.empty() && removal != run_removals) {
        if (auto r = write_files(run, run_removals); !r) return r;
        run.clear();
      }
      run_removals = removal;
      run.push_back(&op);
      touched.insert(bodyText(*op.body, "hash"));
      if (!removal) {
        // Adds are also gathered across all runs, because run is cleared at each flush and the
        // layers are written only after the last one.
        adds.push_back(&op);
        if (!op.origin.empty() && op.origin != self) holders.push_back(&op);
      }
    } else if (t == ops::kMetaSet || t == ops::kMetaDel) {
      meta.push_back(&op);
      touched.insert(bodyText(*op.body, "hash"));
    } else if (t == ops::kTagAdd || t == ops::kTagRm) {
      tags.push_back(&op);
      touched.insert(bodyText(*op.body, "hash"));
    } else if (t == ops::kRelAdd || t == ops::kRelRm) {
      rels.push_back(&op);
    }
  }
  // The last run has no change of kind after it to flush it.
  if (!run.empty()) {
    if (auto r = write_files(run, run_removals); !r) return r;
  }

  std::vector<std::pair<std::string, std::string>> layers;
  for (const PlainOp* op : adds) {
    // No set of seen hashes is needed here: the layers keep list order and the insert ignores
    // conflicts, so the first layer that verifies stays.
    if (auto layer = verifiedLayer(*op->body)) {
      layers.emplace_back(bodyText(*op->body, "hash"), std::move(*layer));
    }
  }
  auto r = execRuns(q, "INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES ", "(?, ?)", "",
                     layers.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                       a.insert(a.end(), {layers[i].first, util::Blob{layers[i].second}});
                     });
  if (!r) return r;
  r = execRuns(q, "INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES ", "(?, ?, ?)", "",
                holders.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                  a.insert(a.end(),
                           {holders[i]->origin, bodyText(*holders[i]->body, "hash"), holders[i]->ts});
                });
  if (!r) return r;

  // Two sets of one key at ts 5 and ts 8 leave the value from ts 8, whichever comes first in the
  // list.
  r = execRuns(q, "INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES ",
                "(?, ?, ?, ?, ?, ?)",
                " ON CONFLICT(hash, key) DO UPDATE SET value = excluded.value, "
                "deleted = excluded.deleted, ts = excluded.ts, origin = excluded.origin" +
                    Guard("meta"),
                meta.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                  const json& b = *meta[i]->body;
                  // The deleted flag comes straight from the operation's type, so the body needs
                  // no copy and no added field.
                  a.insert(a.end(), {bodyText(b, "hash"), bodyText(b, "key"), metaValue(b),
                                     meta[i]->type == ops::kMetaDel, meta[i]->ts, meta[i]->origin});
                });
  if (!r) return r;
  r = execRuns(q, "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?)",
                " ON CONFLICT(hash, tag) DO UPDATE SET deleted = excluded.deleted, "
                "ts = excluded.ts, origin = excluded.origin" +
                    Guard("tags"),
                tags.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                  const json& b = *tags[i]->body;
                  a.insert(a.end(), {bodyText(b, "hash"), bodyText(b, "tag"),
                                     tags[i]->type == ops::kTagRm, tags[i]->ts, tags[i]->origin});
                });
  if (!r) return r;
  return execRuns(
      q, "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES ",
      "(?, ?, ?, ?, ?, ?)",
      " ON CONFLICT(from_hash, to_hash, type) DO UPDATE SET deleted = excluded.deleted, "
      "ts = excluded.ts, origin = excluded.origin" +
          Guard("relations"),
      rels.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
        const json& b = *rels[i]->body;
        a.insert(a.end(), {bodyText(b, "from"), bodyText(b, "to"), bodyText(b, "rel"),
                           rels[i]->type == ops::kRelRm, rels[i]->ts, rels[i]->origin});
      });
}

}  // namespace kestrune::repo
