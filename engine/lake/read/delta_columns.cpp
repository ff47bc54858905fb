/*
 * Builds the SQL fragments that give a member its index columns, sort order and row-group size,
 * and runs the COPY that writes a member. The column builders read from a column named doc and
 * share jpath for the value and indexColumnSuffix for the name. Different fields can end in the
 * same suffix, which the builders don't check; columnFields filters a list down to one field per
 * name. copyWithFooterMeta reads schema and statistics from the finished file.
 */
#include "engine/lake/read/delta_columns.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/lake/read/delta_columns_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/sqltext/sqltext_internal.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// The value at key when it is a number or a string; else none.
const json* scalarAt(const json& j, const char* key) {
  // An absent key and a JSON null both give nullptr; the caller tests the type before reading. The
  // pointer leads into j and is valid only as long as j is.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// The value is taken as text first, so the string "12" is indexed as 12. TRY_CAST turns text such
// as "n/a" into NULL, where a plain cast would fail the whole statement.
std::string ixColsSQL(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += ", TRY_CAST(json_extract_string(doc, " + jpath(f) + ") AS DOUBLE) AS ix_" + indexColumnSuffix(f);
  }
  return out;
}

std::string ixtColsSQL(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += ", json_extract_string(doc, " + jpath(f) + ") AS ixt_" + indexColumnSuffix(f);
  return out;
}

// The test for NULL must come before the ELSE branch: without it an absent field would become a
// list with one NULL element instead of NULL.
std::string ixaColsSQL(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    const std::string p = jpath(f);
    out += ", CASE WHEN json_type(doc, " + p + ") = 'ARRAY' THEN CAST(json_extract(doc, " + p +
           ") AS JSON[]) WHEN json_extract(doc, " + p + ") IS NULL THEN NULL ELSE [json_extract(doc, " + p +
           ")] END AS ixa_" + indexColumnSuffix(f);
  }
  return out;
}

// concat_ws skips NULLs, so an absent field leaves no extra blank, and a document with none of the
// fields gets an empty text.
std::string ixsTextSQL(const std::vector<std::string>& fields) {
  if (fields.empty()) return "";
  std::string parts;
  for (const auto& f : fields) parts += (parts.empty() ? "" : ", ") + extractFrom("doc", f);
  return ", lower(concat_ws(' ', " + parts + ")) AS ixs_text";
}

// The cast matters for the order: as text "10" sorts before "9". Values of a numeric field that
// are not numbers become NULL and go last.
std::string clusterOrderExpr(repo::Repo& r, std::string_view collection, std::string_view field) {
  const auto numeric = collectionIndexes(r, collection);
  const std::string extract = "json_extract_string(doc, " + jpath(field) + ")";
  if (std::find(numeric.begin(), numeric.end(), field) != numeric.end()) {
    return "TRY_CAST(" + extract + " AS DOUBLE) NULLS LAST";
  }
  return extract + " NULLS LAST";
}

std::string compactRowGroupSQL(std::int64_t rows) {
  // For 10,000,000 rows, rows / 1024 is 9765, which rounds up to 5 steps or 10240 rows a group.
  // Small counts divide to 0, so max keeps one step as the floor.
  constexpr std::int64_t kStep = 2048;
  std::int64_t size = kStep;
  if (rows > 0) size = std::max(kStep, (rows / 1024 + kStep - 1) / kStep * kStep);
  return ", ROW_GROUP_SIZE " + std::to_string(size);
}

std::vector<std::string> columnFields(const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> taken;
  for (const auto& f : fields) {
    if (taken.insert(indexColumnSuffix(f)).second) out.push_back(f);
  }
  return out;
}

bool sameStrings(std::vector<std::string> a, std::vector<std::string> b) {
  // Two empty lists also compare as different. The parameters are copies, so sorting them leaves
  // the caller's order alone.
  if (a.empty() || b.empty()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

base::Result<FooterMeta> copyWithFooterMeta(std::string_view runner, std::string_view copy, std::string_view path) {
  const std::string file = SqlLiteral(path);
  // The statistics come per row group, and GROUP BY 1 joins them per column. Numbers are cast to
  // DOUBLE and timestamps become epoch seconds. smn and smx compare as text, where "10" is less
  // than "9", so they serve only columns without numeric bounds.
  const std::string query =
      "SELECT\n"
      "  (SELECT json_group_array(json_object('column_name', column_name, 'column_type', column_type))\n"
      "     FROM (DESCRIBE SELECT * FROM read_parquet(" + file + "))) AS schema_json,\n"
      "  (SELECT json_group_array(json_object('col', col, 'mn', mn, 'mx', mx, 'smn', smn, 'smx', smx)) FROM (\n"
      "     SELECT path_in_schema AS col,\n"
      "       min(COALESCE(TRY_CAST(stats_min_value AS DOUBLE), epoch(TRY_CAST(stats_min_value AS TIMESTAMP)))) AS mn,\n"
      "       max(COALESCE(TRY_CAST(stats_max_value AS DOUBLE), epoch(TRY_CAST(stats_max_value AS TIMESTAMP)))) AS mx,\n"
      "       min(stats_min_value) AS smn, max(stats_max_value) AS smx\n"
      "     FROM parquet_metadata([" + file + "])\n"
      "     WHERE type IN ('INT32','INT64','FLOAT','DOUBLE','BYTE_ARRAY') AND stats_min_value IS NOT NULL\n"
      "     GROUP BY 1)) AS stats_json";
  // The COPY goes in as setup, ahead of the query, because the query opens the file it writes;
  // copy and path must therefore name the same file.
  auto out = runDuckTimed(runner, {std::string(copy) + ";"}, query, true, std::chrono::seconds(0));
  if (!out) return std::unexpected(out.error());
  FooterMeta meta;
  const json rows = json::parse(lastJSONResult(*out), nullptr, false);
  // The run has succeeded by now, so a result that can't be decoded gives empty metadata and not
  // an error.
  if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return meta;
  // DuckDB's JSON output may carry the JSON columns as text or as values.
  const auto decoded = [](const json& v) { return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v; };
  const json schema = decoded(rows[0].value("schema_json", json()));
  const json stats = decoded(rows[0].value("stats_json", json()));
  if (schema.is_array()) {
    for (const json& c : schema) {
      // value() throws on anything but an object, hence the order of the two tests.
      if (!c.is_object() || !c.value("column_name", json()).is_string()) continue;
      meta.schema.push_back({c["column_name"].get<std::string>(), c.value("column_type", std::string())});
    }
  }
  if (stats.is_array()) {
    for (const json& s : stats) {
      if (!s.is_object() || !s.value("col", json()).is_string()) continue;
      const std::string col = s["col"].get<std::string>();
      const json *mn = scalarAt(s, "mn"), *mx = scalarAt(s, "mx");
      const json *smn = scalarAt(s, "smn"), *smx = scalarAt(s, "smx");
      // Numeric bounds win, and a column lands in num or in str but not in both. One without a
      // full pair of bounds is left out.
      if (mn && mx && mn->is_number() && mx->is_number()) {
        meta.num[col] = {mn->get<double>(), mx->get<double>()};
      } else if (smn && smx && smn->is_string() && smx->is_string()) {
        meta.str[col] = {smn->get<std::string>(), smx->get<std::string>()};
      }
    }
  }
  return meta;
}

}  // namespace kestrune::lake
