/*
 * Records, drops and types the index declarations of a collection, which live in its policies: the
 * whole list under "indexes", the fields of one-field unique keys under "unique" and the expiry
 * under "ttl". Creating reads the policies into local copies, lets applyOne check and merge each
 * new declaration into them, and writes once the last one has passed. Dropping takes the entry out
 * of the same policies. resolveKeyTypes fills in types left empty by counting JSON types in a
 * sample of the members through DuckDB, then writes the list back if it set a type.
 */
#include "engine/lake/write/indexdecl.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/indexspec_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/lake/write/indexdecl_internal.h"
#include "engine/lake/write/policy_internal.h"
#include "engine/lake/write/policyset.h"
#include "engine/lake/write/policyset_internal.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// The text holds braces, so it is passed as an argument to a "{}" format; used as the format
// itself, {"status": 1} would be read as a placeholder.
constexpr std::string_view kKeyMessage = R"(index needs a key, e.g. {"status": 1})";

bool declScalarKind(std::string_view kind) { return kind == "1" || kind == "-1"; }

bool hasKind(const std::vector<keyPart>& parts, std::string_view kind) {
  return std::any_of(parts.begin(), parts.end(), [&](const keyPart& p) { return p.Kind == kind; });
}

json listJSON(const std::vector<IndexSpec>& specs) {
  json out = json::array();
  for (const IndexSpec& s : specs) out.push_back(json::parse(indexSpecJSON(s).dump()));
  return out;
}

// Recognises the one tolerated error of collectionMembers by its message, so a change to the words
// "unknown collection" would make declarations on a new collection fail.
bool declUnknownCollection(const base::Error& e) { return e.Text().find("unknown collection") != std::string::npos; }

std::string declViewOf(std::string_view collection) { return ViewNameOf(CollectionName(collection)); }

// Checks one new declaration against the working list and applies it; the
// expiry it asks for is returned for the caller to record last.
base::Result<void> applyOne(repo::Repo& r, std::string_view collection, IndexSpec spec, std::vector<IndexSpec>& specs,
                            std::vector<std::string>& unique, const std::vector<std::string>& held,
                            std::optional<json>& ttl) {
  const std::vector<keyPart> parts = keyParts(spec.Key);
  if (parts.empty()) return base::Errorf("{}", kKeyMessage);
  // Only a key of _id alone is refused here; a compound key that contains _id passes.
  if (parts.size() == 1 && parts[0].Field == "_id") return base::Errorf("_id is always indexed");
  for (const keyPart& p : parts) {
    if (!declScalarKind(p.Kind) && p.Kind != "text" && p.Kind != "2dsphere") {
      return base::Errorf("index kind {} on {} is not supported (1, -1, 2dsphere, text)", base::Quote(p.Kind),
                          base::Quote(p.Field));
    }
  }
  if (!spec.Type.empty() && spec.Type != "number" && spec.Type != "string" && spec.Type != "array") {
    return base::Errorf("type must be number, string or array, not {}", base::Quote(spec.Type));
  }
  // The name is settled before the checks below, because they tell a redeclaration from a second
  // index by comparing names.
  if (spec.Name.empty()) spec.Name = defaultIndexName(spec.Key);
  if (hasKind(parts, "text")) {
    if (spec.Unique || spec.Expire) return base::Errorf("a text index is neither unique nor expiring");
    // A collection keeps one text index: a new one pushes out those under other names, and an
    // entry with the same name is left to upsertSpec.
    std::erase_if(specs, [&](const IndexSpec& s) { return s.Name != spec.Name && hasKind(keyParts(s.Key), "text"); });
  }
  if (spec.Unique) {
    if (parts[0].Kind == "2dsphere") return base::Errorf("a unique index is on scalar fields");
    if (parts.size() == 1) {
      // held is empty while the collection has no versions, and then there are no stored values to
      // compare.
      if (!spec.Partial && !held.empty()) {
        if (auto ok = uniqueDuplicates(r, collection, held, parts[0].Field); !ok) return ok;
      }
      if (std::find(unique.begin(), unique.end(), parts[0].Field) == unique.end()) unique.push_back(parts[0].Field);
    }
  }
  if (spec.Expire) {
    if (parts.size() != 1 || !declScalarKind(parts[0].Kind)) return base::Errorf("an expiring index is on one date field");
    // The ttl policy holds one field, so an expiring index under another name is an error, while
    // the same name may come again with other seconds. specs already contains the earlier
    // declarations of this call, so two new expiring ones given together collide as well.
    for (const IndexSpec& s : specs) {
      if (s.Expire && s.Name != spec.Name) {
        return base::Errorf("one expiring index per collection ({} already expires)", s.Name);
      }
    }
    ttl = json{{"field", parts[0].Field}, {"seconds", *spec.Expire}};
  }
  specs = upsertSpec(std::move(specs), std::move(spec));
  return base::Ok();
}

}  // namespace

base::Result<std::vector<IndexSpec>> DocCreateIndexes(repo::Repo& r, std::string_view collection,
                                                      const std::vector<IndexSpec>& add) {
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  auto cm = collectionMembers(r, CollectionName(collection), true, true);
  // An unknown collection is no failure here: its indexes may be declared before it has documents,
  // and held then stays empty.
  if (!cm && !declUnknownCollection(cm.error())) return std::unexpected(cm.error());
  const bool versions = cm && *cm;
  const std::vector<std::string> held = versions ? (*cm)->Members : std::vector<std::string>{};
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, collection);
  std::vector<std::string> unique = policyStrings(r, collection, "unique");
  const std::size_t uniqueBefore = unique.size();
  std::optional<json> ttl;
  // applyOne changes only the local specs, unique and ttl. A policy write moved into this loop
  // would leave half a call recorded when a later declaration fails.
  for (const IndexSpec& s : add) {
    if (auto ok = applyOne(r, collection, s, specs, unique, held, ttl); !ok) return std::unexpected(ok.error());
  }
  // applyOne appends to unique and takes nothing out, so an equal length means an unchanged list
  // and no write.
  if (unique.size() != uniqueBefore) {
    if (versions) {
      auto ok = declareCollectionPolicy(r, collection, {{"unique", json(unique)}});
      if (!ok) return std::unexpected(ok.error());
    } else if (auto ok = setPolicy(r, collection, "unique", json(unique)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = setPolicy(r, collection, "indexes", listJSON(specs)); !ok) return std::unexpected(ok.error());
  if (ttl) {
    if (auto ok = setPolicy(r, collection, "ttl", *ttl); !ok) return std::unexpected(ok.error());
  }
  return specs;
}

base::Result<std::vector<IndexSpec>> DocDropIndex(repo::Repo& r, std::string_view collection, std::string_view name) {
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, collection);
  const IndexSpec* dropped = nullptr;
  for (const IndexSpec& s : specs) {
    if (s.Name == name) dropped = &s;
  }
  if (dropped == nullptr) return base::Errorf("no index named {} on {}", base::Quote(name), collection);
  // Copied because dropped points into specs, and the erase below shifts or destroys that element
  // while its Unique, Expire and Key are still needed.
  const IndexSpec gone = *dropped;
  std::erase_if(specs, [&](const IndexSpec& s) { return s.Name == name; });
  if (gone.Unique) {
    std::vector<std::string> unique = policyStrings(r, collection, "unique");
    if (const auto parts = keyParts(gone.Key); !parts.empty()) std::erase(unique, parts[0].Field);
    auto ok = declareCollectionPolicy(r, collection, {{"unique", json(unique)}});
    if (!ok) return std::unexpected(ok.error());
  }
  if (gone.Expire) {
    if (auto ok = setPolicy(r, collection, "ttl", std::nullopt); !ok) return std::unexpected(ok.error());
  }
  // The list goes last: when a policy write above fails, the declaration is still listed and the
  // drop can be run again.
  if (auto ok = setPolicy(r, collection, "indexes", listJSON(specs)); !ok) return std::unexpected(ok.error());
  return specs;
}

base::Result<std::vector<IndexSpec>> resolveKeyTypes(repo::Repo& r, std::string_view collection,
                                                     const std::vector<std::string>& members) {
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, collection);
  std::vector<std::string> fields;
  for (const IndexSpec& s : specs) {
    // A type once recorded is kept and not sampled again; an expiring index is left without one.
    if (!s.Type.empty() || s.Expire) continue;
    for (const keyPart& p : keyParts(s.Key)) {
      if (!declScalarKind(p.Kind) || p.Field == "_id" || p.Field.starts_with("_fts")) continue;
      if (std::find(fields.begin(), fields.end(), p.Field) == fields.end()) fields.push_back(p.Field);
    }
  }
  if (fields.empty() || members.empty()) return specs;
  // The paths are checked before jpath puts them into the SQL below.
  for (const std::string& f : fields) {
    if (auto ok = checkFieldPath(f); !ok) return std::unexpected(ok.error());
  }
  // Three counts per field, numbered by its position: n for numbers, v for values that are present
  // and not JSON null, a for arrays. Field 0 gives n0, v0 and a0, and the count lambda below
  // builds the same names to find them.
  std::vector<std::string> counts;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string t = "json_type(doc, " + jpath(fields[i]) + ")";
    counts.push_back(fmt::format("count(*) FILTER (WHERE {0} IN ('UBIGINT','BIGINT','DOUBLE')) AS n{1}, count(*) "
                                 "FILTER (WHERE {0} IS NOT NULL AND {0} <> 'NULL') AS v{1}, count(*) FILTER (WHERE "
                                 "{0} = 'ARRAY') AS a{1}",
                                 t, i));
  }
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  const std::string view = declViewOf(collection);
  // The sample is drawn inside the subquery, so all counts are over the same rows. In a collection
  // with more than 20,000 rows the types are therefore an estimate.
  auto out = runWithViewsKeyedStmts(
      r, view, members, *key,
      fmt::format("SELECT {} FROM (SELECT doc FROM {} USING SAMPLE reservoir(20000 ROWS))", fmt::join(counts, ", "),
                  SqlIdent(view)),
      true);
  if (!out) return base::Wrapf(out.error(), "sampling key types");
  json rows;
  try {
    rows = json::parse(*out);
  } catch (const json::exception& e) {
    return base::Errorf("bad duckdb output: {}", e.what());
  }
  if (!rows.is_array()) return base::Errorf("bad duckdb output: not a list of rows");
  std::map<std::string, std::string, std::less<>> types;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // What remains when the sample holds no value of the field or mixes kinds.
    std::string type = "string";
    if (rows.size() == 1 && rows[0].is_object()) {
      const auto count = [&](char c) {
        // A column that is absent or no number counts as 0, so a row of unexpected shape ends as
        // string.
        auto it = rows[0].find(c + std::to_string(i));
        return it != rows[0].end() && it->is_number() ? it->get<double>() : 0.0;
      };
      const double n = count('n'), v = count('v'), a = count('a');
      // One array is enough, whatever the other values are. With v = 10, a = 0 and n = 10 the type
      // is number, with n = 9 it is string, and with a = 1 it is array.
      if (a > 0) {
        type = "array";
      } else if (v > 0 && v == n) {
        type = "number";
      }
    }
    types[fields[i]] = type;
  }
  bool changed = false;
  for (IndexSpec& s : specs) {
    if (!s.Type.empty() || s.Expire) continue;
    const auto parts = keyParts(s.Key);
    if (parts.empty() || hasKind(parts, "text")) continue;
    // The leading field alone gives the declaration its type, though later fields of a compound
    // key were counted too.
    if (auto it = types.find(parts[0].Field); it != types.end()) {
      s.Type = it->second;
      changed = true;
    }
  }
  if (changed) {
    if (auto ok = setPolicy(r, collection, "indexes", listJSON(specs)); !ok) return std::unexpected(ok.error());
  }
  return specs;
}

}  // namespace kestrune::lake
