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

void Server::handleAccess(Call& c) {
  auto error = [&](int status, const std::string& msg) { sendJSON(c.ex, status, nlohmann::json{{"error", msg}}); };
  if (!Access) return error(200, "this node has no access guard");
  auto stats = [&] { sendJSON(c.ex, 200, access::StatsJSON(Access->Stats())); };
  if (c.get && c.path == "/api/access") return stats();
  if (c.post && c.path == "/api/access") {
    auto body = readJSON(c.req);
    if (!body) return error(400, body.error().Message());
    // The whole policy is replaced: what the body leaves out is saved empty.
    auto saved = Access->Save(Texts(*body, "allow"), Texts(*body, "deny"), Whole(*body, "maxConnsPerIP"),
                              Whole(*body, "ratePerMinute"), Whole(*body, "banMinutes"), Text(*body, "note"));
    if (!saved) return error(200, saved.error().Message());
    return stats();
  }
  if (c.post && c.path == "/api/access/unban") {
    auto body = readJSON(c.req);
    Access->Unban(body ? Text(*body, "host") : "");
    return stats();
  }
  notFound(c, "unknown access endpoint");
}

}  // namespace kestrune::ui
