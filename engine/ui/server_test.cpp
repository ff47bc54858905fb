/*
 * Runs a Server behind a real loopback listener and checks its replies as a client sees them. The
 * fixture starts a server with no library, no guard and no hooks; a test that needs a route of its
 * own calls Start again with FirstRouteForTest, which replaces both server and listener. Requests
 * are mostly written as raw text, so that a test controls each header, including ones that an
 * ordinary client would fill in itself.
 */
#include "engine/ui/server.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"
#include "tests/support/raw_conn.h"

namespace kestrune::ui {
namespace {

using zelt::testkit::RawExchange;
using zelt::testkit::RawReply;

// A node API on a loopback port, as the node serves it.
class Api : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { http->Stop(); }
  // Serves a server with these hooks, in place of the one before.
  void Start(ServerHooks hooks = {}) {
    // The old listener is stopped and destroyed before its Server is replaced, because its handler
    // and options point into that Server.
    if (http) http->Stop();
    http.reset();
    ui = std::make_unique<Server>(ServerOptions{}, std::move(hooks));
    // Port 0 lets the system pick a free port, so the number is known only after the listener
    // starts, and another Start may change it.
    http = std::make_unique<base::http::Server>(ui->ListenOptions("127.0.0.1", 0), ui->Handler());
    ASSERT_TRUE(http->Start());
    port = http->Port();
  }

  // One request; extra holds header lines, each ending in \r\n.
  RawReply Send(std::string_view method, std::string_view target, std::string_view extra = "",
                std::string_view body = "") {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nConnection: close\r\n", method, target);
    // A Host line in extra replaces the right one, which is how the tests send a wrong or empty
    // Host.
    if (extra.find("Host:") == std::string_view::npos) req += fmt::format("Host: 127.0.0.1:{}\r\n", port);
    req += extra;
    // A POST states its length even when empty; "Content-Length: 0" then counts as no body and
    // needs no content type.
    if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
    req += "\r\n";
    req += body;
    return RawExchange(port, req);
  }
  RawReply PostJSON(std::string_view target, std::string_view body, std::string_view extra = "") {
    return Send("POST", target, std::string("Content-Type: application/json\r\n") + std::string(extra), body);
  }

  // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object. So
  // "" stands for a body that is not JSON, has no "error", or has one that is not a string.
  static std::string ErrorOf(const RawReply& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }

  // Declared before http, so that http, whose handler points into this server, is destroyed first.
  std::unique_ptr<Server> ui;
  std::unique_ptr<base::http::Server> http;
  std::uint16_t port = 0;
};

TEST_F(Api, ThePageWithItsTag) {
  RawReply page = Send("GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  const std::string tag = page.Header("ETag");
  // Worked out again from the bytes received, which ties the tag to the page actually sent: the
  // first 8 bytes of the hash give 16 hex digits between quotes.
  EXPECT_EQ(tag, "\"" + util::ToHex(keys::Sha256({page.body}).substr(0, 8)) + "\"");
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  RawReply same = Send("GET", "/", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_EQ(same.Header("ETag"), tag);

  // Only the tag byte for byte: a weak form or a list gets the page.
  for (const std::string& other : {"W/" + tag, tag + ", \"x\"", std::string("*")}) {
    RawReply r = Send("GET", "/", "If-None-Match: " + other + "\r\n");
    EXPECT_EQ(r.status, 200) << other;
    EXPECT_EQ(r.body, page.body) << other;
  }
}

// A known path under the wrong method answers 404 like an unknown path, not 405, and a route that
// is listed but not built answers 501. The redirect rows show that the query and a trailing slash
// survive cleaning.
TEST_F(Api, DispatchTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* error;  // the reply's "error", "" for none
    const char* location = "";
  } cases[] = {
      {"HEAD", "/", 404, ""},  // a HEAD reply carries no body
      {"POST", "/", 404, "no such endpoint"},
      {"GET", "/api//status?x=1", 301, "", "/api/status?x=1"},
      {"GET", "/api/./files/", 301, "", "/api/files/"},
      {"GET", "/api/a/../status", 301, "", "/api/status"},
      {"POST", "/api/status", 404, "no such endpoint"},
      {"GET", "/api/add", 404, "no such endpoint"},
      {"GET", "/api/log", 501, "GET /api/log is not built yet"},
      {"GET", "/nowhere", 404, "no such endpoint"},
      {"POST", "/nowhere", 404, "no such endpoint"},
      {"PUT", "/api/sql", 404, "no such endpoint"},
  };
  for (const auto& c : cases) {
    // PostJSON names the JSON type; a plain Send with "{}" would be stopped with 415 before it
    // reached the route table.
    RawReply r = std::string_view(c.method) == "POST" ? PostJSON(c.target, "{}") : Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // An empty error or location is not compared, so the redirect and HEAD rows check less than
    // the others.
    if (*c.error) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.target;
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    }
    if (*c.location) {
      EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    }
  }
}

// A hash in a path is exactly 64 lower-case hex digits. The rows try 63, 65 and capitals, also
// with a sub-path behind the hash, and each of those is a 404 because no route matches.
TEST_F(Api, HashPathsNeedLowerCaseHex) {
  const std::string lower(64, 'a'), upper(64, 'A');
  struct Case {
    std::string method, target;
    int status;  // 500: the route was reached, and this server has no library
  } cases[] = {
      {"GET", "/api/file/" + lower, 500},
      {"GET", "/api/file/" + lower + "/torrent", 500},
      {"GET", "/api/file/" + upper, 404},
      {"GET", "/api/file/" + lower.substr(1), 404},
      {"GET", "/api/file/" + lower + "0", 404},
      {"GET", "/api/preview/" + upper, 404},
      {"GET", "/api/file/" + upper + "/torrent", 404},
      {"POST", "/api/file/" + lower + "/meta", 500},
      {"POST", "/api/file/" + upper + "/meta", 404},
      {"POST", "/api/file/" + upper + "/tags", 404},
  };
  for (const auto& c : cases) {
    RawReply r = c.method == "POST" ? PostJSON(c.target, "{}") : Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
  }
}

// The 1 MiB body limit, seen through a route that reads its body.
TEST_F(Api, BodyLimitIsExactlyOneMiB) {
  // The path "/echo" has no limit of its own, so the listener applies the 1 MiB default that
  // readJSON also uses.
  Start({.FirstRouteForTest = [](base::http::Exchange& ex) {
    if (ex.Req().path != "/echo") return false;
    auto body = readJSON(ex.Req());
    if (!body) {
      sendJSON(ex, 400, nlohmann::json{{"error", body.error().Text()}});
    } else {
      sendJSON(ex, 200, nlohmann::json{{"keys", body->size()}});
    }
    return true;
  }});
  auto object_of = [](std::size_t n) {  // {"k":"xxx…"} of exactly n bytes
    // The frame takes 8 bytes, 6 before the filler and 2 after it, so n = 1048576 gives 1048568
    // letters. n must be at least 8, or the subtraction wraps.
    return "{\"k\":\"" + std::string(n - 8, 'x') + "\"}";
  };
  RawReply fits = PostJSON("/echo", object_of(1048576));
  EXPECT_EQ(fits.status, 200) << fits.body;
  // One byte more is refused with readJSON's 400 and its message, not with a bare 413.
  RawReply over = PostJSON("/echo", object_of(1048577));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(ErrorOf(over), "invalid JSON body (or larger than the 1048576-byte limit)");
  // No bytes at all read as {}, but three spaces are a body that is not JSON.
  EXPECT_EQ(PostJSON("/echo", "").status, 200);
  EXPECT_EQ(PostJSON("/echo", "   ").status, 400);
}

// Asks the lookup directly, without a server. 256u << 20 is 268,435,456 bytes, and the last row
// shows that the method matters for /api/add.
TEST(BodyLimits, PerRoute) {
  struct Case {
    const char* method;
    const char* path;
    std::size_t limit;
  } cases[] = {
      {"POST", "/api/doc/put", 256u << 20},   {"POST", "/api/ingest", 256u << 20},
      {"POST", "/api/channel/send", 24466773}, {"POST", "/api/add", 1u << 30},
      {"POST", "/api/sql", 1u << 20},          {"GET", "/api/add", 1u << 20},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyLimitFor(c.method, c.path), c.limit) << c.method << " " << c.path;
}

TEST_F(Api, AFailingRouteAnswers500AndTheServerGoesOn) {
  Start({.FirstRouteForTest = [](base::http::Exchange& ex) {
    const std::string& p = ex.Req().path;
    if (p == "/throw") throw std::runtime_error("index out of range");
    if (p == "/throw-late") {
      // The 200 and the first bytes are already written when this route throws, so the failure can
      // no longer change the status.
      auto& s = ex.Stream();
      (void)s.WriteHead(200, {{"Content-Type", "application/json; charset=utf-8"}});
      (void)s.Write("[1,");
      throw std::runtime_error("half way");
    }
    return false;
  }});
  RawReply r = Send("GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "index out of range");
  RawReply late = Send("GET", "/throw-late");
  EXPECT_EQ(late.status, 200);
  EXPECT_NE(late.body.find("[1,"), std::string::npos);
  // The error object is appended to what was already streamed, so the body reads [1,{"error":"half
  // way"} and is not valid JSON; a client notices the failure by that.
  EXPECT_NE(late.body.find("{\"error\":\"half way\"}"), std::string::npos) << late.body;
  EXPECT_EQ(Send("GET", "/").status, 200);
}

// Who may call: the local-caller policy in front of every route.
TEST_F(Api, SafetyTable) {
  bool ran = false;
  Start({.FirstRouteForTest = [&](base::http::Exchange& ex) {
    if (ex.Req().path != "/api/probe") return false;
    ran = true;
    sendJSON(ex, 200, nlohmann::json{{"ok", true}});
    return true;
  }});
  // Taken after Start, which gave the listener a new port; an origin with the old port would not
  // be our own.
  const std::string self = fmt::format("http://127.0.0.1:{}", port);
  // Host and origin faults give 403, a wrong body type 415. The "no Host" row sends an empty
  // value, because Send adds a correct Host when extra has none.
  struct Case {
    std::string name, method, headers, body;
    int status;
  } cases[] = {
      {"a foreign Host", "GET", "Host: evil.example\r\n", "", 403},
      {"our name on another port", "GET", fmt::format("Host: localhost:{}\r\n", port + 1), "", 403},
      {"no Host", "GET", "Host:\r\n", "", 403},
      {"localhost by name", "GET", fmt::format("Host: localhost:{}\r\n", port), "", 200},
      {"another site's POST", "POST", "Origin: http://evil.example\r\nContent-Type: application/json\r\n", "{}", 403},
      {"a cross-site fetch", "POST", "Sec-Fetch-Site: cross-site\r\nContent-Type: application/json\r\n", "{}", 403},
      {"a text body", "POST", "Content-Type: text/plain\r\n", "{}", 415},
      {"a form body", "POST", "Content-Type: application/x-www-form-urlencoded\r\n", "a=1", 415},
      {"no content type", "POST", "", "{}", 415},
      {"the page, same origin", "POST",
       "Origin: " + self + "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/json\r\n", "{}", 200},
      {"the client library", "POST", "Content-Type: application/json; charset=utf-8\r\n", "{}", 200},
      {"a POST without a body", "POST", "", "", 200},
  };
  for (const auto& c : cases) {
    ran = false;
    RawReply r = Send(c.method, "/api/probe", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The status alone is not enough: a refused request must not have run the route either, since
    // a command would by then have taken effect.
    EXPECT_EQ(ran, c.status == 200) << c.name;
    if (c.status != 200) {
      EXPECT_FALSE(ErrorOf(r).empty()) << c.name;
    }
  }
}

TEST_F(Api, AddTakesRawBytesButNotFromAnotherSite) {
  // The 400 comes from the add route's own check of its parameters, which shows that the
  // octet-stream body passed the type rule.
  RawReply raw = Send("POST", "/api/add", "Content-Type: application/octet-stream\r\n", "bytes");
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(ErrorOf(raw), "name query param required");
  // Without a content type this would still be let through for /api/add, so the 403 is due to the
  // Origin alone.
  EXPECT_EQ(Send("POST", "/api/add", "Origin: http://evil.example\r\n", "bytes").status, 403);
}

// Uses the program's own HTTP client instead of raw text, so the headers it sends by itself are
// tested against the policy too.
TEST_F(Api, TheClientLibraryGetsThrough) {
  base::http::ClientRequest req{.method = "POST",
                                .url = fmt::format("http://127.0.0.1:{}/api/debug/trace", port),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = R"({"sql":"select 1"})"};
  auto r = base::http::Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  // 501 is the answer of a listed route that is not built, so the request got past the policy,
  // which would have said 403 or 415.
  EXPECT_EQ(r->status, 501);
}

}  // namespace
}  // namespace kestrune::ui
