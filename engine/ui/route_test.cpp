// Every route the dispatch table knows answers as itself (its reply, or that
// it is not built yet), never with the unknown-route 404; the families'
// prefixes answer their own 404s.

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ui/patterns_internal.h"
#include "engine/ui/server.h"
#include "tests/support/raw_conn.h"

namespace kestrune::ui {
namespace {

using zelt::testkit::RawExchange;
using zelt::testkit::RawReply;

struct Api {
  Api() {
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

const std::string kHash(64, 'c');

// method, path: every route of the table.
const std::pair<const char*, std::string> kRoutes[] = {
    {"GET", "/api/store/tier"}, {"GET", "/api/store/roots"}, {"POST", "/api/store/roots"},
    {"POST", "/api/store/roots/share"}, {"POST", "/api/store/roots/delete"}, {"GET", "/api/store/graph"},
    {"GET", "/api/store/manifests"}, {"POST", "/api/store/analyze"}, {"POST", "/api/store/check"},
    {"POST", "/api/store/query"}, {"POST", "/api/store/cancel"}, {"POST", "/api/store/rm"},
    {"POST", "/api/store/cluster"}, {"POST", "/api/store/extract"}, {"POST", "/api/store/refresh"},
    {"POST", "/api/store/copy"},
    {"GET", "/pyodide/pyodide.js"}, {"GET", "/api/python/views"}, {"GET", "/api/python/prelude"},
    {"GET", "/api/python/status"}, {"POST", "/api/python/install"},
    {"GET", "/api/status"}, {"GET", "/api/files"}, {"GET", "/api/search"}, {"GET", "/api/peers"},
    {"GET", "/api/sqlserve"}, {"GET", "/api/pipeline/history"},
    {"GET", "/api/access"}, {"POST", "/api/access"}, {"POST", "/api/access/unban"},
    {"GET", "/api/log"}, {"GET", "/api/debug"}, {"GET", "/api/debug/stacks"}, {"POST", "/api/debug/embed"},
    {"POST", "/api/debug/trace"}, {"POST", "/api/debug/gc"},
    {"GET", "/api/libraries"}, {"GET", "/api/libraries/public"}, {"POST", "/api/libraries"},
    {"POST", "/api/libraries/remove"}, {"POST", "/api/library/publish"}, {"POST", "/api/library/peek"},
    {"POST", "/api/library/join"},
    {"GET", "/api/models"},
    {"POST", "/api/channel/open"}, {"POST", "/api/channel/close"}, {"POST", "/api/channel/send"},
    {"GET", "/api/channel/file"}, {"GET", "/api/channel/wait"}, {"GET", "/api/channels"},
    {"GET", "/api/pipelines"}, {"POST", "/api/pipeline/control"}, {"GET", "/api/pipeline/placement"},
    {"POST", "/api/update-peer"}, {"POST", "/api/table/replicate"}, {"GET", "/api/memory"}, {"GET", "/api/kafka"},
    {"POST", "/api/update-self"}, {"GET", "/api/reverse"}, {"GET", "/api/queries"}, {"GET", "/api/utilization"},
    {"GET", "/api/reachability"}, {"GET", "/api/unreachable"}, {"GET", "/api/jobs"}, {"POST", "/api/invite"},
    {"POST", "/api/invite/accept"}, {"POST", "/api/join"}, {"POST", "/api/sync"}, {"GET", "/api/transfers"},
    {"GET", "/api/tables"}, {"POST", "/api/sql"}, {"POST", "/api/doc/find"}, {"POST", "/api/ingest"},
    {"GET", "/api/ingest/offsets"}, {"POST", "/api/table/offload"}, {"POST", "/api/doc/compact"},
    {"POST", "/api/doc/put"}, {"POST", "/api/doc/remember"}, {"POST", "/api/doc/recall"}, {"POST", "/api/doc/links"},
    {"POST", "/api/doc/sample"}, {"POST", "/api/doc/createIndexes"}, {"POST", "/api/doc/listIndexes"},
    {"POST", "/api/doc/dropIndex"}, {"POST", "/api/doc/aggregate"}, {"POST", "/api/doc/count"},
    {"POST", "/api/doc/delete"}, {"POST", "/api/doc/update"},
    {"POST", "/api/migrate/start"}, {"GET", "/api/migrate/list"}, {"GET", "/api/migrate/status"},
    {"GET", "/api/filters"}, {"POST", "/api/filters"}, {"POST", "/api/filters/delete"}, {"GET", "/api/notebooks"},
    {"GET", "/api/notebook"}, {"POST", "/api/notebook"}, {"POST", "/api/notebook/delete"},
    {"POST", "/api/run/python"}, {"POST", "/api/kernel/run"}, {"GET", "/api/kernel/output"},
    {"GET", "/api/kernel/vars"}, {"POST", "/api/kernel/interrupt"}, {"POST", "/api/kernel/restart"},
    {"GET", "/api/kernels"},
    {"GET", "/api/graph"}, {"GET", "/api/file/" + kHash}, {"GET", "/api/preview/" + kHash},
    {"GET", "/api/blob/" + kHash}, {"POST", "/api/add"}, {"GET", "/api/table/sales/holders"},
    {"POST", "/api/table/holders/add"}, {"GET", "/api/file/" + kHash + "/torrent"},
    {"POST", "/api/file/" + kHash + "/meta"}, {"POST", "/api/file/" + kHash + "/tags"},
    {"POST", "/api/link"}, {"POST", "/api/unlink"}, {"POST", "/api/rename"}, {"POST", "/api/rm"},
    {"POST", "/api/push"}, {"POST", "/api/fetch"},
};

TEST(RouteTable, EveryRouteAnswersAsItself) {
  Api api;
  ASSERT_TRUE(api.started);
  for (const auto& [method, path] : kRoutes) {
    RawReply r = api.Send(method, path);
    const std::string what = std::string(method) + " " + path;
    if (r.status == 501) {
      EXPECT_EQ(ErrorOf(r), what + " is not built yet");
    } else {
      EXPECT_NE(r.status, 404) << what << ": " << r.body;
      EXPECT_NE(ErrorOf(r), "no such endpoint") << what;
    }
  }
}

TEST(RouteTable, FamiliesAnswerTheirOwnNotFound) {
  Api api;
  ASSERT_TRUE(api.started);
  struct Case {
    const char* method;
    const char* path;
    const char* error;
  } cases[] = {
      {"GET", "/api/acces", "no such endpoint"},
      {"POST", "/api/log", "unknown debug endpoint"},
      {"GET", "/api/debugger", "unknown debug endpoint"},
      {"GET", "/api/librarian", "no such endpoint"},
      {"GET", "/api/library/join", "no such endpoint"},
      {"GET", "/api/storefoo", "no such store endpoint"},
      {"GET", "/api/stores", "no such store endpoint"},
      {"POST", "/api/store/tier", "no such store endpoint"},
      {"GET", "/api/pipeline/control", "no such endpoint"},
      {"POST", "/api/kernels", "no such endpoint"},
      {"POST", "/api/nothing", "no such endpoint"},
  };
  for (const auto& c : cases) {
    RawReply r = api.Send(c.method, c.path);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.path;
  }
  // PUT /api/store/roots is the store family's too.
  RawReply put = api.Send("PUT", "/api/store/roots");
  EXPECT_EQ(ErrorOf(put), "no such store endpoint");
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
      {p.tableHoldersRoute, "/api/table/a.b/holders", false, true, "a.b"},
      {p.tableHoldersRoute, "/api/table/a/b/holders", false, false},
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
