// Saved filters, kept in "_lirso_filters" so that they replicate with the
// library, and the fixed answers of the migration routes.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"
#include "engine/lake/write/docput.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/reads_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

namespace {

using nlohmann::json;

// The same name stands in kReserved in helpers.cpp. Change both together, or isReserved no longer
// covers this collection.
constexpr std::string_view kFilters = "_lirso_filters";

constexpr std::string_view kMigrateElsewhere =
    "BSON import does not run here: it runs on the engine's other surface, the \"lirso-ui\" artifact, "
    "reached through the `lirso mcp` command";

// On false the 400 has already been sent, so the caller must return without answering again.
bool required(Call& c, const std::string& collection, const std::string& name) {
  if (!collection.empty() && !name.empty()) return true;
  sendJSON(c.ex, 400, json{{"error", "collection and name required"}});
  return false;
}

}  // namespace

// A failed read still answers 200 with an empty "filters" array beside the error, so a page can
// always walk the list.
void Server::serveFilters(Call& c) {
  const std::string& only = c.param("collection");
  // Without a collection the query is null and filters of every collection are listed.
  auto found = lake::DocFind(library(), kFilters, only.empty() ? json(nullptr) : json{{"collection", only}}, 0);
  if (!found) return sendJSON(c.ex, 200, json{{"error", found.error().Text()}, {"filters", json::array()}});
  std::vector<json> rows;
  for (const std::string& text : *found) {
    // With exceptions off, unreadable text yields a discarded value, which is not an object and is
    // skipped below.
    const json d = json::parse(text, nullptr, false);
    if (!d.is_object()) continue;
    // jsAny makes the name a string whatever was stored. The sort depends on it, since get_ref
    // throws on another type.
    rows.push_back({{"name", jsAny(d.value("name", json()))},
                    {"filter", jsFilter(d.value("filter", json()))},
                    {"collection", d.value("collection", json())}});
  }
  // Names can repeat across collections; a stable sort keeps such rows in the order they were
  // found.
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  sendJSON(c.ex, 200, json{{"filters", rows}});
}

void Server::saveFilter(Call& c) {
  const json b = bodyObject(c);
  const std::string coll = stringKey(b, "collection"), name = stringKey(b, "name");
  if (!required(c, coll, name)) return;
  // The _id is built from the pair, as in "c:mid", so saving the same collection and name again
  // replaces the earlier filter.
  const json doc = {{"_id", coll + ":" + name},
                    {"collection", coll},
                    {"name", name},
                    {"filter", jsFilter(b.value("filter", json()))}};
  auto put = lake::DocPut(library(), kFilters, json::array({doc}));
  if (!put) return sendJSON(c.ex, 200, json{{"error", put.error().Text()}});
  sendJSON(c.ex, 200, json{{"ok", true}});
}

void Server::deleteFilter(Call& c) {
  const json b = bodyObject(c);
  const std::string coll = stringKey(b, "collection"), name = stringKey(b, "name");
  if (!required(c, coll, name)) return;
  // The _id must be built exactly as in saveFilter. Deleting a filter that does not exist is no
  // error and reports 0.
  auto n = lake::DocDelete(library(), kFilters, json{{"_id", coll + ":" + name}});
  if (!n) return sendJSON(c.ex, 200, json{{"error", n.error().Text()}});
  sendJSON(c.ex, 200, json{{"ok", true}, {"deleted", *n}});
}

// Any path other than these two, starting a job included, gets the pointer to the other surface.
void Server::serveMigrate(Call& c) {
  if (c.path == "/api/migrate/list") return sendJSON(c.ex, 200, json{{"jobs", json::array()}});
  if (c.path == "/api/migrate/status") return sendJSON(c.ex, 200, json{{"error", "no such job"}});
  sendJSON(c.ex, 200, json{{"error", kMigrateElsewhere}});
}

}  // namespace kestrune::ui
