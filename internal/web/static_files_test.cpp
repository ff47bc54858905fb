/*
 * Checks the file server twice: against a small table of made-up files, where status, body and
 * headers are known exactly, and against the files really built into the program, which are
 * compared with the folder on disk. Get builds the requests for both, and HeaderOf reads the
 * answers.
 */
#include "internal/web/static_files_internal.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/os_file.h"

namespace zelt::web {
namespace {

using base::http::Request;
using base::http::Response;
using namespace std::literals;

// The same moment as kDate, so Last-Modified can be compared as text.
constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

const EmbeddedFile kFiles[] = {
    {"index.html", "<!DOCTYPE html><title>dash</title>", kMtime},
    {"samples/index.html", "<html>practice</html>", kMtime},
    {"samples/bank.js", "const bank = [];", kMtime},
    {"data.bin", "\x01\x02\x03\x04"sv, kMtime},
    {"notes", "0123456789", kMtime},
};

// Splits the path at the first '?', as Serve expects: "/samples?x=1" becomes path "/samples" and
// query "x=1". Without a '?', q is npos and substr keeps the whole path.
Request Get(std::string path, base::http::Headers headers = {}) {
  Request r;
  r.method = "GET";
  auto q = path.find('?');
  r.path = path.substr(0, q);
  if (q != std::string::npos) r.query = path.substr(q + 1);
  r.target = path;
  r.headers = std::move(headers);
  return r;
}

std::string HeaderOf(const Response& r, std::string_view name) {
  return base::http::FindHeader(r.headers, name).value_or("<none>");
}

TEST(StaticFiles, PathsTable) {
  StaticFiles files(kFiles);
  struct Case {
    std::string path;
    int status;
    std::string body;      // checked when status is 200 or 404
    std::string type;      // Content-Type, or Location for a redirect
  } cases[] = {
      {"/", 200, "<!DOCTYPE html><title>dash</title>", "text/html; charset=utf-8"},
      {"/samples/", 200, "<html>practice</html>", "text/html; charset=utf-8"},
      {"/samples/bank.js", 200, "const bank = [];", "text/javascript; charset=utf-8"},
      {"/samples/../samples//bank.js", 200, "const bank = [];", "text/javascript; charset=utf-8"},
      {"/notes", 200, "0123456789", "text/plain; charset=utf-8"},  // no extension: sniffed
      {"/data.bin", 200, "\x01\x02\x03\x04"s, "application/octet-stream"},
      {"/samples", 301, "", "samples/"},
      {"/samples?x=1", 301, "", "samples/?x=1"},
      {"/index.html", 301, "", "./"},
      {"/samples/index.html", 301, "", "./"},
      {"/samples/bank.js/", 301, "", "../bank.js"},
      {"/missing.html", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/samples/missing/", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/../../etc/passwd", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = files.Serve(Get(c.path));
    EXPECT_EQ(r.status, c.status);
    // A redirect row holds its Location in type, and its body is not compared.
    if (c.status == 301) {
      EXPECT_EQ(HeaderOf(r, "Location"), c.type);
      continue;
    }
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), c.type);
    if (c.status == 200) {
      EXPECT_EQ(HeaderOf(r, "Last-Modified"), kDate);
    }
  }
}

// The build step carries every file of static/ byte for byte.
TEST(EmbeddedFiles, HoldEveryFileOfTheStaticFolder) {
  namespace fs = std::filesystem;
  // Counted so that the size check after the loop also catches an embedded file that is no longer
  // on disk; the loop alone finds only missing ones.
  std::size_t on_disk = 0;
  // The path is relative, so the test has to run in the folder that holds static.
  for (const auto& entry : fs::recursive_directory_iterator("static")) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    // generic_string writes '/' on every system, as the embedded paths do.
    std::string rel = fs::relative(entry.path(), "static").generic_string();
    auto embedded = std::find_if(EmbeddedFiles().begin(), EmbeddedFiles().end(),
                                 [&](const EmbeddedFile& f) { return f.path == rel; });
    // Must stop the test, as the lines below dereference embedded.
    ASSERT_NE(embedded, EmbeddedFiles().end()) << rel;
    EXPECT_TRUE(embedded->data == base::ReadFile(base::Utf8Path(entry.path())).value_or("<unreadable>")) << rel;
    EXPECT_GT(embedded->mtime, 0) << rel;
  }
  EXPECT_EQ(EmbeddedFiles().size(), on_disk);
  StaticFiles files(EmbeddedFiles());
  EXPECT_EQ(files.Serve(Get("/")).status, 200);
  EXPECT_EQ(files.Serve(Get("/samples/")).status, 200);
}

}  // namespace
}  // namespace zelt::web
