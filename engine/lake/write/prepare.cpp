/*
 * Turns a JSON list into delta rows that share one time, has prepareDelta build the manifest entry
 * for them, and returns that entry uncommitted. An element that is no object ends the call before
 * prepareDelta runs.
 */
#include "engine/lake/write/prepare.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/filter.h"

namespace kestrune::lake {

base::Result<PreparedDocs> PrepareDocs(repo::Repo& r, std::string_view collection, const nlohmann::json& docs,
                                       std::int64_t ts) {
  if (!docs.is_array()) return base::Errorf("documents must be a JSON list of objects");
  if (ts == 0) ts = takeWriteTime(r, collection);
  PreparedDocs out;
  std::vector<DeltaRow> rows;
  rows.reserve(docs.size());
  for (const nlohmann::json& doc : docs) {
    if (!doc.is_object()) return base::Errorf("documents must be a JSON list of objects");
    std::string id;
    // A missing or null _id gets a random one; other values become text, so 5 is stored as "5".
    if (auto it = doc.find("_id"); it != doc.end() && !it->is_null()) {
      id = jsString(*it);
    } else {
      auto fresh = randHex(12);
      if (!fresh) return std::unexpected(fresh.error());
      id = std::move(*fresh);
    }
    // The input is const, so the id goes into a copy, which keeps the row's id and the stored _id
    // equal.
    nlohmann::json copy = doc;
    copy["_id"] = id;
    auto text = base::GoJSON(copy);
    if (!text) return std::unexpected(text.error());
    rows.push_back(DeltaRow{.ID = id, .Ts = ts, .Doc = std::move(*text)});
    out.IDs.push_back(std::move(id));
  }
  auto entry = prepareDelta(r, collection, rows);
  if (!entry) return std::unexpected(entry.error());
  out.Entry = std::move(*entry);
  return out;
}

}  // namespace kestrune::lake
