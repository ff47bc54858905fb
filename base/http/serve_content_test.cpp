/*
 * Checks the file-serving rules in two ways: by calling ServeContent directly on data in memory,
 * and by fetching files over HTTP from a real server whose handler is ServeFile. The FileServer
 * fixture gives each test a folder and a running server; its Write pins the modification time to
 * kModified, so that dates in requests and replies can be compared with constants. The main table
 * sends each case through both paths and expects the same answer. Other tests cover multipart
 * bodies, large files, HEAD, sniffed types, errors, reading during sending, and the date and
 * extension helpers.
 */
#include "base/http/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/http/client.h"
#include "base/os_file.h"
#include "tests/support/raw_conn.h"
#include "tests/support/temp_dir.h"

namespace base::http {
namespace {

using namespace std::literals;

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Must name the same instant as kMtime, since tests compare Last-Modified with this text.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// One day before kDate, so a file dated kModified counts as changed since then.
constexpr std::string_view kOlder = "Sat, 05 Nov 1994 08:49:37 GMT";
const Time kModified = std::chrono::system_clock::from_time_t(kMtime);

Request Get(std::string path, Headers headers = {}) {
  Request r;
  r.method = "GET";
  // The path is copied here and moved on the next line; the other way round, path would be left
  // with a moved-from string.
  r.path = path;
  r.target = std::move(path);
  r.headers = std::move(headers);
  return r;
}

std::string HeaderOf(const Headers& h, std::string_view name) { return FindHeader(h, name).value_or("<none>"); }

// The same seed gives the same bytes on every run, so a failure can be repeated; tests that need
// different contents use different seeds.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The parts of a multipart/byteranges body, each as its Content-Range and its bytes.
std::vector<std::pair<std::string, std::string>> Parts(const std::string& type, const std::string& body) {
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  if (!type.starts_with(kPrefix)) return {};
  const std::string delim = "--" + type.substr(kPrefix.size());
  std::vector<std::pair<std::string, std::string>> parts;
  // On each round at stands on the "--" of a delimiter. A type that is not multipart, or a body
  // cut off early, yields fewer parts, which the callers' comparisons then catch.
  for (auto at = body.find(delim); at != std::string::npos;) {
    auto head_end = body.find("\r\n\r\n", at);
    // The search includes the line break ahead of the delimiter, so those two bytes are not
    // counted as part of the content.
    auto next = body.find("\r\n" + delim, at + delim.size());
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string head = body.substr(at, head_end - at);
    auto cr = head.find("Content-Range: ");
    // 15 is the length of "Content-Range: ". The value runs to the end of the part's head, so this
    // header has to be the last one there, as the server writes it.
    parts.emplace_back(cr == std::string::npos ? "" : head.substr(cr + 15),
                       body.substr(head_end + 4, next - head_end - 4));
    // "--" right after the delimiter marks the closing one and ends the loop; otherwise the next
    // round starts past the line break, on the delimiter itself.
    at = body.compare(next + 2 + delim.size(), 2, "--") == 0 ? std::string::npos : next + 2;
  }
  return parts;
}

// Files in a folder of their own, served by ServeFile on 127.0.0.1 as "/<name>".
class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(Options{}, [this](Exchange& ex) {
      // The request path without its leading slash serves as both the content's name and the
      // file's name in the folder. The extra header shows which replies ServeFile adds its headers
      // to.
      ServeFile(ex, ex.Req().path.substr(1), dir_.Join(ex.Req().path.substr(1)), {{"Cache-Control", "no-cache"}});
    });
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  std::string Write(const std::string& name, std::string_view data) {
    std::string path = dir_.Join(name);
    EXPECT_TRUE(WriteFile(path, data));
    // The time is set after the writing, which would otherwise move it to the present.
    EXPECT_EQ(SetModTime(path, kModified), 0);
    return path;
  }

  ClientResponse Fetch(const std::string& name, Headers headers = {}, std::string method = "GET") {
    ClientRequest req;
    req.method = std::move(method);
    req.url = fmt::format("http://{}/{}", server_->Addr(), name);
    req.headers = std::move(headers);
    req.timeout = 60s;
    auto r = Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed request has been reported by the line above; the empty response lets the test go on
    // instead of reading a missing value.
    return r.value_or(ClientResponse{});
  }

  // Declared before server_ and so destroyed after it: the handler reads from this folder for as
  // long as the server exists.
  zelt::testkit::TempDir dir_{"serve-content"};
  std::unique_ptr<Server> server_;
};

// Both forms answer every case the same way: the rules are one.
TEST_F(FileServer, ConditionalAndRangeTableInMemoryAndOnDisk) {
  const std::string data = "0123456789";
  Write("f.txt", data);
  // The tag is taken from the disk reply and handed to ServeContent below, so a single table can
  // quote it for both forms.
  const std::string tag = Fetch("f.txt").Header("ETag").value_or("");
  ASSERT_TRUE(tag.starts_with('"') && tag.ends_with('"')) << tag;
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"plain", "GET", {}, 200, data, "<none>"},
      {"modified since an older date", "GET", {{"If-Modified-Since", std::string(kOlder)}}, 200, data, "<none>"},
      {"not modified since its own date", "GET", {{"If-Modified-Since", std::string(kDate)}}, 304, "", "<none>"},
      {"not modified since a later date", "GET", {{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, 304, "",
       "<none>"},
      {"a date that does not parse is ignored", "GET", {{"If-Modified-Since", "yesterday"}}, 200, data, "<none>"},
      {"changed after If-Unmodified-Since", "GET", {{"If-Unmodified-Since", std::string(kOlder)}}, 412, "",
       "<none>"},
      {"unchanged since If-Unmodified-Since", "GET", {{"If-Unmodified-Since", std::string(kDate)}}, 200, data,
       "<none>"},
      {"If-None-Match with the tag", "GET", {{"If-None-Match", tag}}, 304, "", "<none>"},
      {"If-None-Match with the tag in weak form", "GET", {{"If-None-Match", "W/" + tag}}, 304, "", "<none>"},
      {"If-None-Match with the tag in a list", "GET", {{"If-None-Match", "\"other\", " + tag}}, 304, "", "<none>"},
      {"If-None-Match with any tag", "GET", {{"If-None-Match", "*"}}, 304, "", "<none>"},
      {"If-None-Match with another tag outranks the date", "GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", std::string(kDate)}}, 200, data, "<none>"},
      {"If-None-Match with the tag on a POST", "POST", {{"If-None-Match", tag}}, 412, "", "<none>"},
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
      {"If-Range with another date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", std::string(kOlder)}}, 200, data,
       "<none>"},
      {"If-Range with the tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", tag}}, 206, "01", "bytes 0-1/10"},
      {"If-Range with the tag in weak form", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/" + tag}}, 200, data,
       "<none>"},
      {"If-Range with another tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, 200, data, "<none>"},
      {"a POST gets the whole file", "POST", {{"Range", "bytes=0-1"}}, 200, data, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Get("/f.txt", c.headers);
    req.method = c.method;
    Response mem = ServeContent(req, "f.txt", data, kModified, tag);
    ClientResponse disk = Fetch("f.txt", c.headers, c.method);
    for (const auto& [form, status, body, headers] :
         {std::tuple{"memory", mem.status, mem.body, mem.headers}, {"disk", disk.status, disk.body, disk.headers}}) {
      // Tells a failure in the memory form from one in the disk form, as both run through the same
      // checks.
      SCOPED_TRACE(form);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(body, c.body);
      EXPECT_EQ(HeaderOf(headers, "Content-Range"), c.content_range);
      // The tag goes with replies about the current version, 304 included; the 412 and 416 rows
      // are not checked for it.
      if (c.status == 200 || c.status == 206 || c.status == 304) {
        EXPECT_EQ(HeaderOf(headers, "ETag"), tag);
      }
      if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(HeaderOf(headers, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(HeaderOf(headers, "Last-Modified"), kDate);
      }
      // A 304 is built on its own, not from the head of a 200, so it has no type to report.
      if (c.status == 304) {
        EXPECT_EQ(HeaderOf(headers, "Content-Type"), "<none>");
      }
    }
    // Checked for each row, so the handler's headers must also come with a 304, a 412 and a 416,
    // not just with content.
    EXPECT_EQ(HeaderOf(disk.headers, "Cache-Control"), "no-cache");
  }
}

TEST_F(FileServer, SeveralRangesComeAsMultipartByteranges) {
  const std::string data = "0123456789";
  Write("f.txt", data);
  // The blank after the comma is deliberate input: list items are trimmed before parsing. The two
  // ranges ask for 4 of 10 bytes, so they are not folded into a whole reply.
  Request req = Get("/f.txt", {{"Range", "bytes=0-1, 5-6"}});
  Response mem = ServeContent(req, "f.txt", data, kModified);
  ASSERT_EQ(mem.status, 206);
  std::string type = HeaderOf(mem.headers, "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is random for each reply, so the expected body has to be built from the one in
  // the header.
  std::string b = type.substr(std::string_view("multipart/byteranges; boundary=").size());
  EXPECT_EQ(mem.body, "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
                          "\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 5-6/10\r\n\r\n56" +
                          "\r\n--" + b + "--\r\n");

  ClientResponse disk = Fetch("f.txt", {{"Range", "bytes=0-1, 5-6"}});
  ASSERT_EQ(disk.status, 206);
  std::string disk_type = disk.Header("Content-Type").value_or("");
  // The disk reply has a boundary of its own, which is why its parts are compared instead of the
  // raw body.
  EXPECT_EQ(Parts(disk_type, disk.body),
            (std::vector<std::pair<std::string, std::string>>{{"bytes 0-1/10", "01"}, {"bytes 5-6/10", "56"}}));
  // The announced length must cover the delimiters and part heads as well as the 4 content bytes.
  EXPECT_EQ(disk.Header("Content-Length"), std::to_string(disk.body.size()));
}

// The dashboard gives no tag: If-None-Match then plays no part.
TEST(ServeContent, WithoutATagIfNoneMatchIsIgnored) {
  // "*" would match any tag, so a 200 shows that the header was not looked at.
  Response r = ServeContent(Get("/f.txt", {{"If-None-Match", "*"}}), "f.txt", "x", kModified);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(HeaderOf(r.headers, "ETag"), "<none>");
  // With If-None-Match out of play the date decides, and the 304 names the date because it has no
  // tag to give.
  r = ServeContent(Get("/f.txt", {{"If-None-Match", "*"}, {"If-Modified-Since", std::string(kDate)}}), "f.txt", "x",
                   kModified);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(HeaderOf(r.headers, "Last-Modified"), kDate);
}

TEST(ServeContent, WithoutATimeThereIsNoLastModified) {
  // A zero time means the date is unknown, so If-Modified-Since has nothing to be compared with
  // and the content is sent.
  Response r = ServeContent(Get("/x.png", {{"If-Modified-Since", std::string(kDate)}}), "x.png", "png", Time{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(HeaderOf(r.headers, "Last-Modified"), "<none>");
  EXPECT_EQ(HeaderOf(r.headers, "Content-Type"), "image/png");
}

TEST_F(FileServer, ALargeFileWholeAndInRangesIsByteExact) {
  const std::string data = RandomBytes(3 << 20, 1);
  Write("big.bin", data);
  ClientResponse whole = Fetch("big.bin");
  EXPECT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of random bytes on a
  // mismatch.
  EXPECT_TRUE(whole.body == data) << "the body differs from the file";
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(whole.Header("Content-Type"), "application/octet-stream");

  // Ranges across the pieces the file is read in.
  ClientResponse one = Fetch("big.bin", {{"Range", "bytes=65000-200000"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("Content-Range"), fmt::format("bytes 65000-200000/{}", data.size()));
  EXPECT_TRUE(one.body == data.substr(65000, 135001));

  ClientResponse suffix = Fetch("big.bin", {{"Range", "bytes=-100000"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.Header("Content-Range"), fmt::format("bytes {}-{}/{}", data.size() - 100000, data.size() - 1,
                                                        data.size()));
  EXPECT_TRUE(suffix.body == data.substr(data.size() - 100000));

  // Parts of 70000 and 200000 bytes, each longer than one piece, so the copying must stop and
  // start again at the right offsets. Together they stay well below the 3 MiB at which the whole
  // file would be sent.
  ClientResponse two = Fetch("big.bin", {{"Range", "bytes=10-70009,2000000-2199999"}});
  EXPECT_EQ(two.status, 206);
  auto parts = Parts(two.Header("Content-Type").value_or(""), two.body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, fmt::format("bytes 10-70009/{}", data.size()));
  EXPECT_TRUE(parts[0].second == data.substr(10, 70000));
  EXPECT_EQ(parts[1].first, fmt::format("bytes 2000000-2199999/{}", data.size()));
  EXPECT_TRUE(parts[1].second == data.substr(2000000, 200000));

  // The first position past the end: the last valid one is the size minus 1.
  ClientResponse none = Fetch("big.bin", {{"Range", fmt::format("bytes={}-", data.size())}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.Header("Content-Range"), fmt::format("bytes */{}", data.size()));
}

TEST_F(FileServer, HeadGivesTheLengthWithoutTheBody) {
  Write("big.bin", RandomBytes(1 << 20, 2));
  ClientResponse whole = Fetch("big.bin", {}, "HEAD");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Length"), "1048576");
  EXPECT_EQ(whole.Header("Last-Modified"), kDate);
  EXPECT_EQ(whole.body, "");
  // The length is that of the range, 199 - 100 + 1, not of the file, although no body follows.
  ClientResponse part = Fetch("big.bin", {{"Range", "bytes=100-199"}}, "HEAD");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Length"), "100");
  EXPECT_EQ(part.body, "");
}

TEST_F(FileServer, TypeFromTheNameElseFromTheBytes) {
  // The first two rows hold bytes that do not fit their names, to show that a known extension
  // wins, in either case of letters. The others have no extension or one not in the table, so
  // their bytes decide, down to a file with none.
  struct Case {
    const char* name;
    std::string data;
    const char* type;
  } cases[] = {
      {"page.HTML", "plain words", "text/html; charset=utf-8"},
      {"x.png", "not really a picture", "image/png"},
      {"notes", "0123456789", "text/plain; charset=utf-8"},
      {"shot", "\x89PNG\r\n\x1a\n"s + RandomBytes(2000, 3), "image/png"},
      {"data.bin", "\x01\x02\x03\x04"s, "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.data);
    ClientResponse r = Fetch(c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_TRUE(r.body == c.data);
  }
}

TEST_F(FileServer, WhatIsNotAReadableFileIsAnError) {
  Write("f.txt", "x");
  std::filesystem::create_directory(dir_.Join("folder"));
  // Three ways to 404: nothing by that name, a folder, which opens but is no regular file, and a
  // path that goes on below a file, which fails with ENOTDIR.
  std::vector<const char*> names = {"missing.txt", "folder", "f.txt/below"};
#ifndef _WIN32
  // Nobody writes to this pipe. A blocking open for reading would wait for a writer, and the fetch
  // would run into its timeout instead of getting a 404.
  ASSERT_EQ(::mkfifo(dir_.Join("pipe").c_str(), 0644), 0);
  names.push_back("pipe");
#endif
  for (const char* name : names) {
    ClientResponse r = Fetch(name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "404 page not found\n") << name;
    // These errors are answered before the handler's headers are added, so a cache rule meant for
    // the file does not stick to its absence.
    EXPECT_EQ(r.Header("Cache-Control"), std::nullopt) << name;
  }
#ifndef _WIN32
  // Windows has no FIFOs in the file system, and mode bits there refuse no reader.
  if (::geteuid() != 0) {  // root reads any file
    Write("secret.txt", "x");
    // With no mode bits left, opening fails with EACCES, which becomes a 403 and not a 404.
    ASSERT_EQ(::chmod(dir_.Join("secret.txt").c_str(), 0), 0);
    EXPECT_EQ(Fetch("secret.txt").status, 403);
  }
#endif
}

// A reader with a small receive window holds the server back, so the server
// can be at most its send buffer ahead of what was read. A change to the end
// of the file made after the reply has begun must still arrive: the file is
// read while it is sent, not before.
TEST_F(FileServer, TheFileIsReadWhileItIsSent) {
  // 64 blocks of 1 MiB. The file has to be far larger than what the sockets can buffer, or the
  // server could have read the end before the test changes it.
  constexpr std::size_t kBlock = 1 << 20, kBlocks = 64;
  const std::string before = RandomBytes(kBlock, 4), after = RandomBytes(kBlock, 5);
  const std::string path = dir_.Join("huge.bin");
  {
    Fd fd(OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC));
    ASSERT_GE(fd.get(), 0);
    for (std::size_t i = 0; i < kBlocks; ++i) ASSERT_TRUE(WriteAll(fd.get(), before));
  }

  zelt::testkit::RawConn conn(server_->Port(), 16 << 10);
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // Once 1 MiB has arrived, the head is out and the body is under way, so the change below falls
  // in the middle of the reply.
  ASSERT_TRUE(conn.ReadAtLeast(kBlock, 120s));
  {
    // Opened without O_TRUNC: cutting the file would end the reply early. Overwriting the last
    // block in place, at offset 63 MiB, keeps the size and so the announced length.
    Fd fd(OpenFd(path, O_WRONLY));
    ASSERT_TRUE(PwriteAll(fd.get(), after, off_t((kBlocks - 1) * kBlock)));
  }
  // The request asked for "Connection: close", so the closing marks the end of the reply.
  ASSERT_TRUE(conn.WaitClosed(120s));
  const std::string& in = conn.input();

  auto head_end = in.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(in.find(fmt::format("Content-Length: {}", kBlock * kBlocks)), std::string::npos) << in.substr(0, head_end);
  std::string_view body = std::string_view(in).substr(head_end + 4);
  ASSERT_EQ(body.size(), kBlock * kBlocks);
  // The first 63 blocks must be the old bytes; the last is checked on its own against the new
  // ones.
  for (std::size_t i = 0; i + 1 < kBlocks; ++i) {
    ASSERT_TRUE(body.substr(i * kBlock, kBlock) == before) << "block " << i;
  }
  EXPECT_TRUE(body.substr((kBlocks - 1) * kBlock) == after) << "the last block was read before it was sent";
}

TEST(HTTPDate, FormatsAndReadsEveryForm) {
  // The 900 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(FormatHTTPDate(kModified + std::chrono::milliseconds(900)), kDate);
  // The same instant in the three forms; the last pads a one-digit day with a blank, and the
  // second has a two-digit year, where 94 must be read as 1994.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(s), kModified) << s;
  }
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate(""), std::nullopt);
}

TEST(TypeByExtension, Table) {
  // The upper-case extension and the folders ahead of the name must make no difference.
  EXPECT_EQ(TypeByExtension("a/b/page.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension("x.JPEG"), "image/jpeg");
  // Only ".gz" is looked up, and it is not in the table; an empty result is what makes the callers
  // sniff the bytes.
  EXPECT_EQ(TypeByExtension("archive.tar.gz"), "");
  // The dot belongs to the folder, so the name itself has no extension.
  EXPECT_EQ(TypeByExtension("dir.d/README"), "");
}

}  // namespace
}  // namespace base::http
