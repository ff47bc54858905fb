/*
 * Runs Do against servers started by the tests and compares whole error texts, so a query left in
 * the URL or a changed prefix shows up. Many tests use Serve with a handler; the reason phrase
 * test writes raw bytes on a socket to control the status line exactly. Slow handlers sleep on
 * their request's context, which lets them end when the client goes away. Failures without a
 * context ending must not have the kind "canceled".
 */
#include "base/http/client.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/testing/serve.h"
#include "base/net/net.h"
#include "base/signal.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using zelt::testkit::ClosedPort;
using zelt::testkit::ScopedEnv;

using testkit::Serve;
using testkit::Url;

// An @ in the path and a user name without a password both come back unchanged.
TEST(RedactURL, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/doc/put?key=secret", "http://127.0.0.1:8080/api/doc/put"},
      {"https://h/p#frag", "https://h/p"},
      {"https://h/p?a=1#frag", "https://h/p"},
      {"http://user:pw@h:1/p?x=1", "http://user:xxxxx@h:1/p"},
      {"http://user@h/p", "http://user@h/p"},
      {"http://h/a@b", "http://h/a@b"},
      {"http://h", "http://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(Client, ConnectRefusedNamesMethodAndRedactedURL) {
  auto port = ClosedPort();
  ClientRequest req;
  req.method = "POST";
  // The query holds a key so that the exact comparison below also proves it is gone from the text.
  req.url = fmt::format("http://127.0.0.1:{}/api/doc/put?key=secret", port);
  req.body = "{}";
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("POST http://127.0.0.1:{}/api/doc/put: Couldn't connect to server", port));
  EXPECT_FALSE(r.error().Is("canceled"));
}

TEST(Client, ResponseHeadersAndStatusAreCollected) {
  auto server = Serve([](Exchange& ex) {
    ex.Reply(Response{404, {{"X-One", "1"}, {"X-Two", "two words"}}, "nope"});
  });
  auto r = Do(ClientRequest{.url = Url(*server, "/missing")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->Header("x-one"), "1");
  EXPECT_EQ(r->Header("X-TWO"), "two words");
  EXPECT_EQ(r->Header("Content-Length"), "4");
}

TEST(Client, TheReasonPhraseIsTheOneTheServerSent) {
  struct Case {
    std::string status_line, reason;
  } cases[] = {
      {"HTTP/1.1 404 Gone Fishing", "Gone Fishing"},
      {"HTTP/1.1 200 OK", "OK"},
      {"HTTP/1.1 204", ""},
      {"HTTP/1.0 503  Busy  ", "Busy"},
  };
  for (const Case& c : cases) {
    auto ln = net::Listen(0);
    ASSERT_TRUE(ln);
    // Joined at the end of each round, before ln, which it uses by reference, goes away.
    std::jthread server([&] {
      auto conn = (*ln)->Accept();
      if (!conn) return;
      (*conn)->SetDeadline(std::chrono::steady_clock::now() + 10s);
      std::string head;
      char buf[1024];
      // The blank line that ends the request head may be split between two reads, so the search
      // runs over all the text so far.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = (*conn)->Read(buf);
        if (!n) return;
        head.append(buf, *n);
      }
      (void)(*conn)->Write(c.status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto r = Do(ClientRequest{.url = fmt::format("http://127.0.0.1:{}/", (*ln)->Port()), .timeout = 10s});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->reason, c.reason) << c.status_line;
  }
}

TEST(Client, FailuresTable) {
  auto server = Serve([](Exchange& ex) {
    if (ex.Req().path == "/big") return ex.Reply(Response::Text(200, std::string(1000, 'z')));
    (void)ex.Req().ctx.SleepFor(30s);  // until the client goes
    ex.Reply(Response::Text(200, "late"));
  });
  struct Case {
    std::string name;
    ClientRequest req;
    std::string want;  // the error's text
  };
  std::vector<Case> cases;
  {
    ClientRequest r{.url = Url(*server, "/big?token=abc")};
    // The handler sends 1000 bytes, so the limit is passed whatever the size of the pieces.
    r.max_response = 100;
    cases.push_back({"a body over max_response", r, fmt::format("GET {}: response body larger than 100 bytes",
                                                                 Url(*server, "/big"))});
  }
  {
    ClientRequest r{.url = Url(*server, "/slow")};
    r.timeout = 200ms;
    cases.push_back({"the request's timeout", r, fmt::format("GET {}: Timeout was reached", Url(*server, "/slow"))});
  }
  {
    ClientRequest r{.url = Url(*server, "/x")};
    // Do refuses this value, and the bad name in the next case, before any connection is made.
    r.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    cases.push_back({"a header value with a line break", r,
                     fmt::format("GET {}: invalid header field value for \"X-Bad\"", Url(*server, "/x"))});
  }
  {
    ClientRequest r{.url = Url(*server, "/x")};
    r.headers = {{"Bad Name", "v"}};
    cases.push_back({"a header name with a space", r,
                     fmt::format("GET {}: invalid header field name \"Bad Name\"", Url(*server, "/x"))});
  }
  cases.push_back({"a scheme other than http", ClientRequest{.url = "file:///etc/passwd"},
                   "GET file:///etc/passwd: Unsupported protocol"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_FALSE(r.error().Is("canceled"));
  }
}

TEST(Client, ContextEndsTheRequest) {
  // Shared pointers captured by value keep this state alive for as long as a copy of the handler
  // exists.
  auto started = std::make_shared<Event>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::array<Event, 2>>();  // the handler saw its client go
  auto server = Serve([=](Exchange& ex) {
    // Numbers the calls: 0 for the cancel block, 1 for the deadline block. The test i < 2 keeps a
    // surplus call from reaching past the array; the count at the end would show it.
    int i = (*calls)++;
    started->Close();
    if (!ex.Req().ctx.SleepFor(30s) && i < 2) (*left)[i].Close();
    ex.Reply(Response::Text(200, "late"));
  });
  const std::string url = Url(*server, "/slow");

  {
    SCOPED_TRACE("cancel");
    auto [ctx, cancel] = Context::WithCancel(Context{});
    std::jthread canceler([&, cancel = cancel] {
      // Cancels only once the handler runs, so the request is in flight. If that takes more than
      // 20 s, nothing cancels and the checks below fail.
      if (started->WaitFor(20s)) cancel();
    });
    auto r = Do(ClientRequest{.url = url + "?key=secret", .timeout = 60s}, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is("canceled"));
    EXPECT_EQ(r.error().Text(), "GET " + url + ": context canceled");
  }
  {
    SCOPED_TRACE("deadline");
    auto [ctx, cancel] = Context::WithTimeout(Context{}, 200ms);
    auto r = Do(ClientRequest{.url = url, .timeout = 60s}, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is("canceled"));
    EXPECT_EQ(r.error().Text(), "GET " + url + ": context deadline exceeded");
  }
  {
    SCOPED_TRACE("already done");
    auto [ctx, cancel] = Context::WithCancel(Context{});
    // Do sees the ended context before it builds the transfer, so the server gets no third call.
    cancel();
    auto r = Do(ClientRequest{.url = url}, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is("canceled"));
  }
  // Each abandoned request ended its handler's context.
  EXPECT_TRUE((*left)[0].WaitFor(20s));
  EXPECT_TRUE((*left)[1].WaitFor(20s));
  EXPECT_EQ(calls->load(), 2);
}

TEST(Client, LoopbackSkipsAProxyFromTheEnvironment) {
  auto server = Serve([](Exchange& ex) { ex.Reply(Response::Text(200, "direct")); });
  auto proxy = fmt::format("http://127.0.0.1:{}", ClosedPort());
  ScopedEnv http_proxy("http_proxy", proxy);
  // Names a host other than the server's, so just the loopback entries added by NoProxyList keep
  // the request off the dead proxy.
  ScopedEnv no_proxy("NO_PROXY", "example.invalid");
  auto r = Do(ClientRequest{.url = Url(*server, "/"), .timeout = 30s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "direct");
}

TEST(Client, OnBodyCanStopEarly) {
  auto server = Serve([](Exchange& ex) {
    auto& w = ex.Stream();
    (void)w.WriteHead(201, {{"X-Kind", "stream"}});
    // Runs until the client leaves: once Do drops the connection, Write fails or the context ends.
    while (w.Write("tick") && !w.Ctx().Done()) {
    }
  });
  std::string got;
  ClientRequest req{.url = Url(*server, "/ticks"), .timeout = 60s};
  req.on_body = [&](std::string_view chunk) {
    got += chunk;
    // With one tick per piece the sizes run 4, 8, 12, and the third call returns false. Pieces may
    // arrive joined, hence the check for at least 12 below.
    return got.size() < 12;
  };
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->Header("X-Kind"), "stream");
  EXPECT_GE(got.size(), 12u);
  EXPECT_EQ(r->body, "");
}

}  // namespace
}  // namespace base::http
