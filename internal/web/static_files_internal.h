#pragma once
// Serving files as a static file server does: the type from the name's
// extension, Last-Modified with conditional requests, and byte ranges; and the
// dashboard's own files, built into the program from internal/web/static.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/timefmt.h"

namespace zelt::web {

// One file of the embedded folder.
struct EmbeddedFile {
  std::string_view path;  // below the folder, '/'-separated, no leading '/'
  std::string_view data;
  std::int64_t mtime = 0;  // seconds since the Unix epoch
};

// Every file under internal/web/static as it was when the program was built.
std::span<const EmbeddedFile> EmbeddedFiles();

// The content type that a file name's extension gives (case does not matter);
// empty for an extension that is not known.
std::string TypeByExtension(std::string_view name);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), whole seconds.
std::string FormatHTTPDate(base::Time t);
// Also reads the two older forms HTTP allows; nullopt for anything else.
std::optional<base::Time> ParseHTTPDate(std::string_view s);

// The answer to req with data as the content of the file called name: the
// type from the extension (else sniffed from the data), Last-Modified when
// modified is set (a zero Time leaves it out), If-Modified-Since,
// If-Unmodified-Since, If-Range and single or multiple byte ranges.
base::http::Response ServeContent(const base::http::Request& req, std::string_view name, std::string_view data,
                                  base::Time modified);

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

// The plain-text error answer every route gives: the message, a line end.
base::http::Response TextError(int status, std::string_view message);

}  // namespace zelt::web
