// The Python family: the browser runtime's files and the /api/python routes.

#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

bool Server::pythonRoute(Call& c) {
  const std::string& p = c.path;
  if (c.get && (p.starts_with("/pyodide/") || p == "/api/python/views" || p == "/api/python/prelude" ||
                p == "/api/python/status")) {
    notBuilt(c);
    return true;
  }
  if (c.post && p == "/api/python/install") {
    notBuilt(c);
    return true;
  }
  return false;
}

}  // namespace kestrune::ui
