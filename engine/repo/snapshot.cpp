// Catalogue snapshots: the shape, making one, and installing one into an
// empty library.

#include "engine/repo/snapshot.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/gojson.h"
#include "base/gzip.h"
#include "engine/repo/repo_internal.h"
#include "engine/repo/row_runs_internal.h"
#include "engine/util/base64.h"

namespace kestrune::repo {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// --- Writing ---

ojson ListOrNull(ojson list) { return list.empty() ? ojson(nullptr) : list; }

// The row keys must match those FromJSON looks up. A key renamed on one side alone raises no
// error: the reader ignores unknown keys and leaves the field of an absent one at its default. An
// empty vector is written as {}, while the empty lists become null.
ojson ToJSON(const Snapshot& s) {
  ojson vec = ojson::object();
  for (const auto& [node, seq] : s.Vector) vec[node] = seq;
  ojson files = ojson::array();
  for (const auto& f : s.Files) {
    files.push_back({{"Hash", f.Hash},
                     {"Name", f.Name},
                     {"Mime", f.Mime},
                     {"Origin", f.Origin},
                     {"Length", f.Length},
                     {"PieceLength", f.PieceLength},
                     {"TS", f.TS},
                     {"Deleted", f.Deleted}});
  }
  ojson meta = ojson::array();
  for (const auto& m : s.Meta) {
    // A missing Value is written as null and an empty one as "", so OptText can tell them apart
    // when reading.
    meta.push_back({{"Hash", m.Hash},
                    {"Key", m.Key},
                    {"Origin", m.Origin},
                    {"Value", m.Value ? ojson(*m.Value) : ojson(nullptr)},
                    {"Deleted", m.Deleted},
                    {"TS", m.TS}});
  }
  ojson tags = ojson::array();
  for (const auto& t : s.Tags) {
    tags.push_back({{"Hash", t.Hash},
                    {"Tag", t.Tag},
                    {"Origin", t.Origin},
                    {"Deleted", t.Deleted},
                    {"TS", t.TS}});
  }
  ojson rels = ojson::array();
  for (const auto& r : s.Relations) {
    rels.push_back({{"From", r.From},
                    {"To", r.To},
                    {"Type", r.Type},
                    {"Origin", r.Origin},
                    {"Deleted", r.Deleted},
                    {"TS", r.TS}});
  }
  ojson layers = ojson::array();
  for (const auto& l : s.PieceLayers) layers.push_back({{"Hash", l.Hash}, {"Layer", l.Layer}});
  ojson holders = ojson::array();
  for (const auto& h : s.Holders) {
    holders.push_back({{"NodeID", h.NodeID}, {"Hash", h.Hash}, {"TS", h.TS}});
  }
  return ojson{{"vector", std::move(vec)},
               {"files", ListOrNull(std::move(files))},
               {"meta", ListOrNull(std::move(meta))},
               {"tags", ListOrNull(std::move(tags))},
               {"relations", ListOrNull(std::move(rels))},
               {"piece_layers", ListOrNull(std::move(layers))},
               {"holders", ListOrNull(std::move(holders))}};
}

// --- Reading: absent and null read as empty, any other wrong type fails ---

class Reader {
 public:
  // The place being read, such as files[3], leads each error text, as in: files[3]: "TS" is not an
  // integer.
  explicit Reader(std::string where) : where_(std::move(where)) {}

  // For an absent or null key, out is left untouched, so the caller's initial value stands. The
  // other readers here do the same.
  base::Result<void> Text(const json& obj, const char* key, std::string& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return Wrong(key, "a string");
    out = it->get<std::string>();
    return base::Ok();
  }
  base::Result<void> OptText(const json& obj, const char* key,
                             std::optional<std::string>& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return Wrong(key, "a string or null");
    out = it->get<std::string>();
    return base::Ok();
  }
  // Accepts whole numbers that fit std::int64_t. The parser stores 5 as unsigned and -5 as signed,
  // so both kinds are handled. 1.0 is a floating-point number and fails, as does
  // 9223372036854775808, one above the largest value allowed.
  base::Result<void> Int(const json& obj, const char* key, std::int64_t& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return base::Ok();
    // is_number_integer is true for unsigned numbers too. They are kept out of this branch because
    // get would convert a value above INT64_MAX without an error.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      out = it->get<std::int64_t>();
      return base::Ok();
    }
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(it->get<std::uint64_t>());
      return base::Ok();
    }
    return Wrong(key, "an integer");
  }

 private:
  std::unexpected<base::Error> Wrong(const char* key, const char* want) const {
    return base::Errorf("{}: {} is not {}", where_, base::GoJSONString(key), want);
  }
  std::string where_;
};

// Reads the list under key of the top object, each element with one.
template <class T, class F>
base::Result<void> List(const json& top, const char* key, std::vector<T>& out, F one) {
  auto it = top.find(key);
  if (it == top.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Errorf("{} is not a list", base::GoJSONString(key));
  out.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& el = (*it)[i];
    if (!el.is_object()) return base::Errorf("{}[{}] is not an object", key, i);
    const Reader rd(fmt::format("{}[{}]", key, i));
    // A fresh element starts from the struct's default values, which is what absent keys are left
    // with.
    T v;
    // The first bad element ends the read. The elements before it stay in out, but FromJSON then
    // returns the error and drops the whole Snapshot.
    if (auto r = one(rd, el, v); !r) return r;
    out.push_back(std::move(v));
  }
  return base::Ok();
}

// Reads the vector and then the lists in a fixed order, stopping at the first error, so a caller
// gets either a complete Snapshot or an error.
base::Result<Snapshot> FromJSON(const json& top) {
  if (!top.is_object()) return base::Errorf("not a JSON object");
  Snapshot s;
  if (auto it = top.find("vector"); it != top.end() && !it->is_null()) {
    if (!it->is_object()) return base::Errorf("\"vector\" is not an object");
    const Reader rd("vector");
    for (const auto& [node, seq] : it->items()) {
      std::int64_t n = 0;
      // The value is looked up again by its key so that Int applies its range check and error
      // text. A null value passes and enters the node with 0.
      if (auto r = rd.Int(*it, node.c_str(), n); !r) return std::unexpected(r.error());
      s.Vector[node] = n;
    }
  }
  auto r = List(top, "files", s.Files, [](const Reader& rd, const json& el, snapFile& f) {
    // The braced list reads every field, from left to right, before the loop looks at a result. Of
    // several bad fields the first one listed is reported. The lists below work the same way.
    for (auto res : {rd.Text(el, "Hash", f.Hash), rd.Text(el, "Name", f.Name),
                     rd.Text(el, "Mime", f.Mime), rd.Text(el, "Origin", f.Origin),
                     rd.Int(el, "Length", f.Length), rd.Int(el, "PieceLength", f.PieceLength),
                     rd.Int(el, "TS", f.TS), rd.Int(el, "Deleted", f.Deleted)}) {
      if (!res) return res;
    }
    return base::Ok();
  });
  if (!r) return std::unexpected(r.error());
  r = List(top, "meta", s.Meta, [](const Reader& rd, const json& el, snapMeta& m) {
    for (auto res : {rd.Text(el, "Hash", m.Hash), rd.Text(el, "Key", m.Key),
                     rd.Text(el, "Origin", m.Origin), rd.OptText(el, "Value", m.Value),
                     rd.Int(el, "Deleted", m.Deleted), rd.Int(el, "TS", m.TS)}) {
      if (!res) return res;
    }
    return base::Ok();
  });
  if (!r) return std::unexpected(r.error());
  r = List(top, "tags", s.Tags, [](const Reader& rd, const json& el, snapTag& t) {
    for (auto res :
         {rd.Text(el, "Hash", t.Hash), rd.Text(el, "Tag", t.Tag), rd.Text(el, "Origin", t.Origin),
          rd.Int(el, "Deleted", t.Deleted), rd.Int(el, "TS", t.TS)}) {
      if (!res) return res;
    }
    return base::Ok();
  });
  if (!r) return std::unexpected(r.error());
  r = List(top, "relations", s.Relations, [](const Reader& rd, const json& el, snapRel& x) {
    for (auto res : {rd.Text(el, "From", x.From), rd.Text(el, "To", x.To),
                     rd.Text(el, "Type", x.Type), rd.Text(el, "Origin", x.Origin),
                     rd.Int(el, "Deleted", x.Deleted), rd.Int(el, "TS", x.TS)}) {
      if (!res) return res;
    }
    return base::Ok();
  });
  if (!r) return std::unexpected(r.error());
  // Layer stays base64 text here. It is decoded in installSnapshot, so a layer with bad base64
  // does not make the decode fail.
  r = List(top, "piece_layers", s.PieceLayers, [](const Reader& rd, const json& el, snapLayer& l) {
    for (auto res : {rd.Text(el, "Hash", l.Hash), rd.Text(el, "Layer", l.Layer)}) {
      if (!res) return res;
    }
    return base::Ok();
  });
  if (!r) return std::unexpected(r.error());
  r = List(top, "holders", s.Holders, [](const Reader& rd, const json& el, snapHolder& h) {
    for (auto res :
         {rd.Text(el, "NodeID", h.NodeID), rd.Text(el, "Hash", h.Hash), rd.Int(el, "TS", h.TS)}) {
      if (!res) return res;
    }
    return base::Ok();
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

// NeedsSnapshot through q, so that a transaction can ask it under its lock.
bool needsSnapshotQ(util::dbq& q) {
  // Each EXISTS gives 0 or 1, so the sum is 0 just when both tables are empty. The floors have to
  // count: a library started from a snapshot has floors before it has stored any operation.
  auto row =
      q.QueryRow("SELECT (EXISTS (SELECT 1 FROM ops)) + (EXISTS (SELECT 1 FROM vector_floor))");
  // A failed read answers false, which makes ApplySnapshot refuse rather than write into a library
  // whose state is unknown.
  return row && row->Int(0) == 0;
}


}  // namespace

std::map<std::string, std::int64_t> ShapeMap(const Shape& s) {
  return {{"files", s.Files},   {"bytes", s.Bytes},
          {"ops", s.Ops},       {"catalog_bytes", s.CatalogBytes},
          {"tables", s.Tables}, {"collections", s.Collections}};
}

base::Result<std::string> EncodeSnapshot(const Snapshot& s) {
  auto text = base::GoJSON(ToJSON(s));
  if (!text) return text;
  return base::Gzip(*text);
}

base::Result<Snapshot> DecodeSnapshot(std::string_view gz, std::size_t limit) {
  // The limit applies to the unpacked text, not to gz, since a small stream can unpack to a very
  // large text. Going over it is an error, so a cut-off text does not reach the parser.
  auto text = base::Gunzip(gz, limit, base::OverLimit::kFail);
  if (!text) return std::unexpected(text.error());
  json top;
  // The parser reports bad input by throwing, which is turned into an error result here. FromJSON
  // can stay outside the try because it checks each type before converting.
  try {
    top = json::parse(*text);
  } catch (const json::exception& e) {
    std::string msg = e.what();
    // nlohmann leads with its own exception id, which says nothing to a person.
    if (auto at = msg.find("] "); msg.starts_with("[json.exception") && at != std::string::npos) {
      msg.erase(0, at + 2);
    }
    return base::Errorf("invalid JSON: {}", msg);
  }
  return FromJSON(top);
}

// --- Repo ---

base::Result<repo::Shape> CatalogSnapshots::Shape() {
  // Inside this class the plain name Shape means the method, so the struct needs its namespace.
  // The same holds for repo::Snapshot below.
  repo::Shape s;
  // Each query returns one number, stored through the pointer beside it. SUM over no rows is NULL,
  // which COALESCE turns into 0 for an empty library. LIKE ignores ASCII case by default in
  // SQLite, so a name ending in .TABLE counts as a table as well.
  const std::pair<std::string_view, std::int64_t*> queries[] = {
      {"SELECT count(*) FROM files WHERE deleted = 0", &s.Files},
      {"SELECT COALESCE(SUM(length), 0) FROM files WHERE deleted = 0", &s.Bytes},
      {"SELECT count(*) FROM ops", &s.Ops},
      {"SELECT COALESCE(SUM(length(body)), 0) FROM ops", &s.CatalogBytes},
      {"SELECT count(*) FROM files WHERE deleted = 0 AND name LIKE '%.table'", &s.Tables},
      {"SELECT count(*) FROM files WHERE deleted = 0 AND name LIKE '%.collection'", &s.Collections},
  };
  for (const auto& [sql, out] : queries) {
    auto row = repo_.DB().QueryRow(sql);
    if (!row) return std::unexpected(row.error());
    *out = row->Int(0);
  }
  return s;
}

base::Result<std::string> CatalogSnapshots::Snapshot() {
  repo::Snapshot s;
  // The vector is read before the rows. An operation applied in between may then show in the rows
  // without being counted in the vector; in the other order the vector could claim an operation
  // whose rows are missing from the snapshot.
  auto vec = repo_.Vector();
  if (!vec) return std::unexpected(vec.error());
  s.Vector = std::move(*vec);

  // Reads every row of one query into out, one element per row.
  auto read = [this](std::string_view sql, auto& out, auto one) -> base::Result<void> {
    auto rows = repo_.DB().Query(sql);
    if (!rows) return std::unexpected(rows.error());
    while (rows->Next()) {
      typename std::decay_t<decltype(out)>::value_type v;
      if (auto r = one(rows->Current(), v); !r) return r;
      out.push_back(std::move(v));
    }
    // Next returns false at the end and also on failure, so Err has to be asked before the rows
    // can be taken as complete.
    return rows->Err();
  };
  // NULL columns read as empty or 0; only a meta value keeps NULL.
  auto r = read("SELECT hash, name, mime, origin, length, piece_length, ts, deleted FROM files",
                s.Files, [](const util::Row& row, snapFile& f) {
                  // Scan fills its arguments by position, so they must follow the column order of
                  // the SELECT. This applies to each query below.
                  return row.Scan(f.Hash, f.Name, f.Mime, f.Origin, f.Length, f.PieceLength, f.TS,
                                  f.Deleted);
                });
  if (!r) return std::unexpected(r.error());
  r = read("SELECT hash, key, origin, value, deleted, ts FROM meta", s.Meta,
           [](const util::Row& row, snapMeta& m) {
             return row.Scan(m.Hash, m.Key, m.Origin, m.Value, m.Deleted, m.TS);
           });
  if (!r) return std::unexpected(r.error());
  r = read("SELECT hash, tag, origin, deleted, ts FROM tags", s.Tags,
           [](const util::Row& row, snapTag& t) {
             return row.Scan(t.Hash, t.Tag, t.Origin, t.Deleted, t.TS);
           });
  if (!r) return std::unexpected(r.error());
  r = read("SELECT from_hash, to_hash, type, origin, deleted, ts FROM relations", s.Relations,
           [](const util::Row& row, snapRel& x) {
             return row.Scan(x.From, x.To, x.Type, x.Origin, x.Deleted, x.TS);
           });
  if (!r) return std::unexpected(r.error());
  r = read("SELECT hash, layer FROM piece_layers", s.PieceLayers,
           [](const util::Row& row, snapLayer& l) {
             l.Hash = row.Text(0);
             // The column holds raw bytes, which a JSON string cannot carry, hence the base64.
             // installSnapshot reverses it.
             l.Layer = util::Base64Encode(row.Text(1));
             return base::Ok();
           });
  if (!r) return std::unexpected(r.error());
  r = read("SELECT node_id, hash, ts FROM peer_blobs", s.Holders,
           [](const util::Row& row, snapHolder& h) { return row.Scan(h.NodeID, h.Hash, h.TS); });
  if (!r) return std::unexpected(r.error());

  // If the uploaded set cannot be read, an empty one takes its place: the snapshot is still made
  // and lists just the local blobs for this node.
  const std::set<std::string> uploaded = repo_.tier_.uploadedSet().value_or(std::set<std::string>{});
  for (const snapFile& f : s.Files) {
    if (f.Deleted != 0) continue;
    // A blob counts as held when it is stored locally or has been uploaded, so a live file without
    // a local copy can still name this node as holder. The entry takes the file's own TS.
    if (repo_.HasBlobLocal(f.Hash) || uploaded.contains(f.Hash)) {
      s.Holders.push_back({.NodeID = repo_.Config().NodeID, .Hash = f.Hash, .TS = f.TS});
    }
  }
  return EncodeSnapshot(s);
}

bool CatalogSnapshots::NeedsSnapshot() { return needsSnapshotQ(repo_.DB()); }

base::Result<std::int64_t> CatalogSnapshots::ApplySnapshot(std::string_view gz) {
  static constexpr std::string_view kHasHistory =
      "this library already has a history; a snapshot only starts an empty one";
  // A first look without the lock, which spares a library that already has a history the work of
  // unpacking and parsing. The binding check is the one made inside the transaction.
  if (!NeedsSnapshot()) return base::Errorf("{}", kHasHistory);
  // Decoding happens before the lock is taken, so other writers do not wait while a large text is
  // parsed.
  auto snap = DecodeSnapshot(gz);
  if (!snap) return base::Wrapf(snap.error(), "snapshot");

  {
    // The lock is declared before the transaction and therefore released after it, on the early
    // returns too. The inner block ends both before the vector cache is reset.
    auto lock = repo_.lockWriteLow();
    auto tx = repo_.DB().Begin();
    if (!tx) return std::unexpected(tx.error());
    // Asked again under the lock: an ingest or another snapshot may have
    // given the library a history since the first look.
    if (!needsSnapshotQ(*tx)) return base::Errorf("{}", kHasHistory);
    // Rows, floors and the kept bytes belong to one transaction. Each error below returns before
    // Commit, so a library does not end up with rows but no floors.
    if (auto r = installSnapshot(*tx, *snap); !r) return std::unexpected(r.error());
    // Each entry of the maker's vector becomes a floor: {"n1": 7} writes the row (n1, 7). These
    // rows also make needsSnapshotQ answer false from then on.
    for (const auto& [node, seq] : snap->Vector) {
      auto r =
          tx->Exec("INSERT OR REPLACE INTO vector_floor (node_id, seq) VALUES (?, ?)", node, seq);
      if (!r) return std::unexpected(r.error());
    }
    // The received bytes are kept as they came, under the fixed id 1 that storedSnapshot reads.
    // Blob marks them as binary, since a gzip stream is not text.
    auto keep = tx->Exec("INSERT OR REPLACE INTO snapshot (id, data) VALUES (1, ?)",
                         util::Blob{std::string(gz)});
    if (!keep) return std::unexpected(keep.error());
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
  }
  // The floors raised the vector without a new operation.
  repo_.resetVectorCache();

  std::int64_t live = 0;
  // Counts the live entries of the snapshot's list: of three files with one deleted, the result is
  // 2.
  for (const snapFile& f : snap->Files) live += f.Deleted == 0 ? 1 : 0;
  return live;
}

base::Result<void> CatalogSnapshots::installSnapshot(util::dbq& q, const repo::Snapshot& s) {
  using Args = std::vector<util::Arg>;
  // The rows go out in runs of falling size: 300 files take five statements, of 128, 128, 32, 8
  // and 4 rows. With eight columns a full run binds 1024 parameters, a number that grows with each
  // added column.
  auto r = execRuns(q,
                    "INSERT OR REPLACE INTO files (hash, name, length, piece_length, mime, deleted, "
                    "ts, origin) VALUES ",
                    "(?, ?, ?, ?, ?, ?, ?, ?)", "", s.Files.size(), [&](std::size_t i, Args& a) {
                      const snapFile& f = s.Files[i];
                      // The values follow the column list of the INSERT, which differs from the
                      // field order of the struct and from the SELECT in Snapshot. Changing one
                      // list means checking the others.
                      a.insert(a.end(), {f.Hash, f.Name, f.Length, f.PieceLength, f.Mime,
                                         f.Deleted, f.TS, f.Origin});
                    });
  if (!r) return r;
  // With OR REPLACE, a later row of the list takes the place of an earlier one that has the same
  // unique key.
  r = execRuns(q, "INSERT OR REPLACE INTO meta (hash, key, value, deleted, ts, origin) VALUES ",
               "(?, ?, ?, ?, ?, ?)", "", s.Meta.size(), [&](std::size_t i, Args& a) {
                 const snapMeta& m = s.Meta[i];
                 a.insert(a.end(), {m.Hash, m.Key, m.Value, m.Deleted, m.TS, m.Origin});
               });
  if (!r) return r;
  r = execRuns(q, "INSERT OR REPLACE INTO tags (hash, tag, deleted, ts, origin) VALUES ",
               "(?, ?, ?, ?, ?)", "", s.Tags.size(), [&](std::size_t i, Args& a) {
                 const snapTag& t = s.Tags[i];
                 a.insert(a.end(), {t.Hash, t.Tag, t.Deleted, t.TS, t.Origin});
               });
  if (!r) return r;
  r = execRuns(q,
               "INSERT OR REPLACE INTO relations (from_hash, to_hash, type, deleted, ts, origin) "
               "VALUES ",
               "(?, ?, ?, ?, ?, ?)", "", s.Relations.size(), [&](std::size_t i, Args& a) {
                 const snapRel& x = s.Relations[i];
                 a.insert(a.end(), {x.From, x.To, x.Type, x.Deleted, x.TS, x.Origin});
               });
  if (!r) return r;
  // A layer that does not decode is fetched later like any missing one.
  std::vector<std::pair<std::string_view, std::string>> layers;
  for (const snapLayer& l : s.PieceLayers) {
    // The hash is a view into s, which outlives this vector, while the decoded bytes are owned by
    // it.
    if (auto layer = util::Base64Decode(l.Layer)) layers.emplace_back(l.Hash, std::move(*layer));
  }
  // OR IGNORE leaves a row that is already there as it is, unlike the REPLACE used above.
  r = execRuns(q, "INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES ", "(?, ?)", "",
               layers.size(), [&](std::size_t i, Args& a) {
                 a.emplace_back(layers[i].first);
                 // The bytes are moved out to avoid a copy. This relies on rowRuns calling add_row
                 // once for each index.
                 a.emplace_back(util::Blob{std::move(layers[i].second)});
               });
  if (!r) return r;
  std::vector<const snapHolder*> holders;
  for (const snapHolder& h : s.Holders) {
    // A peer's record of what this node holds is skipped, because Snapshot works that out from
    // this node's own blobs. The pointers refer into s.Holders, so s must stay unchanged until the
    // rows are written.
    if (h.NodeID != repo_.Config().NodeID) holders.push_back(&h);
  }
  r = execRuns(q, "INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES ", "(?, ?, ?)", "",
               holders.size(), [&](std::size_t i, Args& a) {
                 a.insert(a.end(), {holders[i]->NodeID, holders[i]->Hash, holders[i]->TS});
               });
  if (!r) return r;
  // Runs last and through the same q, so the rows written above are already visible to it inside
  // the open transaction. Deleted files are passed over.
  for (const snapFile& f : s.Files) {
    if (f.Deleted != 0) continue;
    if (auto r = repo_.refreshFtsQ(q, f.Hash); !r) return r;
  }
  return base::Ok();
}

base::Result<std::optional<repo::Snapshot>> CatalogSnapshots::storedSnapshot() {
  auto row = repo_.DB().QueryRow("SELECT data FROM snapshot WHERE id = 1");
  if (!row) {
    // No row is a normal answer, meaning that no snapshot was installed; any other error is passed
    // on.
    if (row.error().Is(util::kErrNoRows)) return std::nullopt;
    return std::unexpected(row.error());
  }
  // ApplySnapshot stores just bytes that it has decoded under the same default limit, so a failure
  // here points to data changed since then.
  auto snap = DecodeSnapshot(row->Text(0));
  if (!snap) return std::unexpected(snap.error());
  return std::move(*snap);
}

}  // namespace kestrune::repo
