#pragma once
// The dashboard's own files, built into the program from internal/web/static
// and served by base::http::ServeContent's rules.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/http/server.h"

namespace zelt::web {

// One file of the embedded folder.
struct EmbeddedFile {
  std::string_view path;  // below the folder, '/'-separated, no leading '/'
  std::string_view data;
  std::int64_t mtime = 0;  // seconds since the Unix epoch
};

// Every file under internal/web/static as it was when the program was built.
std::span<const EmbeddedFile> EmbeddedFiles();

// A file server over a set of embedded files. A folder is served by its
// index.html; "/x/index.html" and a folder without its slash are redirected
// as a browser expects.
class StaticFiles {
 public:
  explicit StaticFiles(std::span<const EmbeddedFile> files);

  base::http::Response Serve(const base::http::Request& req) const;

 private:
  std::map<std::string, const EmbeddedFile*, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;  // every folder that holds a file; "" is the top
};

}  // namespace zelt::web
