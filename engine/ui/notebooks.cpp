// Notebooks, kept in "_lirso_notebooks" so that they replicate with the
// library.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/tables/follow.h"
#include "engine/lake/tables/members.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/reads_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

namespace {

using nlohmann::json;

// Lists, loads, saves and deletes notebooks, each stored as one JSON document in a single
// collection of the library. When a read fails because members of that collection are not here
// yet, the handler fetches them and tries once more. Storage failures come back with status 200
// and an "error" key, so a client has to look at the body rather than the status.
constexpr std::string_view kNotebooks = "_lirso_notebooks";

// The list and the single view both take the name from here, so a document whose name is missing
// or not a string shows as "untitled" in both.
std::string nameOf(const json& d) {
  auto it = d.find("name");
  return it != d.end() && it->is_string() ? it->get<std::string>() : "untitled";
}

// The sort key of the list. A missing or non-numeric "_ts" counts as 0, which puts that notebook
// after those with a positive time.
double tsOf(const json& d) {
  auto it = d.find("_ts");
  return it != d.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

void Server::serveNotebooks(Call& c) {
  repo::Repo& lib = library();
  auto found = lake::DocFind(lib, kNotebooks, json(nullptr), 0);
  if (!found && needsEveryMember(found.error())) {
    // A node that lists notebooks keeps their collection here from now on.
    (void)lake::SetFollow(lib, kNotebooks, true);
    lake::FetchMissingMembers(lib, kNotebooks);
    found = lake::DocFind(lib, kNotebooks, json(nullptr), 0);
  }
  // The empty array beside the error lets a client walk "notebooks" without testing for it first.
  if (!found) return sendJSON(c.ex, 200, json{{"error", found.error().Text()}, {"notebooks", json::array()}});
  std::vector<std::pair<double, json>> rows;
  for (const std::string& text : *found) {
    // With exceptions turned off, text that does not parse gives a discarded value, which is no
    // object, so one damaged document is skipped and the rest are still listed.
    const json d = json::parse(text, nullptr, false);
    if (!d.is_object()) continue;
    auto cells = d.find("cells");
    json row = {{"id", d.value("_id", json())},
                {"name", nameOf(d)},
                {"cells", cells != d.end() && cells->is_array() ? cells->size() : 0}};
    if (d.contains("_ts")) row["ts"] = d["_ts"];
    rows.emplace_back(tsOf(d), std::move(row));
  }
  // Newest first; being stable, the sort leaves notebooks with equal times in the order DocFind
  // gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json list = json::array();
  for (auto& [ts, row] : rows) list.push_back(std::move(row));
  sendJSON(c.ex, 200, json{{"notebooks", list}});
}

void Server::serveNotebook(Call& c) {
  repo::Repo& lib = library();
  const json filter = {{"_id", c.param("id")}};
  auto found = lake::DocFind(lib, kNotebooks, filter, 1);
  if (!found && needsEveryMember(found.error())) {
    // Opening one notebook fetches what is missing but, unlike the list, does not set the
    // collection to be followed.
    lake::FetchMissingMembers(lib, kNotebooks);
    found = lake::DocFind(lib, kNotebooks, filter, 1);
  }
  if (!found) return sendJSON(c.ex, 200, json{{"error", found.error().Text()}});
  if (found->empty()) return sendJSON(c.ex, 200, json{{"error", "not found"}});
  const json d = json::parse(found->front(), nullptr, false);
  if (!d.is_object()) return sendJSON(c.ex, 200, json{{"error", "not found"}});
  auto cells = d.find("cells");
  sendJSON(c.ex, 200,
           json{{"notebook",
                 {{"id", d.value("_id", json())},
                  {"name", nameOf(d)},
                  {"cells", cells != d.end() && cells->is_array() ? *cells : json::array()},
                  {"runtime", d.value("runtime", json())}}}});
}

void Server::saveNotebook(Call& c) {
  const json b = bodyObject(c);
  std::string id = stringKey(b, "id");
  // A body without an id is a new notebook and gets a fresh one; a body with an id is stored under
  // that id.
  if (id.empty()) {
    auto fresh = uuid4();
    if (!fresh) return sendJSON(c.ex, 200, json{{"error", fresh.error().Text()}});
    id = std::move(*fresh);
  }
  const std::string name = stringKey(b, "name");
  auto cells = b.find("cells");
  // The document is built afresh from known keys, so anything else in the body is dropped, and
  // cells that are no array are stored as [].
  json doc = {{"_id", id},
              {"name", name.empty() ? "untitled" : name},
              {"cells", cells != b.end() && cells->is_array() ? *cells : json::array()}};
  // Left out when empty; serveNotebook then answers null for it.
  if (std::string runtime = stringKey(b, "runtime"); !runtime.empty()) doc["runtime"] = runtime;
  auto put = lake::DocPut(library(), kNotebooks, json::array({doc}));
  if (!put) return sendJSON(c.ex, 200, json{{"error", put.error().Text()}});
  // The id goes back so that a client that sent none can save again under the same one.
  sendJSON(c.ex, 200, json{{"ok", true}, {"id", id}});
}

void Server::deleteNotebook(Call& c) {
  const std::string id = stringKey(bodyObject(c), "id");
  if (id.empty()) return sendJSON(c.ex, 400, json{{"error", "id required"}});
  auto n = lake::DocDelete(library(), kNotebooks, json{{"_id", id}});
  if (!n) return sendJSON(c.ex, 200, json{{"error", n.error().Text()}});
  sendJSON(c.ex, 200, json{{"ok", true}, {"deleted", *n}});
}

}  // namespace kestrune::ui
