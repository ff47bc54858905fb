#pragma once
// Tests only: documents written as a real Parquet member by DuckDB COPY, with
// the index columns that FilterCtx names, and compiled conditions run over it.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/gojson.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/geo_internal.h"
#include "engine/lake/sqltext/quote.h"

namespace kestrune::lake::testing {

// One document: its _id and its JSON (which gets the _id too).
struct Doc {
  std::string id;
  nlohmann::json body;
};

// Writes the documents to path as rows (_id, doc) plus, when ix is given, the
// columns it names: ix_, ixt_, ixa_ per field, ixs_text when TextCol is set,
// geolat/geolng for GeoField.
inline base::Result<void> WriteMember(duckexec::DB& db, const std::string& path, const std::vector<Doc>& docs,
                                      const FilterCtx* ix) {
  std::string rows;
  for (const auto& d : docs) {
    nlohmann::json body = d.body;
    body["_id"] = d.id;
    auto text = base::GoJSON(body);
    if (!text) return std::unexpected(text.error());
    if (!rows.empty()) rows += ", ";
    rows += "(" + SqlLiteral(d.id) + ", " + SqlLiteral(*text) + ")";
  }
  std::string cols = "_id, doc";
  if (ix != nullptr) {
    for (const auto& f : ix->IxNum) {
      cols += ", TRY_CAST(" + extractFrom("doc", f) + " AS DOUBLE) AS ix_" + indexColumnSuffix(f);
    }
    for (const auto& f : ix->IxText) cols += ", " + extractFrom("doc", f) + " AS ixt_" + indexColumnSuffix(f);
    for (const auto& f : ix->IxArr) {
      const std::string p = jpath(f);
      cols += ", CASE WHEN json_type(doc, " + p + ") = 'ARRAY' THEN CAST(json_extract(doc, " + p +
              ") AS JSON[]) WHEN json_extract(doc, " + p + ") IS NULL THEN NULL ELSE [json_extract(doc, " + p +
              ")] END AS ixa_" + indexColumnSuffix(f);
    }
    if (ix->TextCol) {
      std::string parts;
      for (const auto& f : ix->TextIndex) parts += (parts.empty() ? "" : ", ") + extractFrom("doc", f);
      cols += ", lower(concat_ws(' ', " + parts + ")) AS ixs_text";
    }
    if (!ix->GeoField.empty()) {
      cols += ", " + coordExpr(ix->GeoField, 1) + " AS geolat, " + coordExpr(ix->GeoField, 0) + " AS geolng";
    }
  }
  return db.Exec({"COPY (SELECT " + cols + " FROM (VALUES " + rows + ") t(_id, doc)) TO " + SqlLiteral(path) +
                  " (FORMAT parquet)"});
}

// The _id of every row of the member at path that meets the condition, in
// the given order.
inline base::Result<std::vector<std::string>> SelectIDs(duckexec::DB& db, const std::string& path,
                                                        std::string_view where, std::string_view orderBy = "_id") {
  auto out = db.QueryString("SELECT _id FROM read_parquet(" + SqlLiteral(path) + ") WHERE " + std::string(where) +
                                " ORDER BY " + std::string(orderBy),
                            true);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> ids;
  for (const auto& row : nlohmann::json::parse(*out)) ids.push_back(row["_id"].get<std::string>());
  return ids;
}

// The ids joined by single blanks.
inline std::string Joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + id;
  return out;
}

}  // namespace kestrune::lake::testing
