#include "engine/lake/tables/catalog.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/os_file.h"
#include "base/fd.h"
#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/tables/manifest_fetch_internal.h"
#include "engine/lake/tables/table_manifest_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

bool isTableName(std::string_view name) { return name.ends_with(".table") || name.ends_with(".collection"); }

// The held heads found to be no manifest. A blob never changes under its
// hash, so such a head is not read again by later listings; the set is
// started over once it holds kNoManifestsMax hashes.
struct NoManifests {
  explicit NoManifests(State&) {}
  std::mutex mu;  // guards hashes
  std::unordered_set<std::string> hashes;
};

constexpr std::size_t kNoManifestsMax = std::size_t{1} << 16;

bool knownNoManifest(State& st, const std::string& hash) {
  auto& n = st.Part<NoManifests>();
  std::lock_guard lk(n.mu);
  return n.hashes.contains(hash);
}

void noteNoManifest(State& st, const std::string& hash) {
  auto& n = st.Part<NoManifests>();
  std::lock_guard lk(n.mu);
  if (n.hashes.size() >= kNoManifestsMax) n.hashes.clear();
  n.hashes.insert(hash);
}

// The hashes whose oversize notice the library gave.
struct Notices {
  explicit Notices(State&) {}
  std::mutex mu;  // guards given
  std::set<std::string, std::less<>> given;
};

bool firstNotice(repo::Repo& r, std::string_view hash) {
  auto st = StateOf(r);
  auto& n = st->Part<Notices>();
  std::lock_guard lk(n.mu);
  return n.given.emplace(hash).second;
}

// One pattern character at i, "\" quoting the next; none at the end, and for
// an unquoted "-" or "]" where a class member is wanted.
std::optional<unsigned char> classChar(std::string_view p, std::size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\' && ++i >= p.size()) return std::nullopt;
  return static_cast<unsigned char>(p[i++]);
}

// The class whose "[" is just before i, against c: whether it matches and i
// moved past its "]"; none when malformed.
std::optional<bool> matchClass(std::string_view p, std::size_t& i, unsigned char c) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool hit = false;
  for (int n = 0;; ++n) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      ++i;
      return hit != negated;
    }
    auto lo = classChar(p, i);
    if (!lo) return std::nullopt;
    unsigned char hi = *lo;
    if (i < p.size() && p[i] == '-') {
      auto h = classChar(p, ++i);
      if (!h) return std::nullopt;
      hi = *h;
    }
    if (*lo <= c && c <= hi) hit = true;
  }
}

bool wellFormed(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      if (!matchClass(p, i, 0)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool matchFrom(std::string_view p, std::size_t pi, std::string_view s, std::size_t si) {
  while (pi < p.size()) {
    const char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      for (std::size_t k = si;; ++k) {
        if (matchFrom(p, pi, s, k)) return true;
        if (k >= s.size() || s[k] == '/') return false;
      }
    }
    if (si >= s.size()) return false;
    if (pc == '?') {
      if (s[si] == '/') return false;
      ++pi;
    } else if (pc == '[') {
      ++pi;
      if (!*matchClass(p, pi, static_cast<unsigned char>(s[si]))) return false;
    } else {
      if (pc == '\\') ++pi;
      if (p[pi] != s[si]) return false;
      ++pi;
    }
    ++si;
  }
  return si == s.size();
}

// The bytes of a head held in the local blob folder, read with one open and
// as few reads as its length needs: a listing reads every head, most of them
// small files that are no manifest. None when the file is not there.
std::optional<std::string> readLocal(repo::Repo& r, const repo::FileRec& f) {
  auto path = r.BlobPath(f.Hash);
  if (!path) return std::nullopt;
  base::Fd fd(base::OpenFd(*path, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(std::max<std::int64_t>(f.Length, 0)) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t n = base::ReadSome(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A blob is as long as its record says, so no read for the end is needed.
    if (static_cast<std::int64_t>(got) == f.Length) break;
  }
  out.resize(got);
  return out;
}

bool plainRecord(const Table& t) {
  return t.Alias.empty() && t.Union.empty() && t.Manifest.AliasFor.empty() && t.Manifest.UnionOf.empty();
}

// The union of the listed plain tables matching pattern, each name's heads
// merged, over the sorted names.
Manifest unionOver(const Manifest& u, const std::vector<Table>& tables, std::vector<std::string>* stripes_out) {
  std::map<std::string, std::vector<Manifest>> heads;
  for (const Table& t : tables) {
    if (!plainRecord(t) || !detail::shellMatch(u.UnionOf, t.Name)) continue;
    heads[t.Name].push_back(t.Manifest);
  }
  std::vector<std::string> stripes;
  for (const auto& [name, _] : heads) stripes.push_back(name);
  Manifest out = unionManifest(u, stripes, [&heads](const std::string& name) { return mergedHeads(heads.at(name)); });
  if (stripes_out) *stripes_out = std::move(stripes);
  return out;
}

}  // namespace

bool detail::shellMatch(std::string_view pattern, std::string_view name) {
  return wellFormed(pattern) && matchFrom(pattern, 0, name, 0);
}

std::optional<Manifest> currentTable(repo::Repo& r, std::string_view name) {
  auto hash = r.Catalog().ResolveRef(name);
  if (!hash || hash->empty()) return std::nullopt;
  auto bytes = r.ReadBlob(*hash);
  if (!bytes) return std::nullopt;
  return ParseManifest(*bytes);
}

bool TableExists(repo::Repo& r, std::string_view name) { return currentTable(r, TableName(name)).has_value(); }

std::vector<repo::SchemaCol> TableSchema(repo::Repo& r, std::string_view name) {
  auto m = currentTable(r, TableName(name));
  return m ? m->Schema : std::vector<repo::SchemaCol>{};
}

base::Result<std::vector<Table>> localTables(repo::Repo& r, bool fetch) {
  auto heads = r.Catalog().ListFiles(false);
  if (!heads) return std::unexpected(heads.error());
  auto st = StateOf(r);
  std::vector<Table> out;
  for (const repo::FileRec& f : *heads) {
    if (f.Length > detail::kListingCap) {
      if (isTableName(f.Name) && firstNotice(r, f.Hash)) {
        r.Log()("tables: {} manifest is {} bytes, over the 1 MiB listing cap — not listed until folded (doc compact)",
                f.Name, f.Length);
      }
      continue;
    }
    if (knownNoManifest(*st, f.Hash)) continue;
    auto bytes = readLocal(r, f);
    if (!bytes) {
      if (!r.HasBlob(f.Hash)) {
        if (!isTableName(f.Name) || !fetch || missedManifest(r, f.Hash) || !fetchManifestFromPeers(r, f.Hash)) continue;
        clearManifestMiss(r, f.Hash);
      }
      auto read = r.ReadBlob(f.Hash);
      if (!read) continue;
      bytes = std::move(*read);
    }
    // Most heads are no manifest; a JSON object is the only thing worth decoding.
    const auto first = bytes->find_first_not_of(" \t\r\n");
    auto m = first == std::string::npos || (*bytes)[first] != '{' ? std::nullopt : ParseManifest(*bytes);
    if (!m) {
      noteNoManifest(*st, f.Hash);
      continue;
    }
    out.push_back(Table{.Name = f.Name, .Hash = f.Hash, .Manifest = std::move(*m)});
  }

  // With several heads of a name, the last listed, the oldest, stays.
  std::map<std::string, const Manifest*, std::less<>> targets;
  for (const Table& t : out) {
    if (t.Manifest.AliasFor.empty()) targets[t.Name] = &t.Manifest;
  }
  for (Table& t : out) {
    if (t.Manifest.AliasFor.empty()) continue;
    t.Alias = t.Manifest.AliasFor;
    if (auto it = targets.find(t.Alias); it != targets.end()) {
      Manifest m = *it->second;
      m.AliasFor.clear();
      m.Name = t.Manifest.Name;
      t.Manifest = std::move(m);
    }
  }

  for (Table& t : out) {
    if (t.Manifest.UnionOf.empty()) continue;
    t.Union = t.Manifest.UnionOf;
    t.Manifest = unionOver(t.Manifest, out, &t.Stripes);
  }
  return out;
}

base::Result<std::vector<Table>> LocalTables(repo::Repo& r) { return localTables(r, true); }

std::vector<OversizedTable> OversizedTables(repo::Repo& r) {
  auto heads = r.Catalog().ListFiles(false);
  if (!heads) return {};
  std::vector<OversizedTable> out;
  for (const repo::FileRec& f : *heads) {
    if (isTableName(f.Name) && f.Length > detail::kListingCap) out.push_back({.Name = f.Name, .Bytes = f.Length});
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> MembersHeld(repo::Repo& r, std::string_view name) {
  auto m = currentTable(r, TableName(name));
  if (!m) return {0, 0};
  if (!m->UnionOf.empty()) m = resolveUnionWith(*m, [&r] { return LocalTables(r); });
  std::int64_t held = 0;
  for (const std::string& h : m->Members) held += r.HasBlob(h) ? 1 : 0;
  return {held, static_cast<std::int64_t>(m->Members.size())};
}

Manifest resolveUnionWith(const Manifest& u, const TableLister& list) {
  auto tables = list();
  if (!tables) return u;
  return unionOver(u, *tables, nullptr);
}

Manifest unionManifest(const Manifest& u, const std::vector<std::string>& stripes,
                       const std::function<std::optional<Manifest>(const std::string&)>& lookup) {
  Manifest out{.LirsoTable = 1, .Name = u.Name, .UnionOf = u.UnionOf};
  for (const std::string& name : stripes) {
    auto m = lookup(name);
    if (!m) continue;
    out.Members.insert(out.Members.end(), m->Members.begin(), m->Members.end());
    if (out.Schema.empty()) out.Schema = m->Schema;
    for (const auto& [k, v] : m->Stats) out.Stats[k] = v;
    for (const auto& [k, v] : m->StrStats) out.StrStats[k] = v;
  }
  return out;
}

std::optional<Manifest> mergedHeads(const std::vector<Manifest>& heads) {
  if (heads.empty()) return std::nullopt;
  if (heads.size() == 1) return heads.front();
  const Manifest& first = heads.front();
  Manifest out{.LirsoTable = 1,
               .Name = first.Name,
               .Schema = first.Schema,
               .Indexes = first.Indexes,
               .TextIndex = first.TextIndex,
               .Encrypted = first.Encrypted};
  std::set<std::string, std::less<>> seen;
  for (const Manifest& h : heads) {
    for (const std::string& m : h.Members) {
      if (seen.insert(m).second) out.Members.push_back(m);
    }
    for (const auto& [k, v] : h.Stats) out.Stats[k] = v;
    for (const auto& [k, v] : h.StrStats) out.StrStats[k] = v;
  }
  return out;
}

}  // namespace kestrune::lake
