// The access routes: the connection guard's policy and statistics, shown and
// edited from the browser page.

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/access/access.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

namespace {

// The non-empty texts of a body's list, in order.
std::vector<std::string> Texts(const nlohmann::json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A body number truncated to a whole one; 0 when missing or not a number.
std::int64_t Whole(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double d = std::trunc(it->get<double>());
  constexpr double kMost = 9.2e18;
  return std::isnan(d) ? 0 : static_cast<std::int64_t>(std::clamp(d, -kMost, kMost));
}

std::string Text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Whether the node has a guard; without one, the answer that it has none.
bool Server::guarded(Call& c) {
  if (opts_.Access) return true;
  sendJSON(c.ex, 200, nlohmann::json{{"error", "this node has no access guard"}});
  return false;
}

void Server::accessStats(Call& c) {
  if (guarded(c)) sendJSON(c.ex, 200, access::StatsJSON(opts_.Access->Stats()));
}

void Server::accessSave(Call& c) {
  if (!guarded(c)) return;
  auto body = readJSON(c.req);
  if (!body) return sendJSON(c.ex, 400, nlohmann::json{{"error", body.error().Message()}});
  // The whole policy is replaced: what the body leaves out is saved empty.
  auto saved = opts_.Access->Save(Texts(*body, "allow"), Texts(*body, "deny"), Whole(*body, "maxConnsPerIP"),
                            Whole(*body, "ratePerMinute"), Whole(*body, "banMinutes"), Text(*body, "note"));
  if (!saved) return sendJSON(c.ex, 200, nlohmann::json{{"error", saved.error().Message()}});
  accessStats(c);
}

void Server::accessUnban(Call& c) {
  if (!guarded(c)) return;
  auto body = readJSON(c.req);
  opts_.Access->Unban(body ? Text(*body, "host") : "");
  accessStats(c);
}

void Server::unknownAccess(Call& c) {
  if (guarded(c)) notFound(c, "unknown access endpoint");
}

}  // namespace kestrune::ui
