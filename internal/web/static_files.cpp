/*
 * Serves a fixed set of embedded files by path. The constructor indexes the files and derives
 * their folders, and Serve looks a cleaned path up in both to choose between a redirect, a 404 and
 * the content. The index points into the caller's array, which must outlive the object.
 */
#include "internal/web/static_files_internal.h"

#include <vector>

#include "base/file.h"
#include "base/http/serve_content.h"

namespace zelt::web {
namespace {

using base::http::Request;
using base::http::Response;
using base::http::TextError;

// A redirect relative to the request's own path, keeping its query.
Response Redirect(const Request& req, std::string location) {
  if (!req.query.empty()) location += "?" + req.query;
  return Response{301, {{"Location", std::move(location)}}, ""};
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

StaticFiles::StaticFiles(std::span<const EmbeddedFile> files) {
  folders_.insert("");
  for (const auto& f : files) {
    files_.emplace(std::string(f.path), &f);
    std::string_view p = f.path;
    // Adds each parent in turn: "a/b/c.js" gives "a/b", then "a".
    for (auto slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/')) {
      p = p.substr(0, slash);
      folders_.emplace(p);
    }
  }
}

Response StaticFiles::Serve(const Request& req) const {
  std::string_view raw = req.path;
  if (raw.ends_with("/index.html")) return Redirect(req, "./");
  std::string clean = base::CleanPath("/" + std::string(raw));
  std::string key = clean.substr(1);
  if (folders_.contains(key)) {
    // Without the final slash a browser would resolve the page's relative links against the parent
    // folder.
    if (!raw.ends_with('/')) return Redirect(req, std::string(BaseName(clean)) + "/");
    key = key.empty() ? "index.html" : key + "/index.html";
  } else if (raw.ends_with('/') && files_.contains(key)) {
    // From "/samples/bank.js/", "../bank.js" leads to "/samples/bank.js".
    return Redirect(req, "../" + std::string(BaseName(clean)));
  }
  auto it = files_.find(key);
  // A folder without an index.html ends here too.
  if (it == files_.end()) return TextError(404, "404 page not found");
  const EmbeddedFile& f = *it->second;
  return base::http::ServeContent(req, f.path, f.data, std::chrono::system_clock::from_time_t(f.mtime));
}

}  // namespace zelt::web
