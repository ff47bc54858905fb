// The object-store family: every path under "/api/store".

#include <algorithm>
#include <span>

#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

bool Server::storeRoute(Call& c) {
  const std::string& p = c.path;
  if (p.size() < 10 || !p.starts_with("/api/store")) return false;
  static constexpr std::string_view kGets[] = {"/api/store/tier", "/api/store/roots", "/api/store/graph",
                                               "/api/store/manifests"};
  static constexpr std::string_view kPosts[] = {
      "/api/store/roots",   "/api/store/roots/share", "/api/store/roots/delete", "/api/store/analyze",
      "/api/store/check",   "/api/store/query",       "/api/store/cancel",       "/api/store/rm",
      "/api/store/cluster", "/api/store/extract",     "/api/store/refresh",      "/api/store/copy"};
  auto known = [&](std::span<const std::string_view> paths) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  };
  if ((c.get && known(kGets)) || (c.post && known(kPosts))) {
    notBuilt(c);
  } else {
    notFound(c, "no such store endpoint");
  }
  return true;
}

}  // namespace kestrune::ui
