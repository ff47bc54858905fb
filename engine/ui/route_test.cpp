// The route table: every row answers as itself (its reply, or that it is not
// built yet), never with the unknown-route 404; the families' prefixes answer
// their own 404s.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ui/patterns_internal.h"
#include "engine/ui/routes_internal.h"
#include "engine/ui/server.h"
#include "tests/support/raw_conn.h"

namespace kestrune::ui {
namespace {

using zelt::testkit::RawExchange;
using zelt::testkit::RawReply;

struct RouteApi {
  RouteApi() {
    http = std::make_unique<base::http::Server>(ui.ListenOptions("127.0.0.1", 0), ui.Handler());
    started = http->Start().has_value();
  }
  RawReply Send(const std::string& method, const std::string& target) {
    std::string body = method == "POST" ? "{}" : "";
    return RawExchange(http->Port(), fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                                 "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                                 method, target, http->Port(), body.size(), body));
  }
  Server ui;
  std::unique_ptr<base::http::Server> http;
  bool started = false;
};

std::string ErrorOf(const RawReply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

// A path that the row's path fits: its parts and its prefix filled in.
std::string SampleOf(std::string_view pattern) {
  std::string p(pattern);
  if (p.ends_with('*')) p.back() = 'x';
  if (auto at = p.find("{hash}"); at != std::string::npos) p.replace(at, 6, std::string(64, 'c'));
  if (auto at = p.find("{name}"); at != std::string::npos) p.replace(at, 6, "shop.sales.table");
  return p;
}

// A row cannot be written without what it runs.
static_assert(!std::is_default_constructible_v<RouteHandler>);
static_assert(!std::is_constructible_v<RouteHandler, std::nullptr_t>);
template <typename Row>
concept WrittenWithoutHandler = requires { Row{"GET", "/api/new"}; };
static_assert(!WrittenWithoutHandler<Route>);

// Every row is found as itself (none hides another), gives the listener its
// body limit and streaming, and answers as itself over HTTP: its 501 when
// not built, the family's own answer for a family, else never the
// unknown-route 404.
TEST(RouteTable, EveryRowAnswersAsItself) {
  RouteApi api;
  ASSERT_TRUE(api.started);
  const base::http::Options opts = api.ui.ListenOptions("127.0.0.1", 0);
  ASSERT_GT(RouteTable::Rows().size(), 0u);
  for (const Route& row : RouteTable::Rows()) {
    const std::string method = row.Method == "*" ? "PUT" : std::string(row.Method);
    const std::string path = SampleOf(row.Path);
    const std::string what = method + " " + path;
    EXPECT_EQ(FindRoute(method, path), &row) << what;

    base::http::Request head;
    head.method = method;
    head.path = path;
    EXPECT_EQ(opts.body_limit(head), row.BodyLimit) << what;
    EXPECT_EQ(opts.stream_body(head), row.Streamed) << what;

    RawReply r = api.Send(method, path);
    if (!row.Handler.Built()) {
      EXPECT_EQ(r.status, 501) << what;
      EXPECT_EQ(ErrorOf(r), what + " is not built yet");
    } else if (row.Method == "*") {
      EXPECT_NE(ErrorOf(r), "") << what;
      EXPECT_NE(r.status, 501) << what;
    } else {
      EXPECT_NE(r.status, 501) << what << ": " << r.body;
      EXPECT_NE(ErrorOf(r), "no such endpoint") << what;
    }
  }
}

TEST(RouteTable, PathsFitTheirPatterns) {
  const std::string hash(64, 'a');
  struct Case {
    const char* pattern;
    std::string path;
    bool fits;
    std::string caught = "";
  } cases[] = {
      {"/api/status", "/api/status", true},
      {"/api/status", "/api/status/", false},
      {"/api/file/{hash}", "/api/file/" + hash, true, hash},
      {"/api/file/{hash}", "/api/file/" + hash.substr(1), false},
      {"/api/file/{hash}", "/api/file/" + std::string(63, 'a') + "A", false},
      {"/api/file/{hash}", "/api/file/" + hash + "/torrent", false},
      {"/api/file/{hash}/torrent", "/api/file/" + hash + "/torrent", true, hash},
      {"/api/table/{name}/holders", "/api/table/a.b/holders", true, "a.b"},
      {"/api/table/{name}/holders", "/api/table/a/b/holders", false},
      {"/api/table/{name}/holders", "/api/table//holders", false},
      {"/pyodide/*", "/pyodide/", true},
      {"/pyodide/*", "/pyodide/pyodide.js", true},
      {"/pyodide/*", "/pyodide", false},
  };
  for (const auto& c : cases) {
    std::string caught;
    EXPECT_EQ(PathFits(c.pattern, c.path, &caught), c.fits) << c.pattern << " " << c.path;
    if (c.fits) {
      EXPECT_EQ(caught, c.caught) << c.pattern << " " << c.path;
    }
  }
}

// A path no route takes: the family of its prefix answers its own 404, and a
// path of no family (outside the table) the unknown-route one.
TEST(RouteTable, UnknownPathsAnswer404) {
  RouteApi api;
  ASSERT_TRUE(api.started);
  struct Case {
    const char* method;
    const char* path;
    const char* error;
    bool outside = false;  // no row at all, not even a family's
  } cases[] = {
      {"GET", "/api/acces", "no such endpoint", true},
      {"POST", "/api/log", "unknown debug endpoint"},
      {"GET", "/api/debugger", "unknown debug endpoint"},
      {"GET", "/api/librarian", "no such endpoint"},
      {"GET", "/api/library/join", "no such endpoint"},
      {"GET", "/api/storefoo", "no such store endpoint"},
      {"GET", "/api/stores", "no such store endpoint"},
      {"POST", "/api/store/tier", "no such store endpoint"},
      {"PUT", "/api/store/roots", "no such store endpoint"},
      {"GET", "/api/pipeline/control", "no such endpoint", true},
      {"POST", "/api/kernels", "no such endpoint", true},
      {"POST", "/api/nothing", "no such endpoint", true},
      {"POST", "/", "no such endpoint", true},
      {"POST", "/pyodide/x", "no such endpoint", true},
      {"GET", "/api/logs", "no such endpoint", true},
      {"GET", "/api/file/CCCC", "no such endpoint", true},
      {"POST", "/api/files", "no such endpoint", true},
      {"GET", "/api/table/a/b/holders", "no such endpoint", true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.path;
    EXPECT_EQ(FindRoute(c.method, c.path) == nullptr, c.outside) << what;
    RawReply r = api.Send(c.method, c.path);
    EXPECT_EQ(r.status, 404) << what;
    EXPECT_EQ(ErrorOf(r), c.error) << what;
  }
  EXPECT_EQ(FindRoute("HEAD", "/api/status"), nullptr) << "a route is for its method only";
}

TEST(Patterns, CompileAndMatch) {
  const Patterns& p = patterns();
  struct Case {
    const RE2& re;
    std::string text;
    bool partial;  // searched, not matched whole
    bool want;
    std::string group = "";
  } cases[] = {
      {p.trailingLimit, "SELECT * FROM t\nLIMIT 10 OFFSET 5  ", true, true},
      {p.trailingLimit, "select 1 limit 10 -- x", true, false},
      {p.trailingLimit, "select unlimit 10", true, false},
      {p.missingDuckTable, "Catalog Error: Table with name \"sales\" does not exist!", true, true, "sales"},
      {p.missingDuckTable, "Table with name crm.orders does not exist", true, true, "crm.orders"},
      {p.releaseBinary, "lirso-node-v1.2.3-linux-amd64", true, true, "v1.2.3"},
      {p.releaseManifest, "lirso-release-v0.10.0.json", true, true, "v0.10.0"},
      {p.deltaMember, "crm.orders.collection.delta.parquet", true, true, "crm.orders.collection"},
      {p.savedLibraryName, "team-data.v2", false, true},
      {p.savedLibraryName, ".hidden", false, false},
      {p.savedLibraryName, std::string(65, 'a'), false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.re.ok()) << c.re.pattern() << ": " << c.re.error();
    std::string got;
    const bool matched = c.re.NumberOfCapturingGroups() > 0
                             ? (c.partial ? RE2::PartialMatch(c.text, c.re, &got) : RE2::FullMatch(c.text, c.re, &got))
                             : (c.partial ? RE2::PartialMatch(c.text, c.re) : RE2::FullMatch(c.text, c.re));
    EXPECT_EQ(matched, c.want) << c.re.pattern() << " on " << c.text;
    if (c.want && !c.group.empty()) {
      EXPECT_EQ(got, c.group) << c.text;
    }
  }
  std::string name = "my key/with spaces";
  RE2::GlobalReplace(&name, p.keyNameCleaner, "-");
  EXPECT_EQ(name, "my-key-with-spaces");
}

}  // namespace
}  // namespace kestrune::ui
