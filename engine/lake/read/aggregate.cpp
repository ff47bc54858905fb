/*
 * Turns a list of aggregation stages into one DuckDB statement and runs it over a collection.
 * docAggregate checks that the collection can be read, folds a leading $match or $geoNear into the
 * CTE s0, and lets compileStages add a CTE for each further stage, reading the one before it.
 * Those CTEs share a contract: doc is the document and rn its place in the order, joined by the
 * index columns as long as the compiler's indexCols still lists them. s0 and $sort number the rows
 * only if readsOrder finds a later use for the order. Errors come back as results, and the first
 * one ends the compile.
 */
#include "engine/lake/read/aggregate.h"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gofmt.h"
#include "engine/lake/read/aggregate_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/geo_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using base::Result;

// A $skip or $limit count: truncated toward zero; not a number, or below
// zero (which DuckDB refuses), is 0.
long long countArg(const json& v) {
  // Worked through: 2.9 gives 2, while 0.5 truncates to 0 and -3 is raised to 0.
  if (!v.is_number()) return 0;
  const double d = std::trunc(v.get<double>());
  // Written as a negated test so that NaN, which fails every comparison, also ends up as 0.
  if (!(d > 0)) return 0;
  // The cap lies just below the largest long long, about 9.22e18; casting a larger double would be
  // undefined.
  return static_cast<long long>(std::min(d, 9.0e18));
}

// The SQL literal of an object mapping each name to null: a merge patch
// removing those top-level keys (json keeps them in byte order).
std::string removalPatch(const std::vector<std::string>& names) {
  // For the names b and a the patch is {"a":null,"b":null}. Repeated names collapse into one key,
  // and an empty list gives {}, a patch that changes nothing.
  json patch = json::object();
  for (const std::string& n : names) patch[n] = nullptr;
  // The patch is dumped to text and wrapped as a JSON string, so that sqlQuote emits it as a
  // quoted string literal.
  return sqlQuote(json(patch.dump()));
}

struct sortKey {
  std::string name;
  // Kept as raw JSON because it may be a number or a {"$meta": ...} object; when the input gives
  // none it stays null, which sorts ascending.
  json dir;
};

// Must list the accumulators whose SQL in accumulator() says ORDER BY rn; if one were left out
// here, s0 could set rn to 0 for all rows and the result order would be arbitrary. Malformed
// entries are skipped because groupStage refuses them anyway.
bool orderedAccumulator(const json& group) {
  if (!group.is_object()) return true;
  for (const auto& [key, acc] : group.items()) {
    if (key == "_id" || !acc.is_object() || acc.size() != 1) continue;
    const std::string& op = acc.begin().key();
    if (op == "$first" || op == "$last" || op == "$push") return true;
  }
  return false;
}

// Whether the order of the rows reaching stages[from] is read, by $skip,
// $limit, an ordered accumulator, a facet's lists or the result; numbering
// rows costs a window over all of them.
bool readsOrder(const std::vector<json>& stages, std::size_t from) {
  for (std::size_t i = from; i < stages.size(); ++i) {
    const json& st = stages[i];
    // When in doubt the answer is true, which costs time but never a wrong order. compileStages
    // refuses such a stage in any case.
    if (!st.is_object() || st.size() != 1) return true;
    const std::string& name = st.begin().key();
    const json& arg = st.begin().value();
    // These stages hand rn on without looking at it, so the answer depends on what follows them.
    if (name == "$match" || name == "$project" || name == "$addFields" || name == "$set" || name == "$unset" ||
        name == "$replaceRoot" || name == "$replaceWith" || name == "$unwind") {
      continue;
    }
    // The single row that results does not depend on the order of its input.
    if (name == "$count") return false;
    // A $group numbers its own output, so the incoming order matters only inside its accumulators.
    if (name == "$group") return orderedAccumulator(arg);
    // A real sort replaces the incoming order. The text "rn" is what sortExprs returns when no
    // term is left, and a refused sort is treated the same way.
    if (name == "$sort") {
      // A sort with no term keeps the order it is given.
      return aggCompiler{}.sortExprs(arg).value_or("rn") == "rn";
    }
    if (name == "$facet" && arg.is_object()) {
      for (const auto& [key, sub] : arg.items()) {
        // One sub-pipeline that reads the order is enough. An empty one does, since the facet's
        // list is built ordered by rn.
        if (!sub.is_array() || readsOrder(std::vector<json>(sub.begin(), sub.end()), 0)) return true;
      }
      return false;
    }
    return true;
  }
  // The stages ran out, so these rows are the result, which is sorted by rn.
  return true;
}

// Whether the documents reach a $group or $count only through stages that
// read their fields, so they may stay the members' text: casting each to
// JSON would parse it once more.
bool fieldsOnly(const std::vector<json>& stages) {
  // For example, $match then $group gives true; $project then $group gives false, because the
  // $project builds new documents; a lone $match gives false, because the documents themselves are
  // returned.
  for (const json& st : stages) {
    if (!st.is_object() || st.size() != 1) return false;
    const std::string& name = st.begin().key();
    if (name == "$group" || name == "$count") return true;
    if (name != "$match" && name != "$sort" && name != "$skip" && name != "$limit") return false;
  }
  return false;
}

}  // namespace

// The text starts with its own comma, so it can be pasted right after rn and vanishes when there
// are no columns. Sorting makes the SQL the same for the same set, and is also what lets unique
// drop a column that two fields share.
std::string aggCompiler::colList() const {
  std::vector<std::string> cols;
  for (const auto& [field, col] : indexCols) cols.push_back(col);
  std::sort(cols.begin(), cols.end());
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  return cols.empty() ? std::string() : ", " + fmt::format("{}", fmt::join(cols, ", "));
}

// Appends to ctes and returns the name to read from: the last stage's CTE, or the input itself if
// there are no stages. Names are the prefix plus the position counted from 1. After an error, ctes
// keeps what was already added, so the caller must discard it.
Result<std::string> aggCompiler::compileStages(const std::vector<json>& stages, std::string_view input,
                                               std::string_view prefix, std::vector<std::string>& ctes) {
  std::string last(input);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const json& st = stages[i];
    if (!st.is_object() || st.size() != 1) {
      return base::Errorf("pipeline stage {} must be one {{$stage: ...}} document", i + 1);
    }
    const std::string& name = st.begin().key();
    const std::string cte = fmt::format("{}{}", prefix, i + 1);
    // A facet appends the CTEs of its sub-pipelines while it compiles, so they land ahead of its
    // own CTE, which is pushed below; a CTE can refer only to those listed before it.
    auto sel = name == "$facet" ? facet(st.begin().value(), last, cte, ctes)
                                : stage(name, st.begin().value(), last, readsOrder(stages, i + 1));
    if (!sel) return sel;
    // Cleared only after the stage is compiled: its own expressions may still read the index
    // columns from the input, but its output no longer carries them.
    if (name != "$match" && name != "$sort" && name != "$skip" && name != "$limit") indexCols.clear();
    ctes.push_back(fmt::format("{} AS ({})", cte, *sel));
    last = cte;
  }
  return last;
}

// Returns the bare SELECT for one stage; compileStages names and wraps it. Only $sort looks at
// ordered.
Result<std::string> aggCompiler::stage(std::string_view name, const json& arg, std::string_view input, bool ordered) {
  const std::string cols = colList();
  if (name == "$match") {
    FilterCtx ctx;
    // The column prefix tells the two kinds apart: "ix_price" goes to the numeric list, while
    // "ixt_name" does not start with "ix_" and goes to the text list.
    for (const auto& [field, col] : indexCols) (col.starts_with("ix_") ? ctx.IxNum : ctx.IxText).push_back(field);
    auto cond = CompileFilter(arg.is_object() ? arg : json::object(), &ctx);
    if (!cond) return cond;
    return fmt::format("SELECT doc, rn{} FROM {} WHERE ({})", cols, input, *cond);
  }
  if (name == "$sort") {
    auto terms = sortExprs(arg);
    if (!terms) return terms;
    // Nobody reads the order, so the window is saved and the rows pass through. The keys were
    // compiled first so that a bad $sort is still refused.
    if (!ordered) return fmt::format("SELECT doc, rn{} FROM {}", cols, input);
    return fmt::format("SELECT doc, row_number() OVER (ORDER BY {}) AS rn{} FROM {}", *terms, cols, input);
  }
  // SQL gives a CTE no order of its own, so rn has to be named here. It is not renumbered: after
  // skipping 2 the first row has rn 3, which is enough because only relative order counts.
  if (name == "$skip") return fmt::format("SELECT doc, rn{} FROM {} ORDER BY rn OFFSET {}", cols, input, countArg(arg));
  if (name == "$limit") return fmt::format("SELECT doc, rn{} FROM {} ORDER BY rn LIMIT {}", cols, input, countArg(arg));
  if (name == "$project") {
    auto e = projectExpr(arg.is_object() ? arg : json::object());
    if (!e) return e;
    return fmt::format("SELECT {} AS doc, rn FROM {}", *e, input);
  }
  if (name == "$addFields" || name == "$set") {
    auto e = objectExpr(arg.is_object() ? arg : json::object());
    if (!e) return e;
    // Merge patch semantics apply: nested objects are merged key by key, arrays are replaced
    // whole, and a JSON null in the patch removes the key.
    return fmt::format("SELECT json_merge_patch(doc, {}) AS doc, rn FROM {}", *e, input);
  }
  if (name == "$unset") {
    // Accepts one name or a list. Entries that are not strings are ignored, and with no names left
    // the patch is empty and the document stays as it is.
    std::vector<std::string> names;
    if (arg.is_string()) names.push_back(arg.get<std::string>());
    if (arg.is_array()) {
      for (const json& e : arg) {
        if (e.is_string()) names.push_back(e.get<std::string>());
      }
    }
    return fmt::format("SELECT json_merge_patch(doc, {}) AS doc, rn FROM {}", removalPatch(names), input);
  }
  if (name == "$replaceRoot" || name == "$replaceWith") {
    // $replaceRoot wraps its expression in newRoot, $replaceWith gives it directly; looking for
    // the key serves both spellings.
    const json& root = arg.is_object() && arg.contains("newRoot") ? arg["newRoot"] : arg;
    auto e = exprJSON(root);
    if (!e) return e;
    return fmt::format("SELECT {} AS doc, rn FROM {}", *e, input);
  }
  if (name == "$count") {
    if (!arg.is_string() || arg.get<std::string>().empty()) return base::Errorf("$count needs a field name");
    // Without GROUP BY, count(*) returns a row even for empty input; the HAVING drops it, so no
    // documents in means no document out rather than a count of 0.
    return fmt::format("SELECT json_object({}, count(*)) AS doc, 1 AS rn FROM {} HAVING count(*) > 0", sqlQuote(arg),
                       input);
  }
  if (name == "$group") return groupStage(arg, input);
  if (name == "$unwind") {
    std::string path;
    bool preserve = false;
    if (arg.is_string()) path = arg.get<std::string>();
    if (arg.is_object()) {
      if (auto p = arg.find("path"); p != arg.end() && p->is_string()) path = p->get<std::string>();
      if (auto p = arg.find("preserveNullAndEmptyArrays"); p != arg.end() && p->is_boolean()) preserve = p->get<bool>();
    }
    // A lone "$" has length 1 and is refused too; "$tags" leaves "tags".
    if (path.size() < 2 || path[0] != '$') return base::Errorf("$unwind needs a $field path");
    const std::string p = path.substr(1);
    // TRY_CAST: one document whose field is no array must not fail the run.
    const std::string arr = "TRY_CAST(json_extract(doc, " + jpath(p) + ") AS JSON[])";
    const std::string doc = "json_merge_patch(doc, json_object(" + sqlQuote(json(p)) + ", u.el))";
    // Unnesting NULL or an empty array gives no rows, so with the plain lateral join such a
    // document disappears.
    if (!preserve) {
      return fmt::format("SELECT {} AS doc, rn FROM {}, LATERAL (SELECT unnest({}) AS el) u", doc, input, arr);
    }
    // The left join keeps such a document as one row with a NULL element, and the CASE then
    // returns it unchanged.
    return fmt::format(
        "SELECT CASE WHEN u.el IS NULL THEN doc ELSE {} END AS doc, rn FROM {} LEFT JOIN LATERAL (SELECT unnest({}) "
        "AS el) u ON TRUE",
        doc, input, arr);
  }
  return base::Errorf("Unrecognized pipeline stage name: '{}'", name);
}

Result<std::string> aggCompiler::facet(const json& arg, std::string_view input, std::string_view name,
                                       std::vector<std::string>& ctes) {
  if (!arg.is_object() || arg.empty()) return base::Errorf("$facet needs at least one sub-pipeline");
  // Compiling a sub-pipeline may clear indexCols. Every sub-pipeline reads the same input, which
  // still has the columns, so the map is restored before each one.
  const auto start = indexCols;
  std::vector<std::string> pairs;
  int j = 0;
  for (const auto& [key, sub] : arg.items()) {
    std::vector<json> stages;
    if (sub.is_array()) {
      for (const json& st : sub) {
        if (!st.is_object()) return base::Errorf("$facet {}: a stage is one {{$stage: ...}} document", key);
        stages.push_back(st);
      }
    }
    indexCols = start;
    // With the facet at s3, the second key's stages are s3f1_1, s3f1_2 and so on. The facet's own
    // name in the prefix keeps two facets in one pipeline from clashing.
    auto last = compileStages(stages, input, fmt::format("{}f{}_", name, j++), ctes);
    if (!last) return base::Errorf("$facet {}: {}", key, last.error().Text());
    // list() over no rows is NULL, so COALESCE turns an empty sub-pipeline result into [] instead.
    pairs.push_back(fmt::format("{}, (SELECT COALESCE(to_json(list(doc ORDER BY rn)), '[]'::JSON) FROM {})",
                                sqlQuote(json(key)), *last));
  }
  // With no FROM there is exactly one output document, even if the input is empty.
  return fmt::format("SELECT json_object({}) AS doc, 1 AS rn", fmt::join(pairs, ", "));
}

Result<std::string> aggCompiler::sortExprs(const json& sort) {
  if (!sort.is_object() || sort.empty()) return base::Errorf("$sort needs at least one field");
  std::vector<sortKey> keys;
  // A JSON object iterates its keys in byte order, so {"b": 1, "a": 1} would sort by a first. The
  // $ordered list of {field, dir} entries keeps the sequence the caller gave.
  if (sort.size() == 1 && sort.contains("$ordered") && sort["$ordered"].is_array()) {
    for (const json& e : sort["$ordered"]) {
      sortKey k;
      if (e.is_object()) {
        if (auto f = e.find("field"); f != e.end() && f->is_string()) k.name = f->get<std::string>();
        if (auto d = e.find("dir"); d != e.end()) k.dir = *d;
      }
      keys.push_back(std::move(k));
    }
  } else {
    for (const auto& [k, d] : sort.items()) keys.push_back({k, d});
  }
  std::vector<std::string> terms;
  for (const sortKey& k : keys) {
    // A $meta key contributes no term; if nothing else is left, the function returns "rn" and the
    // rows keep their order.
    if (k.dir.is_object() && k.dir.contains("$meta")) continue;
    // A missing value counts as lowest: first when ascending, last when descending. Anything other
    // than a negative number means ascending.
    const std::string dir = k.dir.is_number() && k.dir.get<double>() < 0 ? "DESC NULLS LAST" : "ASC NULLS FIRST";
    if (auto c = indexCols.find(k.name); c != indexCols.end()) {
      terms.push_back(c->second + " " + dir);
      continue;
    }
    const std::string text = "json_extract_string(doc, " + jpath(k.name) + ")";
    // Each key sorts as a number first, so 9 comes before 10, and then as text to order values
    // that are no number. Those have a NULL in the numeric term and therefore come before the
    // numbers when ascending and after them when descending.
    terms.push_back(fmt::format("TRY_CAST({0} AS DOUBLE) {1}, {0} {1}", text, dir));
  }
  return terms.empty() ? std::string("rn") : fmt::format("{}", fmt::join(terms, ", "));
}

Result<std::string> aggCompiler::groupStage(const json& group, std::string_view input) {
  if (!group.is_object() || !group.contains("_id")) return base::Errorf("$group needs an _id");
  // A null _id gives all rows the same key and so a single group; leaving _id out is refused
  // above.
  std::string k = "NULL::JSON";
  if (!group["_id"].is_null()) {
    auto e = exprJSON(group["_id"]);
    if (!e) return e;
    k = std::move(*e);
  }
  std::vector<std::string> pairs{"'_id'", k};
  for (const auto& [key, acc] : group.items()) {
    if (key == "_id") continue;
    if (!acc.is_object() || acc.size() != 1)
      return base::Errorf("$group field {} needs one accumulator", base::Quote(key));
    auto a = accumulator(acc.begin().key(), acc.begin().value());
    if (!a) return base::Errorf("$group {}: {}", key, a.error().Text());
    pairs.push_back(sqlQuote(json(key)));
    pairs.push_back(std::move(*a));
  }
  // The window runs after grouping, so it numbers the groups and gives later stages an rn to read;
  // without a $sort the order of the groups is unspecified. The key expression stands in both the
  // SELECT and the GROUP BY, so both must use the same text.
  return fmt::format("SELECT json_object({}) AS doc, row_number() OVER () AS rn FROM {} GROUP BY {}",
                     fmt::join(pairs, ", "), input, k);
}

Result<std::string> aggCompiler::accumulator(std::string_view op, const json& arg) {
  if (op == "$count") return std::string("count(*)");
  if (op == "$sum") {
    if (arg.is_number()) {
      // {"$sum": 1} counts rows; {"$sum": 2} over 3 rows is 3 * 2 = 6, with no expression
      // evaluated per row.
      if (arg.get<double>() == 1) return std::string("count(*)");
      return "count(*) * " + sqlNumber(arg.get<double>());
    }
    auto n = exprNum(arg);
    if (!n) return n;
    // sum() is NULL when no row has a number; the result is then 0.
    return "COALESCE(sum(" + *n + "), 0)";
  }
  if (op == "$avg") {
    auto n = exprNum(arg);
    if (!n) return n;
    return "avg(" + *n + ")";
  }
  if (op == "$min" || op == "$max") {
    auto n = exprNum(arg);
    if (!n) return n;
    auto s = exprStr(arg);
    if (!s) return s;
    const std::string_view fn = op.substr(1);
    // The numeric reading wins whenever the group has one, and the text reading is used only when
    // it is NULL.
    return fmt::format("COALESCE(to_json({0}({1})), to_json({0}({2})))", fn, *n, *s);
  }
  // The argument is compiled before the operator is checked, so if both are bad, the argument's
  // error is the one reported.
  auto j = exprJSON(arg);
  if (!j) return j;
  // With the "$" removed, the operator is DuckDB's own function name. The ORDER BY needs real row
  // numbers from the input.
  if (op == "$first" || op == "$last") return fmt::format("{}({} ORDER BY rn)", op.substr(1), *j);
  if (op == "$push") return "to_json(list(" + *j + " ORDER BY rn))";
  if (op == "$addToSet") return "to_json(list(DISTINCT " + *j + "))";
  return base::Errorf("accumulator {} is not supported", op);
}

Result<std::string> aggCompiler::projectExpr(const json& projection) {
  const auto zero = [](const json& v) {
    return v.is_boolean() ? !v.get<bool>() : v.is_number() && v.get<double>() == 0;
  };
  // Decides between building a new document and removing keys from the old one. _id has no say:
  // {"_id": 0} alone only removes _id, while {"_id": 0, "a": 1} is an inclusion because of a.
  bool inclusion = false;
  for (const auto& [k, v] : projection.items()) {
    if (k == "_id") continue;
    if ((v.is_boolean() && v.get<bool>()) || (v.is_number() && v.get<double>() != 0) || v.is_object() ||
        (v.is_string() && v.get<std::string>().starts_with("$"))) {
      inclusion = true;
    }
  }
  if (!inclusion) {
    std::vector<std::string> names;
    for (const auto& [k, v] : projection.items()) names.push_back(k);
    return "json_merge_patch(doc, " + removalPatch(names) + ")";
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // An inclusion carries _id along unless the projection sets it to false or 0.
  if (auto id = projection.find("_id"); id == projection.end() || !zero(*id)) {
    pairs.emplace_back("_id", "json_extract(doc, '$._id')");
  }
  for (const auto& [k, v] : projection.items()) {
    if (k == "_id" || zero(v)) continue;
    if ((v.is_boolean() && v.get<bool>()) || v.is_number()) {
      pairs.emplace_back(k, "json_extract(doc, " + jpath(k) + ")");
      continue;
    }
    auto e = exprJSON(v);
    if (!e) return base::Errorf("$project {}: {}", k, e.error().Text());
    pairs.emplace_back(k, std::move(*e));
  }
  return nestedObject(pairs);
}

// Returns the filter for the WHERE, the SQL of the distance, and the name under which the distance
// is stored. Filter and distance are built from the same $near condition, so they refer to the
// same point and field.
Result<std::tuple<json, std::string, std::string>> geoNearFilter(const json& spec, const FilterCtx& ctx) {
  const json s = spec.is_object() ? spec : json::object();
  json point;
  if (auto n = s.find("near"); n != s.end()) {
    if (n->is_object()) point = *n;
    // A bare pair is taken as the coordinates of a GeoJSON point, longitude first.
    if (n->is_array()) point = json{{"type", "Point"}, {"coordinates", *n}};
  }
  if (!point.is_object() || !point.contains("coordinates") || !point["coordinates"].is_array() ||
      point["coordinates"].size() < 2) {
    return base::Errorf("$geoNear needs near: {{type: Point, coordinates: [lng, lat]}}");
  }
  const auto str = [&](const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string field = str("key");
  // The field named by the stage wins, then the one from the filter context, then "location".
  if (field.empty()) field = ctx.GeoField.empty() ? "location" : ctx.GeoField;
  std::string dist = str("distanceField");
  if (dist.empty()) dist = "distance";
  json near{{"$geometry", point}};
  for (const auto& [from, to] : {std::pair{"maxDistance", "$maxDistance"}, std::pair{"minDistance", "$minDistance"}}) {
    // Limits that are not numbers, or not above zero, are left out, so they restrict nothing.
    if (auto it = s.find(from); it != s.end() && it->is_number() && it->get<double>() > 0) {
      near[to] = it->get<double>();
    }
  }
  json filter = s.contains("query") && s["query"].is_object() ? s["query"] : json::object();
  filter[field] = json{{"$near", near}};
  std::string d = NearSortKey(json{{field, json{{"$near", near}}}}, &ctx);
  if (d.empty()) return base::Errorf("$geoNear could not compile its distance");
  // Scales the reported distance only: with 0.001, a distance of 2500 is stored as 2.5, while
  // maxDistance and minDistance still apply to the unscaled value. Being positive, the factor
  // cannot change the order.
  if (auto m = s.find("distanceMultiplier"); m != s.end() && m->is_number() && m->get<double>() > 0) {
    d = fmt::format("({}) * {}", d, sqlNumber(m->get<double>()));
  }
  return std::tuple{std::move(filter), std::move(d), std::move(dist)};
}

AggRun docAggregate(repo::Repo& r, std::string_view collection, const std::vector<json>& pipeline) {
  AggRun out;
  // Moves out into the return value, so it must be returned at once and out not used again.
  // Whatever was already set, such as the SQL, travels with the error.
  const auto fail = [&](base::Error e) {
    out.Err = std::unexpected(std::move(e));
    return std::move(out);
  };
  if (auto ok = checkMarkers(r, collection, readMarkers()); !ok) return fail(ok.error());
  auto cm = readableMembers(r, CollectionName(collection), false);
  if (!cm) return fail(cm.error());
  // Two levels: a failed read was handled above, while an empty result means there is no such
  // collection.
  if (!*cm) return fail(base::Errorf("unknown collection {}", base::Quote(collection)).error());
  const std::vector<std::string> members = (*cm)->Members;
  for (const std::string& m : members) {
    if (!r.HasBlob(m)) {
      return fail(base::Errorf("collection needs every member local — fetch missing ({}…)", m.substr(0, 10)).error());
    }
  }
  const std::string view = ViewNameOf(CollectionName(collection));
  const bool single = collectionSingleCompacted(r, collection);
  if (!policyStrings(r, collection, "counters").empty() || policyString(r, collection, "merge") == "field") {
    return fail(base::Errorf("aggregate over a counter or merge collection is not supported yet").error());
  }
  // Governs both the filter context and the compiler's indexCols below, so the pushed-down filter
  // and the later stages agree on whether index columns may be named.
  const bool columns = single || deltaAware(r, collection, members);
  const FilterCtx ctx = filterCtxFor(r, collection, columns);

  // Members store doc as text; the CTEs yield it as JSON, so that a stage
  // that gathers documents (a facet) nests them as objects, not as strings,
  // unless only a $group or $count's field reads ever see it.
  std::string cond = "TRUE", docExpr = "doc::JSON", order;
  // A copy, because the pushed-down stage is erased from it; stage positions in error messages
  // therefore count from the stage after that one.
  std::vector<json> rest = pipeline;
  if (!pipeline.empty() && pipeline[0].is_object() && pipeline[0].size() == 1) {
    const std::string& name = pipeline[0].begin().key();
    const json& arg = pipeline[0].begin().value();
    if (name == "$match") {
      auto c = CompileFilter(arg.is_object() ? arg : json::object(), &ctx);
      if (!c) return fail(c.error());
      cond = std::move(*c);
      rest.erase(rest.begin());
    } else if (name == "$geoNear") {
      auto g = geoNearFilter(arg, ctx);
      if (!g) return fail(g.error());
      auto& [filter, dist, field] = *g;
      auto c = CompileFilter(filter, &ctx);
      if (!c) return fail(c.error());
      cond = std::move(*c);
      docExpr = fmt::format("json_merge_patch(doc, json_object({}, {}))", sqlQuote(json(field)), dist);
      // Nearest first; this order becomes rn in s0, and through it the order of the result unless
      // a later stage sorts again.
      order = "ORDER BY " + dist;
      rest.erase(rest.begin());
    }
  }
  // Not after a $geoNear, whose document expression adds the distance field and has to stay.
  if (order.empty() && fieldsOnly(rest)) docExpr = "doc";
  aggCompiler ac;
  if (columns) {
    // The prefixes must match the test in stage(), which sorts the columns back into numeric and
    // text by them.
    for (const std::string& f : ctx.IxNum) ac.indexCols[f] = "ix_" + indexColumnSuffix(f);
    for (const std::string& f : ctx.IxText) ac.indexCols[f] = "ixt_" + indexColumnSuffix(f);
  }
  // For a pipeline such as $match then $group with only $sum, rn is the constant 0 and no window
  // is run. Without a $geoNear the order is empty, and the rows are numbered as they arrive.
  const std::string rn = readsOrder(rest, 0) ? fmt::format("row_number() OVER ({})", order) : std::string("0");
  std::vector<std::string> ctes;
  if (single) {
    ctes.push_back(fmt::format("s0 AS (SELECT {} AS doc, {} AS rn{} FROM \"{}\" WHERE NOT _deleted AND ({}))", docExpr,
                               rn, ac.colList(), view, cond));
  } else {
    std::string latest = latestCTEFor(r, collection, view, members);
    // The statement below writes the one WITH that all CTEs share, so the keyword is cut off here.
    if (latest.starts_with("WITH ")) latest.erase(0, 5);
    // The condition is tested next to __rn = 1, after the versions were ranked. Filtering earlier
    // could let an older version match and show up in place of the newest.
    ctes.push_back(fmt::format("{}, s0 AS (SELECT {} AS doc, {} AS rn{} FROM __latest WHERE __rn = 1 AND NOT _deleted "
                               "AND ({}))",
                               latest, docExpr, rn, ac.colList(), cond));
  }
  auto last = ac.compileStages(rest, "s0", "s", ctes);
  if (!last) return fail(last.error());
  const std::string query =
      fmt::format("WITH {} SELECT doc::VARCHAR AS doc FROM {} ORDER BY rn", fmt::join(ctes, ",\n"), *last);
  if (!base::EnvString("LIRSO_AGG_TRACE", "").empty()) r.Log()("aggregate {}:\n{}", collection, query);
  auto key = collKey(r, collection);
  if (!key) return fail(key.error());
  // Set before the run, so that a query that fails in DuckDB still reports its text to the caller.
  out.SQL = query;
  auto rows = runWithViewsKeyedStmts(r, view, members, *key, query, true);
  if (!rows) return fail(rows.error());
  auto docs = parseDocRows(*rows);
  if (!docs) return fail(docs.error());
  out.Docs = std::move(*docs);
  return out;
}

// Same run for callers that want only the documents; the SQL text is dropped, also on failure.
base::Result<std::vector<std::string>> DocAggregate(repo::Repo& r, std::string_view collection,
                                                    const std::vector<json>& pipeline) {
  AggRun run = docAggregate(r, collection, pipeline);
  if (!run.Err) return std::unexpected(run.Err.error());
  return std::move(run.Docs);
}

}  // namespace kestrune::lake
