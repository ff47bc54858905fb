// The batched apply of a txn operation: the elements grouped by table and
// written with one multi-row insert-or-update per 200 rows, the
// last-writer-wins test moved into the conflict clause. It must leave the
// catalogue exactly as the element-by-element apply does.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/repo/op_body.h"
#include "engine/repo/repo.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;

constexpr std::size_t kBatchRows = 200;

// Whether the incoming row beats the stored row of table t by
// last-writer-wins; a NULL author counts as empty, as in the
// element-by-element test.
std::string Wins(std::string_view t) {
  const std::string c(t);
  return "(" + c + ".ts IS NULL OR excluded.ts > " + c + ".ts OR (excluded.ts = " + c +
         ".ts AND excluded.origin > COALESCE(" + c + ".origin, '')))";
}
std::string Guard(std::string_view t) { return " WHERE " + Wins(t); }

// Runs head + one group per row + tail for each run of up to kBatchRows rows;
// add_row(i, args) appends the parameters of row i.
template <class F>
base::Result<void> Batches(util::dbq& q, std::string_view head, std::string_view group,
                           std::string_view tail, std::size_t n, F&& add_row) {
  for (std::size_t start = 0; start < n; start += kBatchRows) {
    const std::size_t end = std::min(n, start + kBatchRows);
    std::string sql(head);
    std::vector<util::Arg> args;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) sql += ", ";
      sql += group;
      add_row(i, args);
    }
    sql += tail;
    if (auto r = q.ExecArgs(sql, args); !r) return std::unexpected(r.error());
  }
  return base::Ok();
}

// The bodies whose key is seen first; later ones of the same key tie with the
// first on time and author and so would lose.
template <class Body, class Key>
std::vector<const json*> FirstPerKey(const std::vector<Body>& bodies, Key&& key) {
  std::set<std::vector<std::string>> seen;
  std::vector<const json*> out;
  for (const Body& b : bodies) {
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

}  // namespace

base::Result<void> Repo::applyTxnBatched(util::dbq& q, const json& list, std::int64_t ts,
                                         std::string_view origin, Touched& touched) {
  std::vector<const json*> files;
  std::vector<json> meta, tags, rels;
  for (const json& e : list) {
    if (!e.is_object()) continue;
    auto t = e.find("type");
    auto b = e.find("body");
    if (t == e.end() || !t->is_string() || !IsTxnOpType(t->get_ref<const std::string&>())) continue;
    if (b == e.end() || !b->is_object()) continue;
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "file_add") {
      files.push_back(&*b);
      continue;
    }
    json copy = *b;
    copy["_del"] = type == "meta_del" || type == "tag_rm" || type == "rel_rm";
    if (type == "meta_set" || type == "meta_del") {
      meta.push_back(std::move(copy));
    } else if (type == "tag_add" || type == "tag_rm") {
      tags.push_back(std::move(copy));
    } else if (type == "rel_add" || type == "rel_rm") {
      rels.push_back(std::move(copy));
    }
  }
  if (auto r = batchFiles(q, files, ts, origin, touched); !r) return r;
  if (auto r = batchMeta(q, meta, ts, origin, touched); !r) return r;
  if (auto r = batchTags(q, tags, ts, origin, touched); !r) return r;
  return batchRels(q, rels, ts, origin);
}

base::Result<void> Repo::batchFiles(util::dbq& q, const std::vector<const json*>& bodies,
                                    std::int64_t ts, std::string_view origin, Touched& touched) {
  const auto rows =
      FirstPerKey(bodies, [](const json& b) { return std::vector{bodyText(b, "hash")}; });
  for (const json* b : rows) touched.insert(bodyText(*b, "hash"));
  // A losing add still describes a bare deleted row left by a removal that
  // came first, as the element-by-element apply does.
  const std::string won = Wins("files");
  const std::string on_conflict =
      " ON CONFLICT(hash) DO UPDATE SET name = excluded.name, length = excluded.length, "
      "piece_length = excluded.piece_length, mime = excluded.mime, "
      "deleted = CASE WHEN " + won + " THEN 0 ELSE files.deleted END, "
      "ts = CASE WHEN " + won + " THEN excluded.ts ELSE files.ts END, "
      "origin = CASE WHEN " + won + " THEN excluded.origin ELSE files.origin END "
      "WHERE " + won + " OR " + std::string(kBareRemoval);
  auto r = Batches(
      q, "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) VALUES ",
      "(?, ?, ?, ?, ?, 0, ?, ?)", on_conflict,
      rows.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
        const json& b = *rows[i];
        a.insert(a.end(), {bodyText(b, "hash"), bodyText(b, "name"), bodyInt(b, "length"),
                           bodyInt(b, "piece_length"), bodyText(b, "mime"), ts, origin});
      });
  if (!r) return r;

  // Every add is looked at for a layer, not only the first of a hash: the
  // element-by-element apply keeps the first layer that checks, whichever
  // add carried it.
  std::vector<std::pair<std::string, std::string>> layers;
  std::set<std::string, std::less<>> have_layer;
  for (const json* b : bodies) {
    std::string hash = bodyText(*b, "hash");
    if (have_layer.contains(hash)) continue;
    if (auto layer = verifiedLayer(*b)) {
      have_layer.insert(hash);
      layers.emplace_back(std::move(hash), std::move(*layer));
    }
  }
  r = Batches(q, "INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES ", "(?, ?)", "",
              layers.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                a.insert(a.end(), {layers[i].first, util::Blob{layers[i].second}});
              });
  if (!r) return r;

  if (origin.empty() || origin == Config.NodeID) return base::Ok();
  return Batches(q, "INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES ", "(?, ?, ?)", "",
                 rows.size(), [&](std::size_t i, std::vector<util::Arg>& a) {
                   a.insert(a.end(), {origin, bodyText(*rows[i], "hash"), ts});
                 });
}

base::Result<void> Repo::batchMeta(util::dbq& q, const std::vector<json>& bodies, std::int64_t ts,
                                   std::string_view origin, Touched& touched) {
  const auto rows = FirstPerKey(bodies, [](const json& b) {
    return std::vector{bodyText(b, "hash"), bodyText(b, "key")};
  });
  for (const json* b : rows) touched.insert(bodyText(*b, "hash"));
  return Batches(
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

base::Result<void> Repo::batchTags(util::dbq& q, const std::vector<json>& bodies, std::int64_t ts,
                                   std::string_view origin, Touched& touched) {
  const auto rows = FirstPerKey(bodies, [](const json& b) {
    return std::vector{bodyText(b, "hash"), bodyText(b, "tag")};
  });
  for (const json* b : rows) touched.insert(bodyText(*b, "hash"));
  return Batches(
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

base::Result<void> Repo::batchRels(util::dbq& q, const std::vector<json>& bodies, std::int64_t ts,
                                   std::string_view origin) {
  const auto rows = FirstPerKey(bodies, [](const json& b) {
    return std::vector{bodyText(b, "from"), bodyText(b, "to"), bodyText(b, "rel")};
  });
  return Batches(q, "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES ",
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

}  // namespace kestrune::repo
