/*
 * Reads column bounds and schemas out of Parquet files through DuckDB. AllStatsForMembers turns
 * hashes into paths, gets the bounds by way of StatsForPathsIn and StatsForPathsOn, and maps them
 * back to hashes. SchemaForMembers describes the members one after another and requires them to
 * agree. The bounds are best effort, with unreadable files or batches left out, while a schema
 * mismatch is an error.
 */
#include "engine/lake/tables/sql_stats_internal.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/roots_internal.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// Files per footer query: 1000 paths make batches of 400, 400 and 200.
constexpr std::size_t kBatch = 400;
constexpr std::size_t kTextCap = 128;

// Numeric bounds only from number types: a text column of digits has byte-order
// bounds ("1" to "99" over "1" … "100"), which as numbers would prune wrongly.
constexpr std::string_view kFooterQuery =
    "SELECT file_name AS f, path_in_schema AS col,\n"
    "  min(CASE WHEN type <> 'BYTE_ARRAY' THEN COALESCE(TRY_CAST(stats_min_value AS DOUBLE),\n"
    "    epoch(TRY_CAST(stats_min_value AS TIMESTAMP))) END) AS mn,\n"
    "  max(CASE WHEN type <> 'BYTE_ARRAY' THEN COALESCE(TRY_CAST(stats_max_value AS DOUBLE),\n"
    "    epoch(TRY_CAST(stats_max_value AS TIMESTAMP))) END) AS mx,\n"
    "  min(CASE WHEN type = 'BYTE_ARRAY' THEN stats_min_value END) AS smn,\n"
    "  max(CASE WHEN type = 'BYTE_ARRAY' THEN stats_max_value END) AS smx\n"
    "FROM parquet_metadata([{}])\n"
    "WHERE type IN ('INT32','INT64','FLOAT','DOUBLE','BYTE_ARRAY')\n"
    "GROUP BY 1, 2\n"
    // A row group holding values without bounds leaves the file's bounds unknown.
    "HAVING bool_and(stats_min_value IS NOT NULL OR COALESCE(stats_null_count = num_values, false))";

std::string shortHash(std::string_view h) { return std::string(h.substr(0, 10)); }

std::string text(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// DuckDB reports bounds by file name, so hashOf remembers which hash each path came from. A hash
// without a blob or a path is skipped and has no entry in the result.
FooterStats AllStatsForMembers(repo::Repo& r, const std::vector<std::string>& hashes) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> hashOf;
  for (const std::string& h : hashes) {
    if (!r.HasBlob(h)) continue;
    auto path = r.BlobPath(h);
    if (!path) continue;
    hashOf[*path] = h;
    paths.push_back(*path);
  }
  FooterStats byPath = StatsForPathsIn(DuckdbBinary(), "", paths);
  FooterStats out;
  // Moves one map over from path keys to hash keys. The target stays unset until a path matches,
  // so an unset map means no bounds of that kind were found.
  const auto rekey = [&hashOf](auto& from, auto& to) {
    if (!from) return;
    for (auto& [path, cols] : *from) {
      if (auto it = hashOf.find(path); it != hashOf.end()) {
        if (!to) to.emplace();
        (*to)[it->second] = std::move(cols);
      }
    }
  };
  rekey(byPath.Num, out.Num);
  rekey(byPath.Text, out.Text);
  return out;
}

FooterStats StatsForPathsIn(std::string_view runner, std::string_view root, const std::vector<std::string>& paths) {
  // Returns before a DuckDB session is set up for nothing.
  if (paths.empty()) return {};
  DuckSession s(runner, storeLoad(root));
  return StatsForPathsOn(s, paths);
}

FooterStats StatsForPathsOn(DuckSession& s, const std::vector<std::string>& paths) {
  FooterStats out;
  for (std::size_t at = 0; at < paths.size(); at += kBatch) {
    const std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(at),
                                         paths.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, paths.size())));
    // The query groups by file and column, so the row groups of a file are already folded into one
    // row per column. Timestamps come as seconds since the Unix epoch: one day after it is 86400.
    auto rows = s.JSON(fmt::format(fmt::runtime(kFooterQuery), SqlFileList(batch)));
    // A failed batch loses the bounds of its own files only; the later batches still run.
    if (!rows) continue;
    for (const json& row : *rows) {
      const auto f = row.find("f"), col = row.find("col");
      if (f == row.end() || col == row.end() || !f->is_string() || !col->is_string()) continue;
      const auto mn = row.find("mn"), mx = row.find("mx"), smn = row.find("smn"), smx = row.find("smx");
      // A column lands in one map at most. Both ends have to be present, so bounds that could not
      // be read as numbers leave the column without an entry, which means unknown.
      if (mn != row.end() && mx != row.end() && mn->is_number() && mx->is_number()) {
        if (!out.Num) out.Num.emplace();
        (*out.Num)[*f][*col] = {mn->get<double>(), mx->get<double>()};
      } else if (smn != row.end() && smx != row.end() && smn->is_string() && smx->is_string() &&
                 smn->get_ref<const std::string&>().size() <= kTextCap &&
                 smx->get_ref<const std::string&>().size() <= kTextCap) {
        if (!out.Text) out.Text.emplace();
        (*out.Text)[*f][*col] = {smn->get<std::string>(), smx->get<std::string>()};
      }
    }
  }
  return out;
}

// DESCRIBE yields the column names and types without reading the rows, in the order the file has
// them.
base::Result<std::vector<repo::SchemaCol>> SchemaOfFileOn(DuckSession& s, std::string_view path) {
  auto rows = s.JSON(fmt::format("DESCRIBE SELECT * FROM read_parquet({})", SqlLiteral(path)));
  if (!rows) return std::unexpected(rows.error());
  std::vector<repo::SchemaCol> cols;
  for (const json& row : *rows) cols.push_back({text(row, "column_name"), text(row, "column_type")});
  return cols;
}

// The first member that can be described becomes the reference, and each later one has to have the
// same column names and types. The order of columns is not compared.
base::Result<std::vector<repo::SchemaCol>> SchemaForMembers(repo::Repo& r, const std::vector<std::string>& hashes) {
  std::vector<repo::SchemaCol> ref;
  std::map<std::string, std::string> refTypes;
  std::string refMember;
  DuckSession s(DuckdbBinary(), {});
  for (const std::string& h : hashes) {
    if (!r.HasBlob(h)) continue;
    auto described = SchemaOfFileOn(s, r.BlobPathEnsured(h));
    // A member that is absent or cannot be described is passed over, so success says nothing about
    // it.
    if (!described) continue;
    std::vector<repo::SchemaCol> cols = std::move(*described);
    if (refMember.empty()) {
      ref = std::move(cols);
      refMember = h;
      // Filled from ref, as cols was moved from just above.
      for (const repo::SchemaCol& c : ref) refTypes[c.Name] = c.Type;
      continue;
    }
    std::map<std::string, std::string> mine;
    for (const repo::SchemaCol& c : cols) {
      auto it = refTypes.find(c.Name);
      if (it == refTypes.end()) {
        return base::Errorf("member {} has column \"{}\" missing from {}", shortHash(h), c.Name, shortHash(refMember));
      }
      if (it->second != c.Type) {
        return base::Errorf("member {} column \"{}\" is {} but {} has {} — CAST to align", shortHash(h), c.Name, c.Type,
                            shortHash(refMember), it->second);
      }
      mine[c.Name] = c.Type;
    }
    // The loop above finds columns this member has beyond the reference; this one finds those it
    // lacks. With a reference of {a, b}, a member {a, c} fails above on c and a member {a} fails
    // here on b.
    for (const repo::SchemaCol& c : ref) {
      if (!mine.contains(c.Name)) return base::Errorf("member {} is missing column \"{}\"", shortHash(h), c.Name);
    }
  }
  // Empty, and still a success, when no member could be described.
  return ref;
}

}  // namespace kestrune::lake
