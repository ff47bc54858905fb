// Catalogue queries: full-text search, files by tag, typed meta queries,
// relations, version chains and blob holders, plus adding and renaming files.
// The reads take no lock; the writers pass through the operation log.

#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/ops/op_types.h"
#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/fts_internal.h"
#include "engine/repo/meta_query_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;

// The relation runs from the newer file to the older one. A file is therefore the head of its
// chain when no live relation of this type points to it, which is what the NOT EXISTS columns
// below test.
constexpr std::string_view kPrevVersion = "prev-version";
// Hashes bound in one statement of HolderNodesOf, beside this node's id.
constexpr std::size_t kHolderChunk = 400;

// A FileRec from the leading columns f.hash, f.name, f.mime, f.length,
// f.piece_length and f.ts of a row.
FileRec FileRow(const util::Row& row) {
  // Columns are read by position, so each SELECT used with this must begin with these six in this
  // order. Extra columns, such as the tag and head flags of Search, come after them.
  return FileRec{.Hash = row.Text(0),
                 .Name = row.Text(1),
                 .Mime = row.Text(2),
                 .Length = row.Int(3),
                 .PieceLength = row.Int(4),
                 .Ts = row.Int(5),
                 .Deleted = false};
}

bool SqlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> SplitDots(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    // When no dot is left, the length runs past the end and substr cuts it to the rest. The result
    // thus has at least one part: "a.b" gives "a" and "b", and an empty path gives one empty
    // string.
    out.emplace_back(path.substr(start, dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The live relations that one statement of RelationsOf reads.
std::vector<Relation> ReadRelations(util::dbq& q, std::string_view sql, std::string_view hash) {
  std::vector<Relation> out;
  // Both statements passed in bind the hash first and then the type to leave out. A failed query
  // gives an empty list.
  auto rows = q.Query(sql, hash, kPrevVersion);
  if (!rows) return out;
  while (rows->Next()) {
    const util::Row& r = rows->Current();
    out.push_back({r.Text(0), r.Text(1), r.Text(2)});
  }
  return out;
}

// The hashes at the other end of live "prev-version" relations: newer ones
// (to_hash is hash) or older ones (from_hash is hash).
std::vector<std::string> VersionNeighbours(util::dbq& q, std::string_view hash, bool newer) {
  std::vector<std::string> out;
  // The two directions bind the same values in the same order and differ only in which end is
  // matched and which is returned.
  const std::string_view sql =
      newer ? "SELECT from_hash FROM relations WHERE to_hash = ? AND type = ? AND deleted = 0"
            : "SELECT to_hash FROM relations WHERE from_hash = ? AND type = ? AND deleted = 0";
  auto rows = q.Query(sql, hash, kPrevVersion);
  if (!rows) return out;
  while (rows->Next()) out.push_back(rows->Current().Text(0));
  return out;
}

}  // namespace

// Binds tag, relation type, match and limit in the same order as kBestSql in Search, and returns
// its flags in the same columns, 7 for the tag and 8 for the head, so one loop can read either.
// bm25 gives better matches lower scores, hence the ascending order.
const std::string_view kSearchJoinedSql =
    "SELECT h.*, "
    "EXISTS (SELECT 1 FROM tags t WHERE t.hash = h.hash AND t.tag = ? AND t.deleted = 0), "
    "NOT EXISTS (SELECT 1 FROM relations r WHERE r.to_hash = h.hash AND r.type = ? "
    "AND r.deleted = 0) "
    "FROM (SELECT f.hash, f.name, f.mime, f.length, f.piece_length, f.ts, bm25(fts) AS score "
    "FROM fts JOIN files f ON f.hash = fts.hash WHERE fts MATCH ? AND f.deleted = 0 "
    "ORDER BY score LIMIT ?) AS h ORDER BY h.score";

// Quoting every word keeps FTS5 syntax in the query from being taken as operators.
std::string searchMatch(std::string_view query) {
  std::string out;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && SqlSpace(query[i])) ++i;
    // Trailing spaces end the loop here, before a quote is opened for a word that does not exist.
    if (i == query.size()) break;
    if (!out.empty()) out += ' ';
    out += '"';
    for (; i < query.size() && !SqlSpace(query[i]); ++i) {
      // A quote inside a word is doubled, which is how FTS5 escapes it. The query foo "bar becomes
      // "foo" """bar"* after this and the final star.
      if (query[i] == '"') out += '"';
      out += query[i];
    }
    out += '"';
  }
  // The star makes the last word a prefix match, so a word still being typed already finds files.
  // An empty or blank query stays empty.
  if (!out.empty()) out += '*';
  return out;
}

base::Result<std::vector<FileRec>> Catalog::Search(std::string_view query, std::string_view tag,
                                                   bool all_versions, int limit) {
  std::vector<FileRec> out;
  const std::string match = searchMatch(query);
  // A blank query returns no files and does not reach the catalogue.
  if (match.empty()) return out;
  if (limit < 1) limit = 50;
  // The tag and version filters run after the cut, so more hits are read than are wanted: a limit
  // of 50 reads up to 200. The multiplication is done in 64 bits because four times a large int
  // could overflow.
  const std::int64_t hits = 4 * static_cast<std::int64_t>(limit);
  // Ranking and cutting inside the index first joins only the best hits to
  // the catalogue. That equals cutting the joined hits as long as every hit
  // has a live file, which the index's refreshes keep true; a hit without one
  // sends the search to the joined statement.
  constexpr std::string_view kBestSql =
      "SELECT f.hash, f.name, f.mime, f.length, f.piece_length, f.ts, h.score, "
      "EXISTS (SELECT 1 FROM tags t WHERE t.hash = f.hash AND t.tag = ? AND t.deleted = 0), "
      "NOT EXISTS (SELECT 1 FROM relations r WHERE r.to_hash = f.hash AND r.type = ? "
      "AND r.deleted = 0) "
      "FROM (SELECT hash, bm25(fts) AS score FROM fts WHERE fts MATCH ? ORDER BY score LIMIT ?) AS h "
      "LEFT JOIN files f ON f.hash = h.hash AND f.deleted = 0 ORDER BY h.score";
  // The second statement runs only when the first met a hit without a live file.
  for (const std::string_view sql : {kBestSql, kSearchJoinedSql}) {
    // Drops what the first statement had collected, or those files would be listed twice.
    out.clear();
    auto rows = repo_.DB().Query(sql, tag, kPrevVersion, match, hits);
    if (!rows) return std::unexpected(rows.error());
    bool dead_hit = false;
    while (static_cast<int>(out.size()) < limit && rows->Next()) {
      const util::Row& row = rows->Current();
      // The LEFT JOIN leaves the file columns NULL for a hit whose file is missing or deleted. The
      // joined statement uses an inner join and cannot give such a row, so the second pass does
      // not end here.
      if (row.IsNull(0)) {
        dead_hit = true;
        break;
      }
      // An empty tag means no tag filter. The flag column is still selected, which keeps the
      // column positions fixed.
      if (!tag.empty() && row.Int(7) == 0) continue;
      if (!all_versions && row.Int(8) == 0) continue;
      out.push_back(FileRow(row));
    }
    if (auto e = rows->Err(); !e) return std::unexpected(e.error());
    if (!dead_hit) break;
  }
  return out;
}

base::Result<std::vector<FileRec>> Catalog::FilesByTag(std::string_view tag) {
  auto rows = repo_.DB().Query(
      "SELECT f.hash, f.name, f.mime, f.length, f.piece_length, f.ts "
      "FROM files f JOIN tags t ON t.hash = f.hash "
      "WHERE t.tag = ? AND t.deleted = 0 AND f.deleted = 0 ORDER BY f.name",
      tag);
  if (!rows) return std::unexpected(rows.error());
  std::vector<FileRec> out;
  while (rows->Next()) out.push_back(FileRow(rows->Current()));
  if (auto e = rows->Err(); !e) return std::unexpected(e.error());
  return out;
}

std::map<std::string, json> Catalog::GetMetaTyped(std::string_view hash) {
  std::map<std::string, json> out;
  auto rows = repo_.DB().Query("SELECT key, value FROM meta WHERE hash = ? AND deleted = 0", hash);
  // A failed query gives an empty map, the same as a file without meta.
  if (!rows) return out;
  while (rows->Next()) {
    out[rows->Current().Text(0)] = tryParseJSON(rows->Current().Text(1));
  }
  return out;
}

base::Result<std::vector<FileRec>> Catalog::QueryMeta(std::string_view key_path, std::string_view op,
                                                      std::string_view value, bool all_versions) {
  // An unknown operator fails whatever the catalogue holds.
  if (auto ok = checkMetaOp(op); !ok) return std::unexpected(ok.error());
  // The part before the first dot is the meta key looked up in SQL; the rest are member names
  // walked inside its JSON value. For "media.video.width" the rows with key "media" are read, then
  // "video" and "width" are followed. SplitDots returns at least one part, so path[0] exists.
  const std::vector<std::string> path = SplitDots(key_path);
  // The wanted value goes through the same parser as the stored ones, so both sides are compared
  // as the same kinds of JSON value.
  const json want = tryParseJSON(value);
  auto rows = repo_.DB().Query(
      "SELECT f.hash, f.name, f.mime, f.length, f.piece_length, f.ts, m.value, "
      "NOT EXISTS (SELECT 1 FROM relations r WHERE r.to_hash = f.hash AND r.type = ? "
      "AND r.deleted = 0) FROM meta m JOIN files f ON f.hash = m.hash "
      "WHERE m.key = ? AND m.deleted = 0 AND f.deleted = 0",
      kPrevVersion, path[0]);
  if (!rows) return std::unexpected(rows.error());
  std::vector<FileRec> out;
  while (rows->Next()) {
    const util::Row& row = rows->Current();
    json v = tryParseJSON(row.Text(6));
    for (std::size_t i = 1; i < path.size(); ++i) {
      if (!v.is_object() || !v.contains(path[i])) {
        // A path that leads nowhere compares as null instead of skipping the row, which leaves it
        // to the operator whether a missing member matches.
        v = nullptr;
        break;
      }
      // The member lives inside v, so it is moved out before v is overwritten.
      json member = std::move(v[path[i]]);
      v = std::move(member);
    }
    auto match = metaCompare(v, op, want);
    // A comparison that fails ends the whole query, and the files matched so far are dropped.
    if (!match) return std::unexpected(match.error());
    if (*match && (all_versions || row.Int(7) != 0)) out.push_back(FileRow(row));
  }
  if (auto e = rows->Err(); !e) return std::unexpected(e.error());
  return out;
}

// Returns the outgoing relations first and the incoming ones second. Version links are left out of
// both, as Versions follows those.
std::pair<std::vector<Relation>, std::vector<Relation>> Catalog::RelationsOf(std::string_view hash) {
  return {ReadRelations(repo_.DB(),
                        "SELECT from_hash, to_hash, type FROM relations WHERE from_hash = ? "
                        "AND type <> ? AND deleted = 0",
                        hash),
          ReadRelations(repo_.DB(),
                        "SELECT from_hash, to_hash, type FROM relations WHERE to_hash = ? "
                        "AND type <> ? AND deleted = 0",
                        hash)};
}

// Walks outwards one level at a time, where d is the distance in steps from the start. Hashes are
// expanded once, but relations are reported from each end that is expanded: with A to B and depth
// 2, the relation appears as "out" at 1 and as "in" at 2.
std::vector<RelEdge> Catalog::Related(std::string_view hash, int depth) {
  if (depth < 1) depth = 1;
  std::vector<RelEdge> out;
  std::set<std::string, std::less<>> seen{std::string(hash)};
  std::vector<std::string> level{std::string(hash)};
  // Also stops when a level brings no new hashes, so a large depth costs nothing beyond the
  // connected files.
  for (int d = 1; d <= depth && !level.empty(); ++d) {
    std::vector<std::string> next;
    auto meet = [&](const std::string& other) {
      // insert reports whether the hash is new. Without this test a cycle would be expanded again
      // on each level until the depth ran out.
      if (seen.insert(other).second) next.push_back(other);
    };
    for (const auto& h : level) {
      auto [outgoing, incoming] = RelationsOf(h);
      for (auto& r : outgoing) {
        out.push_back({r.FromHash, r.ToHash, r.Type, "out", d});
        meet(r.ToHash);
      }
      for (auto& r : incoming) {
        out.push_back({r.FromHash, r.ToHash, r.Type, "in", d});
        meet(r.FromHash);
      }
    }
    level = std::move(next);
  }
  return out;
}

// Works in two passes, up to every head that can be reached and then down from all of them, so the
// result is the same set of files whichever version is asked for. For A newer than B newer than C,
// asking for B climbs to A and returns A, B, C with A marked as head.
std::vector<VersionRec> Catalog::Versions(std::string_view hash) {
  // Up to the heads; a hash met twice is not climbed again, so a cycle ends.
  std::vector<std::string> heads;
  std::set<std::string, std::less<>> climbed;
  std::vector<std::string> stack{std::string(hash)};
  while (!stack.empty()) {
    std::string h = std::move(stack.back());
    stack.pop_back();
    if (!climbed.insert(h).second) continue;
    auto newer = VersionNeighbours(repo_.DB(), h, true);
    // Nothing newer means a head. If the hashes form a closed cycle, none qualifies and the result
    // is empty.
    if (newer.empty()) heads.push_back(h);
    // Pushed in reverse, so that the stack gives them back in the order the query returned them.
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) stack.push_back(std::move(*it));
  }
  const std::set<std::string, std::less<>> head_set(heads.begin(), heads.end());

  // Down from the heads, breadth first, each hash once.
  std::vector<VersionRec> out;
  // The heads count as walked from the start, and an older version shared by two branches is
  // queued once.
  std::set<std::string, std::less<>> walked(heads.begin(), heads.end());
  std::deque<std::string> queue(heads.begin(), heads.end());
  while (!queue.empty()) {
    std::string h = std::move(queue.front());
    queue.pop_front();
    auto row = repo_.DB().QueryRow(
        "SELECT hash, name, mime, length, piece_length, ts FROM files WHERE hash = ?", h);
    // A hash without a files row yields no record, but the walk goes on below it, so a gap does
    // not hide the older versions.
    if (row) {
      VersionRec v;
      // Assigns only the FileRec part of the record; Head is set separately on the next line.
      static_cast<FileRec&>(v) = FileRow(*row);
      v.Head = head_set.contains(h);
      out.push_back(std::move(v));
    }
    for (auto& older : VersionNeighbours(repo_.DB(), h, false)) {
      if (walked.insert(older).second) queue.push_back(std::move(older));
    }
  }
  return out;
}

std::vector<Holder> Catalog::BlobHolders(std::string_view hash) {
  std::vector<Holder> out;
  // The LEFT JOIN keeps holders that known_peers does not list, with their name and address
  // columns empty. This node is left out, and the most recent entries come first.
  auto rows = repo_.DB().Query(
      "SELECT b.node_id, k.name, k.host, k.port, b.ts, k.last_seen FROM peer_blobs b "
      "LEFT JOIN known_peers k ON k.node_id = b.node_id WHERE b.hash = ? AND b.node_id <> ? "
      "ORDER BY b.ts DESC",
      hash, repo_.Config().NodeID);
  if (!rows) return out;
  while (rows->Next()) {
    const util::Row& r = rows->Current();
    out.push_back(
        {r.Text(0), r.Text(1), r.Text(2), static_cast<int>(r.Int(3)), r.Int(4), r.Int(5)});
  }
  return out;
}

// Hashes that no other node holds get no entry in the map, so callers must expect missing keys. An
// empty input runs no statement at all.
std::map<std::string, std::vector<std::string>> Catalog::HolderNodesOf(
    std::span<const std::string> hashes) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::size_t at = 0; at < hashes.size(); at += kHolderChunk) {
    // The last chunk may be shorter: 900 hashes are read as 400, 400 and 100.
    const auto chunk = hashes.subspan(at, std::min(kHolderChunk, hashes.size() - at));
    // Only the number of placeholders comes from the input; every value is bound.
    std::string sql = "SELECT hash, node_id FROM peer_blobs WHERE node_id <> ? AND hash IN (?";
    // Starts at 1 because the text above already holds the first placeholder. The loop condition
    // ensures that a chunk has at least one hash.
    for (std::size_t i = 1; i < chunk.size(); ++i) sql += ", ?";
    sql += ")";
    // The node id goes first, since its placeholder comes before the IN list.
    std::vector<util::Arg> args{repo_.Config().NodeID};
    args.insert(args.end(), chunk.begin(), chunk.end());
    auto rows = repo_.DB().QueryArgs(sql, args);
    if (!rows) return out;
    while (rows->Next()) out[rows->Current().Text(0)].push_back(rows->Current().Text(1));
    // After a read error the holders found so far are returned, without trying the remaining
    // chunks.
    if (!rows->Err()) return out;
  }
  return out;
}

base::Result<AddResult> FileWriter::AddFileFull(const std::string& path, const AddOpts& opts) {
  std::string prev;
  if (!opts.Update.empty()) {
    // The reference is resolved before the file is added, so one that does not resolve fails with
    // nothing written. Without opts.Update, prev stays empty and is passed on like that.
    auto resolved = repo_.catalog_.ResolveRef(opts.Update);
    if (!resolved) return base::Wrapf(resolved.error(), "update ref");
    prev = std::move(*resolved);
  }
  auto added = addFileInner(path, opts.Name, prev, opts.Tags, opts.Meta);
  if (!added) return std::unexpected(added.error());
  return AddResult{.Hash = added->Hash, .Name = added->Name, .Prev = prev, .Length = added->Length};
}

// A rename is a new file-add operation for the same hash with another name; length and piece
// length are carried over from the current record. The MIME type is guessed again from the new
// name, so a changed extension can change it.
base::Result<void> FileWriter::RenameFile(std::string_view hash, std::string_view name) {
  if (name.empty()) return base::Errorf("renaming {}: the new name is empty", hash);
  auto rec = repo_.catalog_.FileRecord(hash);
  if (!rec) return std::unexpected(rec.error());
  // An unchanged name succeeds without adding an operation to the log.
  if (rec->Name == name) return base::Ok();
  auto op = repo_.AppendOp(ops::kFileAdd, {{"hash", rec->Hash},
                                     {"name", name},
                                     {"length", rec->Length},
                                     {"piece_length", rec->PieceLength},
                                     {"mime", guessMime(name)}});
  if (!op) return std::unexpected(op.error());
  return base::Ok();
}

std::int64_t Repo::PartialPieceCount(std::string_view hash) {
  auto row = db_->QueryRow("SELECT COUNT(*) FROM partial_pieces WHERE hash = ?", hash);
  // A failed query counts as 0, so callers cannot tell it from a file without partial pieces.
  return row ? row->Int(0) : 0;
}

}  // namespace kestrune::repo
