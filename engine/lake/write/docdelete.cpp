/*
 * Deletes documents by appending tombstones; no stored row is removed. The filter becomes SQL over
 * the members held here, the query returns the _id of each live match, and those ids become rows
 * of one delta under a single write time. Only after the commit are the ids evicted from the hot
 * entries, so a failed append leaves these as they were.
 */
#include "engine/lake/write/docdelete.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/write/policy_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {
using json = nlohmann::json;
}  // namespace

base::Result<std::int64_t> DocDelete(repo::Repo& r, std::string_view collection, const json& filter) {
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  if (auto ok = assertWritable(r, collection); !ok) return std::unexpected(ok.error());
  auto cm = readableMembers(r, CollectionName(collection), true);
  if (!cm) return std::unexpected(cm.error());
  if (!*cm) return 0;
  const std::vector<std::string>& held = (*cm)->Members;
  FilterCtx ctx;
  ctx.TextIndex = collectionTextIndex(r, collection);
  ctx.IDColumn = true;
  // Compiled ahead of the check for held members, so a malformed filter is reported even when
  // there is nothing to search.
  auto cond = CompileFilter(filter, &ctx);
  if (!cond) return std::unexpected(cond.error());
  // Nothing held here: read_parquet refuses an empty list, and no document
  // of this node's can match.
  if (held.empty()) return 0;
  const std::string view = ViewNameOf(CollectionName(collection));
  const std::vector<std::string> counters = policyStrings(r, collection, "counters");
  // Both forms judge a document by its current state, so an old version that matches does not
  // count and a deleted document gets no second tombstone from the plain form. Counter collections
  // go through __eff because puts move the counter fields out of doc into _cd. The brackets keep
  // an OR in the filter from escaping the other conditions.
  const std::string stmt =
      counters.empty()
          ? fmt::format("{} SELECT _id FROM __latest WHERE __rn = 1 AND NOT _deleted AND ({})",
                        latestCTEFor(r, collection, view, held), *cond)
          : counterHead(view, counters) + fmt::format("SELECT _id FROM __eff WHERE ({})", *cond);
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  auto out = runWithViewsKeyedStmts(r, view, held, *key, stmt, true);
  if (!out) return std::unexpected(out.error());
  json rows = json::array();
  // Blank output means no rows; handing it to the parser would turn a delete without matches into
  // an error.
  if (!blankOutput(*out)) {
    try {
      rows = json::parse(*out);
    } catch (const json::exception& e) {
      return base::Errorf("bad duckdb output: {}", e.what());
    }
    if (!rows.is_array()) return base::Errorf("bad duckdb output: not a list of rows");
  }
  if (rows.empty()) return 0;

  // Taken only once something matched, so a delete that finds nothing uses up no write time.
  const std::int64_t ts = takeWriteTime(r, collection);
  std::vector<DeltaRow> tombs;
  std::vector<std::string> ids;
  for (const json& row : rows) {
    std::string id;
    if (row.is_object()) {
      if (auto it = row.find("_id"); it != row.end() && it->is_string()) id = it->get<std::string>();
    }
    tombs.push_back(DeltaRow{.ID = id, .Ts = ts, .Deleted = true, .Doc = "{\"_id\":" + base::Quote(id) + "}"});
    ids.push_back(std::move(id));
  }
  auto res = appendDelta(r, collection, tombs);
  if (!res) return std::unexpected(res.error());
  hotEvict(r, collection, ids, committedSig(r, *res));
  return static_cast<std::int64_t>(tombs.size());
}

}  // namespace kestrune::lake
