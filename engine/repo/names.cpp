// Names and versions: table names, live tags and meta, heads, references and
// the listings of live files. Every read here is a plain read of the catalogue.

#include <array>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "engine/repo/repo.h"

namespace kestrune::repo {

namespace {

constexpr std::array<std::string_view, 2> kTableSuffixes{".table", ".collection"};

// Whether no live "prev-version" relation points to the files row f.
constexpr std::string_view kIsHead =
    "NOT EXISTS (SELECT 1 FROM relations r WHERE r.to_hash = f.hash AND r.type = 'prev-version' "
    "AND r.deleted = 0)";

// At most one suffix is found, the last: "x.table.table" gives ".table". The view points at the
// literal in kTableSuffixes, not into name, so it stays valid when name is trimmed; without a
// suffix it is empty and removing its size removes nothing.
std::string_view SuffixOf(std::string_view name) {
  for (std::string_view s : kTableSuffixes) {
    if (name.ends_with(s)) return s;
  }
  return {};
}

// Empty text passes, so ResolveRef tests the length first. Capitals fail, which sends an
// upper-case hash to the lookup by name.
bool IsLowerHexText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::unexpected<base::Error> Unresolved(std::string message) {
  return std::unexpected(base::Error(std::move(message), kErrUnresolvedRef));
}

// Takes the query's result unopened, so a failed Query passes straight through. Deleted is not
// read, as both queries given to it ask for deleted = 0.
base::Result<std::vector<FileRec>> ReadFileRecs(base::Result<util::Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<FileRec> out;
  while (rows->Next()) {
    FileRec f;
    (void)rows->Scan(f.Hash, f.Name, f.Mime, f.Length, f.PieceLength, f.Ts);
    out.push_back(std::move(f));
  }
  // The loop ends on a failure as well as after the last row; only Err tells a full list from a
  // cut one.
  if (auto r = rows->Err(); !r) return std::unexpected(r.error());
  return out;
}

// The column order must match the Scan in ReadFileRecs, and kIsHead relies on the alias f.
constexpr std::string_view kFileCols =
    "SELECT hash, name, mime, length, piece_length, COALESCE(ts, 0) FROM files f ";
constexpr std::string_view kHashOf = "SELECT hash FROM files f ";

// The hash of the first row of sql bound to arg; none when there is no row.
base::Result<std::optional<std::string>> FirstHash(util::dbq& q, std::string_view sql,
                                                   std::string_view arg) {
  auto row = q.QueryRow(sql, arg);
  if (row) return row->Text(0);
  if (row.error().Is(util::kErrNoRows)) return std::nullopt;
  return std::unexpected(row.error());
}

}  // namespace

// Cuts at the first dot once the suffix is gone, so "a.b.c.table" gives "a" and "b.c". Without a
// dot the database is "main"; a leading dot, as in ".sales", gives an empty one.
std::pair<std::string, std::string> SplitName(std::string_view name) {
  name.remove_suffix(SuffixOf(name).size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {"main", std::string(name)};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string DatabaseOf(std::string_view name) { return SplitName(name).first; }

std::string NormalizeName(std::string_view name) {
  const std::string_view suffix = SuffixOf(name);
  name.remove_suffix(suffix.size());
  // SplitName takes off a further suffix if there is one: "x.collection.table" leaves
  // "x.collection", which splits into "main" and "x", and the result is "x.table".
  auto [db, table] = SplitName(name);
  std::string out = db.empty() || db == "main" ? table : db + "." + table;
  out += suffix;
  return out;
}

base::Result<std::vector<std::string>> Catalog::readTags(std::string_view hash) {
  auto rows = repo_.DB().Query("SELECT tag FROM tags WHERE hash = ? AND deleted = 0 ORDER BY tag", hash);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Current().Text(0));
  if (auto r = rows->Err(); !r) return std::unexpected(r.error());
  return out;
}

base::Result<std::map<std::string, std::string>> Catalog::readMeta(std::string_view hash) {
  auto rows = repo_.DB().Query("SELECT key, value FROM meta WHERE hash = ? AND deleted = 0", hash);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string> out;
  while (rows->Next()) out.insert_or_assign(rows->Current().Text(0), rows->Current().Text(1));
  if (auto r = rows->Err(); !r) return std::unexpected(r.error());
  return out;
}

// A failed read gives the same empty list as a file without tags; GetMeta keeps the two apart with
// nullopt.
std::vector<std::string> Catalog::GetTags(std::string_view hash) {
  auto tags = readTags(hash);
  return tags ? std::move(*tags) : std::vector<std::string>();
}

std::optional<std::map<std::string, std::string>> Catalog::GetMeta(std::string_view hash) {
  auto meta = readMeta(hash);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// Asks only whether a live relation points here, so a hash that has no files row counts as a head
// too.
bool Catalog::IsHead(std::string_view hash) {
  auto row = repo_.DB().QueryRow("SELECT 1 FROM relations WHERE to_hash = ? AND type = ? AND deleted = 0",
                           hash, "prev-version");
  return !row;
}

// Tries ref as a full hash, then as a hash prefix, then as a name, and the first that answers
// wins. Fewer than six digits are read only as a name, so "abcde" is not taken for a prefix.
base::Result<std::string> Catalog::ResolveRef(std::string_view ref) {
  if (ref.size() >= 6 && IsLowerHexText(ref)) {
    // Removed files are not filtered out by hash, here or in the prefix search, while names reach
    // live files only. A full hash that is missing ends the search instead of being tried as a
    // name.
    if (ref.size() == 64) {
      auto row = repo_.DB().QueryRow("SELECT 1 FROM files WHERE hash = ?", ref);
      if (row) return std::string(ref);
      if (!row.error().Is(util::kErrNoRows)) return std::unexpected(row.error());
      return Unresolved(fmt::format("no file with hash {}", ref));
    }
    // Every text beginning with ref sorts between ref and ref with its last
    // digit raised by one, so the key's index answers the prefix.
    std::string upper(ref);
    // "abcdef" gives "abcdeg", and "abcde9" gives "abcde:", which still sorts below "abcdea" and
    // so keeps the range to the one prefix.
    ++upper.back();
    auto rows =
        repo_.DB().Query("SELECT hash FROM files WHERE hash >= ? AND hash < ? LIMIT 2", ref, upper);
    if (rows) {
      // Two rows are enough to tell a unique prefix from an ambiguous one. With none found, the
      // text is tried as a name.
      std::vector<std::string> found;
      while (rows->Next()) found.push_back(rows->Current().Text(0));
      if (rows->Err()) {
        if (found.size() == 1) return found[0];
        if (found.size() > 1) return Unresolved(fmt::format("ambiguous hash prefix {}", ref));
      }
    }
  }
  auto head = FirstHash(repo_.DB(),
                        std::string(kHashOf) + "WHERE name = ? AND deleted = 0 AND " +
                            std::string(kIsHead) + " ORDER BY ts DESC LIMIT 1",
                        ref);
  if (!head) return std::unexpected(head.error());
  if (*head) return std::move(**head);
  // The newest version was removed while its relation to the one before stayed live.
  auto newest = FirstHash(
      repo_.DB(), std::string(kHashOf) + "WHERE name = ? AND deleted = 0 ORDER BY ts DESC LIMIT 1", ref);
  if (!newest) return std::unexpected(newest.error());
  if (*newest) return std::move(**newest);
  return Unresolved(fmt::format("no file matching {}", base::Quote(ref)));
}

base::Result<std::vector<FileRec>> Catalog::ListFiles(bool all_versions) {
  const std::string sql = std::string(kFileCols) + "WHERE deleted = 0 " +
                          (all_versions ? std::string() : "AND " + std::string(kIsHead)) +
                          " ORDER BY name, ts DESC";
  return ReadFileRecs(repo_.DB().Query(sql));
}

base::Result<std::vector<FileRec>> Catalog::ListFilesNamed(std::string_view name) {
  return ReadFileRecs(
      repo_.DB().Query(std::string(kFileCols) + "WHERE name = ? AND deleted = 0 ORDER BY ts DESC", name));
}

base::Result<std::vector<std::string>> Catalog::CollectionNames() {
  auto rows = repo_.DB().Query(
      "SELECT DISTINCT name FROM files WHERE deleted = 0 AND name LIKE '%.collection' ORDER BY "
      "name");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  constexpr std::string_view kSuffix = ".collection";
  while (rows->Next()) {
    std::string name = rows->Current().Text(0);
    // LIKE ignores ASCII case in SQLite but this test does not, so "Upper.COLLECTION" is listed
    // whole. The rows keep the order of the full names, before the suffix is cut.
    if (name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
    out.push_back(std::move(name));
  }
  if (auto r = rows->Err(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kestrune::repo
