/*
 * Builds the SQL text that folds the stored versions of a collection's documents into one row per
 * live document; nothing here runs a statement. mergedCTEs picks the newest value of each field
 * and counterSql adds up counter changes, and the three source builders at the end combine these
 * with a final SELECT. counterSql returns CTEs without a leading WITH and an object expression
 * over the alias c, so its caller must place them after other CTEs and join __cnt as c. The texts
 * in FoldColumns go in unchanged and must bring their own leading comma or space.
 */
#include "engine/lake/read/crdt_internal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/sqltext/quote.h"

namespace kestrune::lake {
namespace {

// The JSON path literal of one top-level key. DuckDB refuses a doubled quote
// inside a quoted key but takes backslash escapes.
std::string keyPath(std::string_view key) {
  // For the key a"b the path is $."a\"b". The backslash escapes serve the JSON path, and
  // SqlLiteral then quotes the finished path for SQL.
  std::string p = "$.\"";
  for (char c : key) {
    if (c == '"' || c == '\\') p += '\\';
    p += c;
  }
  return SqlLiteral(p + "\"");
}

// Keys and versions come from maps, not JSON paths: a path per key fails the
// whole statement on a key holding a quote, or on the empty key.
std::string mergedCTEs(std::string_view view) {
  // A field's version is its entry in _fv, or the row's _ts when that is missing or no number.
  // With a=1 at 10, b=2 at 20 and a delete at 15, only b survives; a field as old as the delete is
  // dropped too. An id with no surviving field gets no row in __merged.
  return fmt::format(
      "WITH __rows AS (SELECT doc, _fv, _id, _ts, _deleted FROM {}),\n"
      "    __del AS (SELECT _id, max(_ts) AS dts FROM __rows WHERE _deleted GROUP BY _id),\n"
      "    __exp AS (\n"
      "      SELECT r._id, t.e.key AS k, t.e.value AS val,\n"
      "             COALESCE(TRY_CAST(json_transform(r._fv::JSON, '\"MAP(VARCHAR, JSON)\"')[t.e.key] AS BIGINT), "
      "r._ts) AS fts\n"
      "      FROM __rows r, UNNEST(map_entries(json_transform(r.doc::JSON, '\"MAP(VARCHAR, JSON)\"'))) AS t(e)\n"
      "      WHERE NOT r._deleted\n"
      "    ),\n"
      "    __win AS (SELECT _id, k, val, fts FROM (SELECT *, row_number() OVER (PARTITION BY _id, k ORDER BY fts "
      "DESC) AS rn FROM __exp) WHERE rn = 1),\n"
      "    __live AS (SELECT w._id, w.k, w.val, w.fts FROM __win w LEFT JOIN __del d ON w._id = d._id WHERE d.dts IS "
      "NULL OR w.fts > d.dts),\n"
      "    __merged AS (SELECT _id, json_group_object(k, val) AS doc, json_group_object(k, fts) AS _fv, max(fts) AS "
      "mts FROM __live GROUP BY _id)",
      SqlIdent(view));
}

// Marks folded totals with the time of the fold: {"n": 5} and 1000 give {"n": 5, "~ts": 1000}.
// counterSql recognises a base row by this key.
std::string baseCd(const std::string& object, std::int64_t foldMs) {
  return fmt::format("json_merge_patch({}::JSON, '{{\"~ts\": {}}}')::VARCHAR", object, foldMs);
}

}  // namespace

// A total is the newest base plus the plain changes after it. With changes 1 at 10 and 2 at 20, a
// base of 3 marked 30 and a change 5 at 40, the sum is 3 + 5 = 8; the two old rows are left out,
// so they don't count twice. Rows no newer than the last delete don't count, bases included.
std::pair<std::string, std::string> counterSql(std::string_view view, const std::vector<std::string>& fields) {
  std::vector<std::string> sums, objs;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    sums.push_back(fmt::format("SUM(TRY_CAST(json_extract(r._cd::JSON, {}) AS DOUBLE)) AS __c{}", keyPath(fields[i]),
                               i));
    // The sums are named by position, so a field name never has to serve as a column name.
    // COALESCE gives 0 when the join finds no counter row or no value was a number.
    objs.push_back(fmt::format("{}, COALESCE(c.__c{}, 0)", SqlLiteral(fields[i]), i));
  }
  const std::string bts = "TRY_CAST(json_extract(r._cd::JSON, '$.\"~ts\"') AS BIGINT)";
  std::string cte = fmt::format(
      "__cdel AS (SELECT _id, max(_ts) AS dts FROM {0} WHERE _deleted GROUP BY _id),\n"
      "    __cbase AS (SELECT r._id, max({1}) AS bts FROM {0} r LEFT JOIN __cdel d ON r._id = d._id\n"
      "      WHERE {1} IS NOT NULL AND (d.dts IS NULL OR r._ts > d.dts) GROUP BY r._id),\n"
      "    __cnt AS (SELECT r._id, {2} FROM {0} r\n"
      "      LEFT JOIN __cdel d ON r._id = d._id\n"
      "      LEFT JOIN __cbase b ON r._id = b._id\n"
      "      WHERE NOT r._deleted AND (d.dts IS NULL OR r._ts > d.dts)\n"
      "        AND (b.bts IS NULL OR {1} = b.bts OR ({1} IS NULL AND r._ts > b.bts))\n"
      "      GROUP BY r._id)",
      SqlIdent(view), bts, fmt::join(sums, ", "));
  return {std::move(cte), fmt::format("json_object({})", fmt::join(objs, ", "))};
}

std::string fieldMergeSrc(std::string_view view, const FoldColumns& extra) {
  return fmt::format(
      "{} SELECT _id, mts AS _ts, false AS _deleted, doc::VARCHAR AS doc, _fv::VARCHAR AS _fv{}{} FROM __merged{}",
      mergedCTEs(view), extra.cols, extra.geo, extra.order);
}

std::string fieldMergeCounterSrc(std::string_view view, const std::vector<std::string>& counters,
                                 std::int64_t foldMs, const FoldColumns& extra) {
  auto [cte, object] = counterSql(view, counters);
  return fmt::format(
      "{}, {}\n"
      "      SELECT m._id, m.mts AS _ts, false AS _deleted, m.doc::VARCHAR AS doc, m._fv::VARCHAR AS _fv, {} AS _cd{}{}\n"
      "      FROM __merged m LEFT JOIN __cnt c ON m._id = c._id{}",
      mergedCTEs(view), cte, baseCd(object, foldMs), extra.cols, extra.geo, extra.order);
}

// Here the newest version wins as a whole, with no merging by field. If that version is a delete,
// the id yields no row, whatever its counters hold.
std::string counterFoldSrc(std::string_view view, const std::vector<std::string>& counters, std::int64_t foldMs,
                           const FoldColumns& extra) {
  auto [cte, object] = counterSql(view, counters);
  return fmt::format(
      "{}, {}\n"
      "      SELECT l._id, l._ts, false AS _deleted, l.doc, {} AS _cd{}{}\n"
      "      FROM __latest l LEFT JOIN __cnt c ON l._id = c._id WHERE l.__rn = 1 AND NOT l._deleted{}",
      latestCTEPlain(view), cte, baseCd(object, foldMs), extra.cols, extra.geo, extra.order);
}

}  // namespace kestrune::lake
