// GET /api/sqlserve: whether the node's PostgreSQL-wire and Flight SQL
// endpoints answer on this machine.

#include <nlohmann/json.hpp>

#include "base/net/net.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"
#include "engine/ui/tables_internal.h"

namespace kestrune::ui {

namespace {
constexpr int kPgPort = 5433;
constexpr int kFlightPort = 47820;
constexpr auto kProbe = std::chrono::milliseconds(300);
}  // namespace

bool loopbackOpen(int port, std::chrono::milliseconds timeout) {
  auto conn = base::net::DialTCP("127.0.0.1", port, timeout);
  return conn.has_value();
}

void Server::serveSqlServe(Call& c) {
  const bool pg = loopbackOpen(kPgPort, kProbe);
  const bool flight = loopbackOpen(kFlightPort, kProbe);
  sendJSON(c.ex, 200, nlohmann::json{{"pg", pg}, {"pgPort", kPgPort}, {"flight", flight}, {"flightPort", kFlightPort}});
}

}  // namespace kestrune::ui
