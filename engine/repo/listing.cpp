// Building the listing index: one bulk read per kind of fact, each read to
// its end before the next, instead of several reads per file.

#include "engine/repo/listing.h"

namespace kestrune::repo {

namespace {

// Looks up by string_view without building a std::string, which works because the maps declare a
// transparent hash and equality. A miss adds nothing to the map.
template <class Map>
const typename Map::mapped_type& Find(const Map& m, std::string_view hash) {
  // A reference to this value is returned, so it has to outlive the call. It is value-initialised:
  // an empty container for the tag, meta and holder maps, 0 for the piece counts.
  static const typename Map::mapped_type kNone{};
  auto it = m.find(hash);
  return it == m.end() ? kNone : it->second;
}

// Runs one bulk read, handing each row to take.
template <class F>
base::Result<void> ForEachRow(util::dbq& q, std::string_view sql, F take,
                              const std::vector<util::Arg>& args = {}) {
  auto rows = q.QueryArgs(sql, args);
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) take(rows->Current());
  // The loop stops when Next() returns false, which does not say why, so Err() decides between
  // success and failure. Rows handed to take before a failure stay in its target.
  return rows->Err();
}

}  // namespace

const std::vector<std::string>& ListingIndex::Tags(std::string_view hash) const {
  return Find(tags_, hash);
}

const std::map<std::string, std::string>& ListingIndex::Meta(std::string_view hash) const {
  return Find(meta_, hash);
}

const std::vector<Holder>& ListingIndex::Holders(std::string_view hash) const {
  return Find(holders_, hash);
}

// Only superseded hashes are stored, so a hash the index has never seen also counts as a head.
bool ListingIndex::IsHead(std::string_view hash) const { return !superseded_.contains(hash); }

std::int64_t ListingIndex::PartialPieces(std::string_view hash) const {
  return Find(partial_, hash);
}

base::Result<ListingIndex> Catalog::Listing() {
  ListingIndex idx;
  // push_back keeps the order of the rows, so the ascending order of Tags rests on this ORDER BY.
  auto r = ForEachRow(repo_.DB(), "SELECT hash, tag FROM tags WHERE deleted = 0 ORDER BY hash, tag",
                      [&](const util::Row& row) { idx.tags_[row.Text(0)].push_back(row.Text(1)); });
  if (!r) return std::unexpected(r.error());
  r = ForEachRow(repo_.DB(), "SELECT hash, key, value FROM meta WHERE deleted = 0 ORDER BY hash, key",
                 [&](const util::Row& row) {
                   // Returning before meta_ is touched keeps a file whose values are all NULL from
                   // getting an entry.
                   if (row.IsNull(2)) return;
                   idx.meta_[row.Text(0)][row.Text(1)] = row.Text(2);
                 });
  if (!r) return std::unexpected(r.error());
  // The LEFT JOIN keeps a holder that has no row in known_peers. This node's own rows are excluded
  // through the bound NodeID.
  r = ForEachRow(
      repo_.DB(),
      "SELECT b.hash, b.node_id, k.name, k.host, k.port, b.ts, k.last_seen FROM peer_blobs b "
      "LEFT JOIN known_peers k ON k.node_id = b.node_id WHERE b.node_id <> ? "
      "ORDER BY b.hash, b.ts DESC",
      [&](const util::Row& row) {
        // The braces fill Holder by position, so the SELECT columns, these reads and Holder's
        // fields must change together.
        idx.holders_[row.Text(0)].push_back({row.Text(1), row.Text(2), row.Text(3),
                                             static_cast<int>(row.Int(4)), row.Int(5), row.Int(6)});
      },
      {repo_.Config().NodeID});
  if (!r) return std::unexpected(r.error());
  r = ForEachRow(
      repo_.DB(), "SELECT DISTINCT to_hash FROM relations WHERE type = 'prev-version' AND deleted = 0",
      [&](const util::Row& row) { idx.superseded_.insert(row.Text(0)); });
  if (!r) return std::unexpected(r.error());
  // GROUP BY yields one row per hash, so plain assignment is enough. A hash without pieces has no
  // row and reads as 0 through Find.
  r = ForEachRow(repo_.DB(), "SELECT hash, COUNT(*) FROM partial_pieces GROUP BY hash",
                 [&](const util::Row& row) { idx.partial_[row.Text(0)] = row.Int(1); });
  if (!r) return std::unexpected(r.error());
  return idx;
}

}  // namespace kestrune::repo
