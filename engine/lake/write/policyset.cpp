/*
 * Keeps a collection's policies in two places: documents in the policy collection, and keys of the
 * collection's own head manifest. A manifest change overlays the changed keys on the latest raw
 * manifest and commits the result as one table entry with the members carried over. The combined
 * call commits the manifest first and then puts the documents in key order, so an error from a put
 * leaves the manifest change and the earlier documents in place.
 */
#include "engine/lake/write/policyset.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/write/policyset_internal.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// Built from the pair alone, so a later put for the same pair reaches the same document: "orders"
// and "merge" give "orders|merge".
std::string policyDocID(std::string_view collection, std::string_view key) {
  return std::string(collection) + "|" + std::string(key);
}

}  // namespace

base::Result<void> setPolicy(repo::Repo& r, std::string_view collection, std::string_view key,
                             const std::optional<json>& value) {
  // A cleared policy and one set to JSON null both store a null value; the cleared flag tells them
  // apart.
  json doc = {{"_id", policyDocID(collection, key)},
              {"coll", collection},
              {"key", key},
              {"value", value ? *value : json()},
              {"cleared", !value.has_value()}};
  auto put = DocPut(r, kPolicyCollection, json::array({std::move(doc)}));
  if (!put) return std::unexpected(put.error());
  return base::Ok();
}

base::Result<repo::TableResult> declareCollectionMeta(repo::Repo& r, std::string_view collection,
                                                      const PolicyChanges& changes) {
  const std::string name = CollectionName(collection);
  auto cm = collectionMembers(r, name, false, true);
  if (!cm || !*cm) return base::Errorf("unknown collection {}", base::Quote(collection));
  json merged = json::object();
  if (auto raw = latestManifestRaw(r, collection); raw && raw->is_object()) merged = *raw;
  // Keys not named in the changes stay: {a:1, b:2} with b unset and c set to 3 becomes {a:1, c:3}.
  for (const auto& [k, v] : changes) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  repo::TableEntry e;
  e.Name = name;
  e.Members = (*cm)->Members;
  auto compacted = merged.find("compacted");
  // A missing key, 1 or "true" gives false here; the value has to be the JSON boolean.
  e.Compacted = compacted != merged.end() && *compacted == json(true);
  for (const auto& [k, v] : merged.items()) {
    // Name, members and compacted already travel in the entry's own fields, so they must not be
    // repeated among the extra keys.
    if (k == "name" || k == "members" || k == "compacted" || k == "lirsoTable") continue;
    if (auto text = base::GoJSON(v)) e.Extra[k] = std::move(*text);
  }
  auto res = r.Files().CommitTables({e});
  if (!res) return std::unexpected(res.error());
  if (res->empty()) return base::Errorf("commit gave no result");
  return res->front();
}

base::Result<repo::TableResult> declareCollectionPolicy(repo::Repo& r, std::string_view collection,
                                                        const PolicyChanges& changes) {
  auto res = declareCollectionMeta(r, collection, changes);
  if (!res) return res;
  for (const auto& [k, v] : changes) {
    if (auto ok = setPolicy(r, collection, k, v); !ok) return std::unexpected(ok.error());
  }
  return res;
}

}  // namespace kestrune::lake
