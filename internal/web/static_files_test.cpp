#include "internal/web/static_files_internal.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"

namespace zelt::web {
namespace {

using base::http::Request;
using base::http::Response;
using namespace std::literals;

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

const EmbeddedFile kFiles[] = {
    {"index.html", "<!DOCTYPE html><title>dash</title>", kMtime},
    {"samples/index.html", "<html>practice</html>", kMtime},
    {"samples/bank.js", "const bank = [];", kMtime},
    {"data.bin", "\x01\x02\x03\x04"sv, kMtime},
    {"notes", "0123456789", kMtime},
};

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

TEST(ServeContent, ConditionalAndRangeTable) {
  const std::string data = "0123456789";
  struct Case {
    const char* name;
    std::string method;
    base::http::Headers headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"modified since an older date", "GET", {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200, data,
       "<none>"},
      {"not modified since its own date", "GET", {{"If-Modified-Since", std::string(kDate)}}, 304, "", "<none>"},
      {"not modified since a later date", "GET", {{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, 304, "",
       "<none>"},
      {"a date that does not parse is ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, data, "<none>"},
      {"changed after If-Unmodified-Since", "GET", {{"If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 412,
       "", "<none>"},
      {"a first range", "GET", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/10"},
      {"an open range", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"a suffix range", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"a range past the end is cut", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"a suffix longer than the file", "GET", {{"Range", "bytes=-50"}}, 206, data, "bytes 0-9/10"},
      {"a range beyond the file", "GET", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n",
       "bytes */10"},
      {"a malformed range", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "<none>"},
      {"another unit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", "<none>"},
      {"an empty range list", "GET", {{"Range", "bytes="}}, 200, data, "<none>"},
      {"ranges asking for more than the file", "GET", {{"Range", "bytes=0-9,0-9"}}, 200, data, "<none>"},
      {"If-Range with its own date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", std::string(kDate)}}, 206, "01",
       "bytes 0-1/10"},
      {"If-Range with another date", "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200, data, "<none>"},
      {"a POST gets the whole file", "POST", {{"Range", "bytes=0-1"}}, 200, data, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Get("/f.txt", c.headers);
    req.method = c.method;
    Response r = ServeContent(req, "f.txt", data, std::chrono::system_clock::from_time_t(kMtime));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(HeaderOf(r, "Content-Range"), c.content_range);
    if (c.status == 304) {
      EXPECT_EQ(HeaderOf(r, "Content-Type"), "<none>");
    }
  }
}

TEST(ServeContent, SeveralRangesComeAsMultipartByteranges) {
  Request req = Get("/f.txt", {{"Range", "bytes=0-1, 5-6"}});
  Response r = ServeContent(req, "f.txt", "0123456789", std::chrono::system_clock::from_time_t(kMtime));
  ASSERT_EQ(r.status, 206);
  std::string type = HeaderOf(r, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string b = type.substr(std::string_view("multipart/byteranges; boundary=").size());
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                        "\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 5-6/10\r\n\r\n56" +
                        "\r\n--" + b + "--\r\n");
}

TEST(ServeContent, WithoutATimeThereIsNoLastModified) {
  Request req = Get("/x.png", {{"If-Modified-Since", std::string(kDate)}});
  Response r = ServeContent(req, "x.png", "png", base::Time{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(HeaderOf(r, "Last-Modified"), "<none>");
  EXPECT_EQ(HeaderOf(r, "Content-Type"), "image/png");
}

TEST(HTTPDate, FormatsAndReadsEveryForm) {
  auto t = std::chrono::system_clock::from_time_t(kMtime);
  EXPECT_EQ(FormatHTTPDate(t + std::chrono::milliseconds(900)), kDate);
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(s), t) << s;
  }
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate(""), std::nullopt);
}

TEST(TypeByExtension, Table) {
  EXPECT_EQ(TypeByExtension("a/b/page.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension("x.JPEG"), "image/jpeg");
  EXPECT_EQ(TypeByExtension("archive.tar.gz"), "");
  EXPECT_EQ(TypeByExtension("dir.d/README"), "");
}

// The build step carries every file of static/ byte for byte.
TEST(EmbeddedFiles, HoldEveryFileOfTheStaticFolder) {
  namespace fs = std::filesystem;
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator("static")) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    std::string rel = fs::relative(entry.path(), "static").generic_string();
    auto embedded = std::find_if(EmbeddedFiles().begin(), EmbeddedFiles().end(),
                                 [&](const EmbeddedFile& f) { return f.path == rel; });
    ASSERT_NE(embedded, EmbeddedFiles().end()) << rel;
    EXPECT_TRUE(embedded->data == base::ReadFile(entry.path()).value_or("<unreadable>")) << rel;
    EXPECT_GT(embedded->mtime, 0) << rel;
  }
  EXPECT_EQ(EmbeddedFiles().size(), on_disk);
  StaticFiles files(EmbeddedFiles());
  EXPECT_EQ(files.Serve(Get("/")).status, 200);
  EXPECT_EQ(files.Serve(Get("/samples/")).status, 200);
}

}  // namespace
}  // namespace zelt::web
