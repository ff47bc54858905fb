/*
 * Drives the HTTP server over real loopback connections and checks both what the client receives
 * and what the handler saw. Each test gets a server from Serve with a handler made for the case,
 * then talks to it through Do or Get, through a curl handle that keeps its connection, or through
 * RawConn when exact bytes, WebSocket frames or the close itself matter. Handlers run on the
 * server's threads, so results pass to the test thread through mutexes, atomics and Events, often
 * in a shared_ptr captured by value. Such a result is read only after an Event, a reply, a join or
 * Stop shows that the handler is past writing it.
 */
#include "base/http/server.h"

#include <curl/curl.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/testing/serve.h"
#include "base/signal.h"
#include "tests/support/raw_conn.h"
#include "tests/support/wait.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

using testkit::Serve;
using testkit::Get;
using testkit::Url;


// For one curl handle that keeps its connection between requests: bodies
// are appended to got.
void KeepBodies(CURL* e, std::string& got) {
  // Keeps libcurl from using signals for its time-outs, which do not mix with a process full of
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
  // curl stores only this pointer, so got must outlive the handle's last transfer.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  // The unary plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning anything but s * n would make curl abort the transfer.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
}

// A plain TCP client for what the HTTP client does not show: raw request
// bytes, WebSocket frames, a connection's end.
using zelt::testkit::RawConn;

// ---- the table: one request through the real client, one reply ----

struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  Headers headers;
  Handler handler;
  int want_status;
  std::string want_body;
  std::pair<std::string, std::string> want_header;  // name empty: not checked
  std::string absent_header;                          // empty: not checked
};

// One server answers all the rows. Its handler only forwards to current, which the loop replaces
// before each request; since the rows run one after another, a request always meets its own row's
// handler.
TEST(Server, RequestResponseTable) {
  std::mutex mu;
  Handler current;
  Options opts;
  // The limits follow the rows: "12345678" fills the 8 bytes of /small exactly, the hundred bytes
  // go past them, and the 3 MiB body fits /big but would fail under the 1 MiB given to other
  // paths.
  opts.body_limit = [](const Request& head) -> std::size_t {
    if (head.path == "/small") return 8;
    if (head.path == "/big") return std::size_t{4} << 20;
    return std::size_t{1} << 20;
  };
  auto server = Serve(
      [&](Exchange& ex) {
        Handler h;
        {
          // The lock covers only the copy. The handler itself runs outside it, so one that throws
          // or takes its time never holds mu.
          std::lock_guard lock(mu);
          h = current;
        }
        h(ex);
      },
      opts);

  // Reports the flag and the body together, so that a row ending in "body=" proves that nothing of
  // an oversized body was left in the request.
  auto describe_body = [](Exchange& ex) {
    const auto& r = ex.Req();
    ex.Reply(Response::Text(r.body_too_large ? 413 : 200,
                            fmt::format("too_large={} body={}", r.body_too_large ? 1 : 0, r.body)));
  };
  const std::string big(3 << 20, 'b');
  const std::string hundred(100, 'x');

  std::vector<Case> cases = {
      {"path and query are decoded", "GET", "/a%20b/%E2%9C%93?name=J%C3%BCrgen+X&empty=&k=v%26w", "", {},
       [](Exchange& ex) {
         // The raw query keeps its escapes while Param decodes: '+' turns into a space, and %26
         // becomes '&' only after the query was split, so k is "v&w" and not "v". An empty value
         // differs from an absent one, which is nullopt.
         const auto& r = ex.Req();
         ex.Reply(Response::Text(200, fmt::format("{}|{}|{}|{}|{}|{}", r.path, r.query, *r.Param("name"),
                                                  *r.Param("empty"), *r.Param("k"),
                                                  r.Param("missing").value_or("<none>"))));
       },
       200, "/a b/✓|name=J%C3%BCrgen+X&empty=&k=v%26w|Jürgen X||v&w|<none>",
       {"Content-Type", "text/plain; charset=utf-8"}, ""},
      {"a POST body reaches the handler", "POST", "/echo", "hello world", {},
       [](Exchange& ex) {
         const auto& r = ex.Req();
         ex.Reply(Response::Text(200, r.method + ":" + r.body + ":" + r.Header("Content-Type").value_or("<none>")));
       },
       200, "POST:hello world:<none>", {}, ""},
      {"a body at the limit is read", "POST", "/small", "12345678", {}, describe_body, 200, "too_large=0 body=12345678",
       {}, ""},
      {"a body over the limit is dropped", "POST", "/small", hundred, {}, describe_body, 413, "too_large=1 body=",
       {"Connection", "close"}, ""},
      {"a chunked body over the limit is dropped", "POST", "/small", hundred, {{"Transfer-Encoding", "chunked"}},
       describe_body, 413, "too_large=1 body=", {}, ""},
      {"a large body under a large limit", "POST", "/big", big, {},
       [](Exchange& ex) { ex.Reply(Response::Text(200, std::string(ex.Req().body.size(), 'r'))); }, 200,
       std::string(big.size(), 'r'), {"Content-Length", std::to_string(big.size())}, ""},
      {"other methods reach the handler", "DELETE", "/thing", "", {},
       [](Exchange& ex) { ex.Reply(Response::Text(200, ex.Req().method)); }, 200, "DELETE", {}, ""},
      {"a PUT carries its body", "PUT", "/thing", "data", {},
       [](Exchange& ex) { ex.Reply(Response::Text(200, ex.Req().method + ":" + ex.Req().body)); }, 200, "PUT:data",
       {}, ""},
      {"Json sets the content type", "GET", "/json", "", {},
       [](Exchange& ex) { ex.Reply(Response::Json(201, R"({"ok":true})")); }, 201, R"({"ok":true})",
       {"Content-Type", "application/json"}, ""},
      {"a handler's own headers are kept", "GET", "/h", "", {},
       [](Exchange& ex) { ex.Reply(Response{200, {{"X-One", "1"}, {"Cache-Control", "no-store"}}, "b"}); }, 200, "b",
       {"Cache-Control", "no-store"}, "Content-Type"},
      {"a line break in a header value cannot add a header", "GET", "/split", "", {},
       [](Exchange& ex) { ex.Reply(Response{200, {{"X-Name", "a\r\nSet-Cookie: evil=1"}}, "ok"}); }, 200, "ok",
       {"X-Name", "a  Set-Cookie: evil=1"}, "Set-Cookie"},
      {"a second reply is ignored", "GET", "/twice", "", {},
       [](Exchange& ex) {
         ex.Reply(Response::Text(200, "first"));
         ex.Reply(Response::Text(500, "second"));
       },
       200, "first", {}, ""},
      {"no reply becomes 500", "GET", "/silent", "", {}, [](Exchange&) {}, 500, R"({"error":"internal error"})",
       {"Content-Type", "application/json"}, ""},
      {"a thrown exception becomes 500", "GET", "/throw", "", {},
       [](Exchange&) { throw std::runtime_error("boom"); }, 500, R"({"error":"internal error"})", {}, ""},
      {"a thrown non-exception becomes 500", "GET", "/throw42", "", {}, [](Exchange&) { throw 42; }, 500,
       R"({"error":"internal error"})", {}, ""},
      {"a throw after taking the stream, before writing, becomes 500", "GET", "/streamthrow", "", {},
       [](Exchange& ex) {
         // Taking the stream sends nothing by itself. The status is still open when the exception
         // arrives, which is why a proper 500 can go out.
         ex.Stream();
         throw std::runtime_error("boom");
       },
       500, R"({"error":"internal error"})", {}, ""},
      {"a plain request cannot become a WebSocket", "GET", "/ws", "", {},
       [](Exchange& ex) {
         // A failed accept leaves the request unanswered, so the handler can still reply, here
         // with the error's own text.
         auto ws = ex.AcceptWebSocket();
         ex.Reply(Response::Text(400, ws ? "accepted" : ws.error().Text()));
       },
       400, "not a websocket upgrade request", {}, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Set before the request is sent, since a server thread reads it as soon as the head is in.
      std::lock_guard lock(mu);
      current = c.handler;
    }
    ClientRequest req;
    req.method = c.method;
    req.url = Url(*server, c.target);
    req.body = c.body;
    req.headers = c.headers;
    req.timeout = 30s;
    auto resp = Do(req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.want_status);
    // Short bodies are compared so that a failure prints both; a long one is compared as a bool,
    // or a failure would print megabytes.
    if (resp->body.size() < 200) {
      EXPECT_EQ(resp->body, c.want_body);
    } else {
      EXPECT_TRUE(resp->body == c.want_body) << "body of " << resp->body.size() << " bytes differs";
    }
    // Header gives an optional, so a missing header fails this comparison too, as nullopt equals
    // no string.
    if (!c.want_header.first.empty()) {
      EXPECT_EQ(resp->Header(c.want_header.first), c.want_header.second);
    }
    if (!c.absent_header.empty()) {
      EXPECT_EQ(resp->Header(c.absent_header), std::nullopt);
    }
  }
}

// Sends each row's bytes in one go and judges the whole input once the server has closed. A row
// therefore has to end in something that makes the server close: an error, HTTP/1.0 or
// "Connection: close". A row without that would wait on an idle connection.
TEST(Server, RawRequestTable) {
  auto server = Serve([](Exchange& ex) {
    ex.Reply(Response::Text(200, ex.Req().method + " " + ex.Req().path + " " + ex.Req().body));
  });
  struct RawCase {
    std::string name;
    std::string send;
    std::vector<std::string> want;  // in order in the reply
  };
  // The HEAD row's length is that of the body a GET-like reply would carry: "HEAD /h " is 8
  // characters. The text wanted right after the blank line is the next status line, so a body sent
  // by mistake would break the match. In the pipelined row "Connection: close" must come after the
  // second reply, because only the third request asks for it.
  const RawCase cases[] = {
      {"garbage is a bad request", "NOT A REQUEST\r\n\r\n", {"HTTP/1.1 400 Bad Request"}},
      {"an oversized head is refused", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       {"HTTP/1.1 431"}},
      {"pipelined requests are answered in order",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
       "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"GET /a ", "POST /b xyz", "Connection: close", "GET /c "}},
      {"HTTP/1.0 gets its reply and the close", "GET /old HTTP/1.0\r\n\r\n", {"HTTP/1.0 200", "GET /old "}},
      {"HEAD gets the head without the body",
       "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 8\r\n\r\nHTTP/1.1 200 OK", "GET /after "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server->Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.send));
    EXPECT_TRUE(conn.WaitClosed());
    // Each search starts where the last match ended, so the fragments must appear in the listed
    // order and cannot overlap.
    std::size_t at = 0;
    for (const auto& w : c.want) {
      auto found = conn.input().find(w, at);
      ASSERT_NE(found, std::string::npos) << "missing " << w << " in " << conn.input().substr(0, 300);
      at = found + w.size();
    }
  }
}

// The client holds its body back until the interim reply arrives. A server that waited for the
// body first would leave both sides waiting.
TEST(Server, ExpectContinueSendsBodyAfterTheGoAhead) {
  auto server = Serve([](Exchange& ex) { ex.Reply(Response::Text(200, "got " + ex.Req().body)); });
  RawConn conn(server->Port());
  ASSERT_TRUE(conn.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n"));
  // Takes all that has arrived, so the comparison also shows that nothing but the interim reply
  // was sent before the body. What remains in the input afterwards starts with the final status
  // line.
  EXPECT_EQ(conn.Take(conn.input().size()), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send("hello"));
  ASSERT_TRUE(conn.ReadUntil("got hello"));
  EXPECT_TRUE(conn.input().starts_with("HTTP/1.1 200 OK\r\n"));
}

// Shows the reuse from both ends: curl counts the connections it opened, and the handler records
// the peer address, whose port would change with a new connection.
TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  auto server = Serve([&](Exchange& ex) {
    {
      std::lock_guard lock(mu);
      remotes.push_back(ex.Req().remote);
    }
    ex.Reply(Response::Text(200, ex.Req().path + ex.Req().body));
  });

  CURL* e = curl_easy_init();
  ASSERT_NE(e, nullptr);
  std::string got;
  KeepBodies(e, got);
  const std::string paths[] = {"/one", "/two", "/three", "/four"};
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    // KeepBodies appends, so the last reply has to be removed first.
    got.clear();
    std::string url = Url(*server, paths[i]);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // POSTFIELDS also switches the handle to POST, and curl keeps the pointer without copying,
    // which a string literal allows. HTTPGET in the other branch switches the fourth request back
    // to GET. The third reply is thus "/three+body".
    if (i == 2) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "+body");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
    // NUM_CONNECTS counts the connections opened by the last transfer alone: 1 for the first
    // request, 0 for each that reused it.
    long connects = -1;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, i == 0 ? 1 : 0) << paths[i];
    EXPECT_EQ(got, i == 2 ? paths[i] + "+body" : paths[i]);
  }
  curl_easy_cleanup(e);

  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), std::size(paths));
  EXPECT_TRUE(remotes[0].starts_with("127.0.0.1:")) << remotes[0];
  for (const auto& r : remotes) EXPECT_EQ(r, remotes[0]);
}

// Requests the run_inline hook picks are answered on the I/O thread: a run
// of them, pipelined on one kept connection and mixed with one that goes to
// a handler thread, comes back whole and in order, and only the other
// request ever started a handler thread. A thrown quick handler still gets
// its 500 and keeps the connection.
TEST(Server, InlineRoutesAnswerWithoutAHandlerThread) {
  // Guards quick_threads, which the handler fills on a server thread and the test reads at the
  // end.
  std::mutex mu;
  std::set<std::thread::id> quick_threads;
  Options opts;
  // The prefix decides the thread: /q1 to /q4 and /qthrow run inline, while /slow goes to a
  // handler thread.
  opts.run_inline = [](const Request& head) { return head.path.starts_with("/q"); };
  auto server = Serve(
      [&](Exchange& ex) {
        const std::string& path = ex.Req().path;
        if (path == "/qthrow") throw std::runtime_error("quick handler failed");
        if (path.starts_with("/q")) {
          std::lock_guard lock(mu);
          quick_threads.insert(std::this_thread::get_id());
        }
        ex.Reply(Response::Text(200, "<" + path + ">"));
      },
      opts);
  RawConn c(server->Port());
  std::string want;
  // The four requests go out without a reply being read in between, so the server may find several
  // of them waiting. The third one throws, and the fourth still has to be answered on the same
  // connection.
  for (const char* p : {"/q1", "/q2", "/qthrow", "/q3"}) {
    ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", p)));
  }
  ASSERT_TRUE(c.ReadUntil("</q3>")) << c.input();
  EXPECT_NE(c.input().find("</q1>"), std::string::npos);
  EXPECT_LT(c.input().find("</q1>"), c.input().find("</q2>"));
  EXPECT_NE(c.input().find("HTTP/1.1 500"), std::string::npos);
  // Must be checked before /slow is sent, as that request starts a thread which then stays as a
  // spare.
  EXPECT_EQ(server->ThreadsForTest(), 0);
  // Both requests are in one write, so the inline /q4 is already waiting while /slow is on its
  // handler thread; its reply must still come second.
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /q4 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadUntil("</q4>")) << c.input();
  EXPECT_LT(c.input().find("</slow>"), c.input().find("</q4>"));
  // One thread, for /slow. It is still counted because the default idle time of a spare thread is
  // 30 seconds.
  EXPECT_EQ(server->ThreadsForTest(), 1);
  std::lock_guard lock(mu);
  EXPECT_FALSE(quick_threads.empty());
  EXPECT_FALSE(quick_threads.contains(std::this_thread::get_id()));
}

// The client sends nothing at all, so this is the wait before the first request. The close comes
// without any reply, hence the empty input.
TEST(Server, IdleConnectionIsClosed) {
  Options opts;
  opts.keep_alive_timeout = 1s;
  auto server = Serve([](Exchange& ex) { ex.Reply(Response::Text(200, "ok")); }, opts);
  RawConn conn(server->Port());
  ASSERT_TRUE(conn.connected());
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_EQ(conn.input(), "");
}

// Each request arms the short head time-out and then the long idle one: the
// wait armed for the first must not close the connection idling in the second.
TEST(Server, AnIdleTimeOutLongerThanTheHeadOnesKeepsTheConnection) {
  Options opts;
  opts.keep_alive_timeout = 20s;
  opts.head_timeout = 300ms;
  auto server = Serve([](Exchange& ex) { ex.Reply(Response::Text(200, "<" + ex.Req().path + ">")); }, opts);
  RawConn conn(server->Port());
  ASSERT_TRUE(conn.connected());
  for (const std::string path : {"/a", "/b", "/c"}) {
    ASSERT_TRUE(conn.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil("<" + path + ">")) << conn.input();
    // A second without a close is more than three times the 300 ms head time-out, so a wait left
    // armed from the head would show here, while the 20 s idle one is still far off.
    EXPECT_FALSE(conn.WaitClosed(1s)) << "idle after " << path;
  }
}

// The handler and the client move in step: the handler waits after each piece until the client
// reports it. A server that held pieces back would let those waits run out and leave the count
// under 3.
TEST(Server, StreamSendsEachChunkAsItIsWritten) {
  const std::array<std::string, 3> pieces = {"one", "two", "three"};
  auto arrived = std::make_shared<std::array<Event, 3>>();
  auto seen_in_time = std::make_shared<std::atomic<int>>(0);
  // Captures by value, so the handler shares ownership of the events and the counter and has its
  // own copy of pieces.
  auto server = Serve([=](Exchange& ex) {
    auto& w = ex.Stream();
    if (!w.WriteHead(200, {{"Content-Type", "text/plain"}})) return;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!w.Write(pieces[i])) return;
      // The next piece goes only once the client holds this one.
      if ((*arrived)[i].WaitFor(10s)) ++*seen_in_time;
    }
  });
  std::string got;
  std::size_t next = 0;
  ClientRequest req;
  req.url = Url(*server, "/stream");
  req.timeout = 60s;
  // Chunks may arrive split or joined, so arrival is judged by the total length: the pieces are
  // complete at 3, 6 and 11 bytes. next keeps an event that was already closed from being closed
  // again. Returning true lets the transfer go on.
  req.on_body = [&](std::string_view chunk) {
    got += chunk;
    std::string want;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      want += pieces[i];
      if (i >= next && got.size() >= want.size()) {
        (*arrived)[i].Close();
        next = i + 1;
      }
    }
    return true;
  };
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("Transfer-Encoding"), "chunked");
  // The body went to on_body, so none is kept in the response.
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(got, "onetwothree");
  EXPECT_EQ(seen_in_time->load(), 3);
}

// Two writes of 3 bytes fill the declared 6; the third would make 7 and must be refused with an
// error rather than reach the client.
TEST(Server, StreamWithContentLengthIsNotChunked) {
  auto overrun = std::make_shared<std::string>();
  auto written = std::make_shared<Event>();
  auto server = Serve([=](Exchange& ex) {
    auto& w = ex.Stream();
    (void)w.WriteHead(200, {{"Content-Length", "6"}});
    (void)w.Write("abc");
    (void)w.Write("def");
    auto r = w.Write("x");
    *overrun = r ? "accepted" : r.error().Text();
    written->Close();
  });
  auto resp = Get(*server, "/fixed");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "abcdef");
  EXPECT_EQ(resp->Header("Content-Length"), "6");
  EXPECT_EQ(resp->Header("Transfer-Encoding"), std::nullopt);
  // The client has its reply complete after six bytes, perhaps before the handler has tried the
  // extra write, so overrun may be read only after this event.
  ASSERT_TRUE(written->WaitFor(20s));
  EXPECT_EQ(*overrun, "writing response: wrote more than the declared Content-Length");
}

// The handler writes the same body for HEAD and GET. For HEAD the bytes must not go out, as the
// client would take them for the start of the next reply, yet the connection has to stay usable.
TEST(Server, StreamedHeadReplyKeepsTheConnection) {
  auto server = Serve([](Exchange& ex) {
    auto& w = ex.Stream();
    (void)w.WriteHead(200, {{"Content-Length", "6"}});
    (void)w.Write("abcdef");
  });
  CURL* e = curl_easy_init();
  ASSERT_NE(e, nullptr);
  std::string got;
  const std::string url = Url(*server, "/f");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  KeepBodies(e, got);
  for (bool head : {true, false}) {
    // NOBODY makes the request a HEAD. Clearing it does not by itself ask for a GET, so HTTPGET is
    // set as well for the second round.
    curl_easy_setopt(e, CURLOPT_NOBODY, head ? 1L : 0L);
    if (!head) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
    long connects = -1;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, head ? 1 : 0) << (head ? "HEAD" : "GET after HEAD");
  }
  curl_easy_cleanup(e);
  // got is not cleared between the rounds, so a single "abcdef" means that the HEAD brought no
  // body.
  EXPECT_EQ(got, "abcdef");
}

// The client hangs up from its body callback after the first piece, and the handler, idle between
// writes, has to learn of it through its context alone.
TEST(Server, StreamContextEndsWhenTheClientLeaves) {
  auto finished = std::make_shared<Event>();
  auto saw_done = std::make_shared<std::atomic<bool>>(false);
  auto server = Serve([=](Exchange& ex) {
    auto& w = ex.Stream();
    // SleepFor gives false when the context ends before the time is up. If the write fails,
    // saw_done stays false and the test fails.
    if (w.Write("first")) *saw_done = !w.Ctx().SleepFor(30s);
    finished->Close();
  });
  ClientRequest req;
  req.url = Url(*server, "/live");
  req.timeout = 60s;
  std::string got;
  req.on_body = [&](std::string_view chunk) {
    got += chunk;
    return false;  // hang up after the first piece
  };
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(got, "first");
  // The wait is shorter than the handler's 30 s sleep, so a context that never ends cannot pass by
  // sleeping to the end.
  ASSERT_TRUE(finished->WaitFor(20s));
  EXPECT_TRUE(saw_done->load());
}

// The first server picks a free port and keeps it, and the second asks for the same one on the
// same host. Start has to return the error, with the address in its text, and the first server's
// address must be unaffected.
TEST(Server, StartReportsAnAddressInUse) {
  auto first = Serve([](Exchange& ex) { ex.Reply(Response::Text(200, "")); });
  Options opts;
  opts.port = first->Port();
  Server second(opts, [](Exchange&) {});
  auto r = second.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fmt::format("listen tcp 127.0.0.1:{}: address already in use", first->Port()));
  EXPECT_EQ(first->Addr(), fmt::format("127.0.0.1:{}", first->Port()));
}

// The poll would last 60 s; Stop has to cut it short through the request's context and still
// deliver the handler's reply.
TEST(Server, StopEndsALongPollThroughItsContext) {
  auto started = std::make_shared<Event>();
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto server = Serve([=](Exchange& ex) {
    started->Close();
    *woken = !ex.Req().ctx.SleepFor(60s);
    ex.Reply(Response::Json(200, "{}"));
  });
  std::optional<Result<ClientResponse>> result;
  // The request blocks until the poll is answered, so it needs a thread of its own. That thread
  // writes result, which is read only after the join.
  std::jthread client([&] { result = Get(*server, "/poll", 60s); });
  // Without this wait Stop could run before the request reached the handler, and there would be no
  // poll to end.
  ASSERT_TRUE(started->WaitFor(20s));
  server->Stop(10s);
  // Needs no wait, as Stop returns only once the handler threads are joined.
  EXPECT_TRUE(woken->load());
  client.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << (*result).error().Text();
  EXPECT_EQ((*result)->status, 200);
  EXPECT_EQ((*result)->body, "{}");
}

// The handler waits on release and heeds no context. The client must lose its connection at the 50
// ms deadline, while Stop itself must not return until the handler does.
TEST(Server, StopClosesAtTheDeadlineAndWaitsForAHandlerThatIgnoresIt) {
  auto started = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  auto server = Serve([=](Exchange& ex) {
    started->Close();
    release->Wait();
    ex.Reply(Response::Text(200, "late"));
    finished->Close();
  });
  std::optional<Result<ClientResponse>> result;
  std::jthread client([&] { result = Get(*server, "/stuck", 60s); });
  ASSERT_TRUE(started->WaitFor(20s));
  std::atomic<bool> stopped{false};
  // Stop blocks here until release is closed, which this test does itself, so it has to run on
  // another thread.
  std::jthread stopper([&] {
    server->Stop(50ms);
    stopped = true;
  });
  // The client returns once its connection is cut. Only then is it meaningful to check that Stop
  // is still waiting, and release must stay open until that check is made.
  client.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << "the client got an answer from a stopped server";
  EXPECT_FALSE(stopped.load()) << "Stop returned with a handler still running";
  release->Close();
  stopper.join();
  // Stop has returned by now, so a handler still unfinished would mean that it did not wait for
  // it.
  EXPECT_TRUE(finished->Closed());
}

// Handlers that wait for their context to end, each on a connection of its
// own, as long polls do.
struct LongPolls {
  std::mutex mu;  // guards started, ended
  std::condition_variable cv;
  // Counts the polls that have begun; ended holds the ids of those whose context is over, so a
  // test can tell which poll was woken and not only how many.
  int started = 0;
  std::set<std::string> ended;

  // The handler keeps a pointer to this object, so it must outlive the server; the tests declare
  // it before the server for that reason. Paths other than /poll are answered at once with
  // "quick".
  Handler Serve() {
    return [this](Exchange& ex) {
      const auto& r = ex.Req();
      if (r.path != "/poll") return ex.Reply(Response::Text(200, "quick"));
      auto id = r.Param("id").value_or("?");
      {
        std::lock_guard lock(mu);
        ++started;
      }
      cv.notify_all();
      (void)r.ctx.SleepFor(std::chrono::hours(1));
      {
        std::lock_guard lock(mu);
        ended.insert(id);
      }
      cv.notify_all();
      // When the client has left, this reply reaches nobody; when the server stops, it is the
      // answer the client is waiting for.
      ex.Reply(Response::Text(200, "ended " + id));
    };
  }
  // The predicate runs with mu held, so it may read started and ended directly but must not lock
  // mu again. False after 60 s without success.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, pred);
  }
};

// Opens n connections and sends one poll on each, with ids 0 to n-1, without reading any reply.
// The caller holds the clients: destroying the vector makes them leave. EXPECT is used because
// ASSERT needs a function returning void.
std::vector<std::unique_ptr<RawConn>> StartPolls(const Server& s, int n) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.Port()));
    EXPECT_TRUE(conns.back()->Send(fmt::format("GET /poll?id={} HTTP/1.1\r\nHost: x\r\n\r\n", i)));
  }
  return conns;
}

// Runs 300 blocked handlers at once and checks in turn that a new client is served, that one
// leaving client ends only its own poll, and that Stop lets the remaining 299 answer.
TEST(Server, LongPollsLeaveRoomForOthersEndWithTheirClientAndAnswerAtStop) {
  constexpr int kPolls = 300;
  constexpr int kGone = 7;
  LongPolls polls;
  auto server = Serve(polls.Serve());
  auto conns = StartPolls(*server, kPolls);
  ASSERT_TRUE(polls.WaitFor([&] { return polls.started == kPolls; })) << polls.started;
  // Each started handler is blocked on its own thread, so there are at least as many threads as
  // polls.
  EXPECT_GE(server->ThreadsForTest(), kPolls);

  // A new connection is answered while every poll holds its thread; it then
  // stays open, idle, for the Stop below.
  RawConn quick(server->Port());
  ASSERT_TRUE(quick.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(quick.ReadUntil("quick"));

  conns[kGone]->Close();
  // The closed client's poll reports its end, and the count taken next shows that it is the only
  // one to do so.
  ASSERT_TRUE(polls.WaitFor([&] { return polls.ended.contains(std::to_string(kGone)); }));
  {
    std::lock_guard lock(polls.mu);
    EXPECT_EQ(polls.ended.size(), 1u) << "a client's leaving ended other polls";
  }

  // Stop is allowed 60 s but measured against 30, so a Stop that merely waited for its deadline
  // fails even though it would return.
  auto before = std::chrono::steady_clock::now();
  server->Stop(60s);
  // The idle connection does not hold Stop until its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(server->ThreadsForTest(), 0);
  // The server is gone by now; the replies it wrote before closing are still there to be read from
  // each connection.
  for (int i = 0; i < kPolls; ++i) {
    if (i == kGone) continue;
    SCOPED_TRACE(i);
    auto want = fmt::format("ended {}", i);
    ASSERT_TRUE(conns[i]->ReadUntil(want)) << conns[i]->input();
    EXPECT_TRUE(conns[i]->input().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(conns[i]->input().find("Connection: close\r\n"), std::string::npos);
    // The search above would also find "ended 1" within "ended 12". Asking for it at the very end
    // pins the id, and shows that nothing follows the body.
    EXPECT_TRUE(conns[i]->input().ends_with(want));
    EXPECT_TRUE(conns[i]->WaitClosed());
  }
  EXPECT_TRUE(quick.WaitClosed());
}

// Twenty polls force twenty threads. Once their clients leave, the threads find no work, and after
// 200 ms idle they should go; a later request must still be served.
TEST(Server, SpareHandlerThreadsEnd) {
  constexpr int kPolls = 20;
  LongPolls polls;
  Options opts;
  opts.handler_thread_idle = 200ms;
  auto server = Serve(polls.Serve(), opts);
  {
    auto conns = StartPolls(*server, kPolls);
    ASSERT_TRUE(polls.WaitFor([&] { return polls.started == kPolls; }));
    EXPECT_GE(server->ThreadsForTest(), kPolls);
  }  // the clients leave, ending every poll
  // The idle time starts only when a handler has returned, so the polls have to be over before the
  // thread count can fall.
  ASSERT_TRUE(polls.WaitFor([&] { return polls.ended.size() == kPolls; }));
  zelt::testkit::WaitUntil([&] { return server->ThreadsForTest() <= 2; }, 20s);
  EXPECT_LE(server->ThreadsForTest(), 2);
  auto resp = Get(*server, "/after");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "quick");
}

// FNV-1a, to compare a body without keeping it.
constexpr std::uint64_t kHashStart = 14695981039346656037ull;
// Takes the running value, so a body can be hashed piece by piece: hashing "ab" and then "c" from
// that result equals hashing "abc". The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended into the high bits.
std::uint64_t Hash(std::uint64_t h, std::string_view data) {
  for (char c : data) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// Reads a streamed body to its end, counting pieces and bytes.
struct BodyCount {
  // The fields add up over the whole of one body, so a new object is needed for each. After a
  // failure they hold what had been read until then.
  std::size_t bytes = 0;
  std::size_t pieces = 0;
  std::uint64_t hash = kHashStart;
  std::string error;

  // True at the end of the body, false with error set when a read fails. piece is the buffer size
  // and must not be 0, because ReadBody takes no empty span. each runs after the totals include
  // the new piece.
  bool Read(Exchange& ex, std::size_t piece = 64 * 1024, const std::function<void(const BodyCount&)>& each = {}) {
    std::vector<char> buf(piece);
    for (;;) {
      auto n = ex.ReadBody(buf);
      if (!n) {
        error = n.error().Text();
        return false;
      }
      if (*n == 0) return true;
      ++pieces;
      bytes += *n;
      hash = Hash(hash, std::string_view(buf.data(), *n));
      if (each) each(*this);
    }
  }
};

// The same n gives the same bytes, and a shorter pattern is the start of a longer one. Unlike a
// single repeated letter, it makes a lost or swapped piece change the hash. The starting value
// must not be 0, since shifts and xors would then yield zeros for ever.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Sends 2 MiB of a 16 MiB body and holds back the rest until the handler reports its first
// megabyte. If the server gathered the body before running the handler, that report would never
// come.
TEST(Server, StreamedBodyIsReadPieceByPieceWhileItArrives) {
  const std::string body = Pattern(std::size_t{16} << 20);
  const std::size_t sent_first = std::size_t{2} << 20;
  auto got_first = std::make_shared<Event>();
  auto result = std::make_shared<BodyCount>();
  Options opts;
  // The limit applies to streamed bodies as well, so the default 1 MiB would make this upload
  // fail.
  opts.body_limit = [](const Request&) { return std::size_t{128} << 20; };
  opts.stream_body = [](const Request& head) { return head.path == "/upload"; };
  auto server = Serve(
      [=](Exchange& ex) {
        // The second request is not streamed, so its body is in Req().body. Its "ok" arrives
        // intact only if the upload was consumed to exactly its last byte.
        if (ex.Req().path != "/upload") return ex.Reply(Response::Text(200, "after " + ex.Req().body));
        bool ok = result->Read(ex, 64 * 1024, [&](const BodyCount& c) {
          // Runs again for each piece beyond the mark, so the event is closed many times over.
          if (c.bytes >= (std::size_t{1} << 20)) got_first->Close();
        });
        ex.Reply(Response::Text(ok ? 200 : 500, ok ? fmt::format("read {}", result->bytes) : result->error));
      },
      opts);

  RawConn c(server->Port());
  ASSERT_TRUE(c.Send(fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size())));
  ASSERT_TRUE(c.Send(std::string_view(body).substr(0, sent_first)));
  // The handler has its first megabyte while most of the body is unsent.
  ASSERT_TRUE(got_first->WaitFor(20s));
  ASSERT_TRUE(c.Send(std::string_view(body).substr(sent_first)));
  // The connection carries on after the streamed body.
  ASSERT_TRUE(c.Send("POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  ASSERT_TRUE(c.WaitClosed(60s));
  EXPECT_NE(c.input().find(fmt::format("read {}", body.size())), std::string::npos) << c.input().substr(0, 300);
  EXPECT_TRUE(c.input().ends_with("after ok")) << c.input().substr(0, 300);

  // The second reply has been received by now, and it follows the upload's handler on the same
  // connection, so result is no longer being written.
  EXPECT_EQ(result->bytes, body.size());
  EXPECT_EQ(result->hash, Hash(kHashStart, body));
  EXPECT_GT(result->pieces, 1u);
}

// Covers a streamed body at and beyond a cap of 102400 bytes, both with a declared length and
// chunked. The handler puts its own counts in the reply, so the client can see how far the reading
// got.
TEST(Server, StreamedBodyCapTable) {
  constexpr std::size_t kCap = 100 * 1024;
  Options opts;
  opts.body_limit = [](const Request&) { return kCap; };
  opts.stream_body = [](const Request& head) { return head.path != "/whole"; };
  auto server = Serve(
      [](Exchange& ex) {
        // Answers without touching the body. The unread bytes would otherwise be taken for the
        // next request, hence the close the row expects.
        if (ex.Req().path == "/ignore") return ex.Reply(Response::Text(200, "not read"));
        BodyCount c;
        bool ok = c.Read(ex, 16 * 1024);
        // The flag is set on the request during the failing read, so it is looked at only after
        // Read; it tells a body over the cap from a client that went away or stalled.
        if (!ok && ex.Req().body_too_large) {
          return ex.Reply(Response::Text(413, fmt::format("{} after {}", c.error, c.bytes)));
        }
        // The last number is the size of the body kept in the request: 0 when streamed. On /whole
        // ReadBody gives 0 at once, so the 1000 bytes show up there instead, as "read 0 1000".
        ex.Reply(Response::Text(ok ? 200 : 500,
                                fmt::format("{} {} {}", ok ? "read" : c.error, c.bytes, ex.Req().body.size())));
      },
      opts);
  struct CapCase {
    std::string name;
    std::string path;
    std::size_t size;
    bool chunked;
    int want_status;
    std::string want_body;
    std::string want_connection;
  };
  // A declared length of 307200 is known to be too large from the head, so the failure comes after
  // 0 bytes. A chunked body shows its size only as it arrives, so how much was read first is not
  // fixed; that row leaves the wanted body empty and is checked by its form.
  const CapCase cases[] = {
      {"a body at the cap is read", "/up", kCap, false, 200, fmt::format("read {} 0", kCap), ""},
      {"a chunked body at the cap is read", "/up", kCap, true, 200, fmt::format("read {} 0", kCap), ""},
      {"a declared length past the cap fails before any read", "/up", 3 * kCap, false, 413,
       "request body too large after 0", "close"},
      {"a chunked body fails once it passes the cap", "/up", 3 * kCap, true, 413, "", "close"},
      {"a reply before the body is read closes the connection", "/ignore", 3 * kCap, false, 200, "not read",
       "close"},
      {"an empty body on a streamed route", "/up", 0, false, 200, "read 0 0", ""},
      {"a route that does not stream keeps the body whole", "/whole", 1000, false, 200, "read 0 1000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.method = "POST";
    req.url = Url(*server, c.path);
    req.body = Pattern(c.size);
    if (c.chunked) req.headers = {{"Transfer-Encoding", "chunked"}};
    req.timeout = 30s;
    auto resp = Do(req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.want_status) << resp->body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(resp->body, c.want_body);
    }
    if (c.want_status == 413 && c.want_body.empty()) {
      // What was read before the cap stayed under it.
      auto after = resp->body.rfind(' ');
      ASSERT_NE(after, std::string::npos) << resp->body;
      EXPECT_TRUE(resp->body.starts_with("request body too large after ")) << resp->body;
      // The count follows the last space of the reply. It may be anything up to the cap, but never
      // more.
      EXPECT_LE(std::stoul(resp->body.substr(after + 1)), kCap);
    }
    if (!c.want_connection.empty()) {
      EXPECT_EQ(resp->Header("Connection"), c.want_connection);
    }
  }
}

// Stalls the client in each phase and expects the server to close without a reply. The waits end
// at 20 s, well before the 60 s idle time-out, so only the head or body time-out can satisfy them.
TEST(Server, PhaseTimeoutsCloseStalledClients) {
  Options opts;
  opts.keep_alive_timeout = 60s;  // only the phase under test can close
  opts.head_timeout = 1s;
  opts.body_timeout = 1s;
  opts.stream_body = [](const Request& head) { return head.path == "/stream"; };
  auto stream_error = std::make_shared<std::string>();
  auto stream_ended = std::make_shared<Event>();
  auto server = Serve(
      [=](Exchange& ex) {
        if (ex.Req().path == "/stream") {
          BodyCount c;
          if (!c.Read(ex)) *stream_error = c.error;
          stream_ended->Close();
        }
        ex.Reply(Response::Text(200, "answered"));
      },
      opts);
  struct StallCase {
    std::string name;
    std::string send;
    std::string trickle;  // sent again and again until the server closes
    bool streamed;
  };
  // The trickling row sends a new header line about every 200 ms. The head time-out runs from the
  // first byte and does not start afresh with new ones, so after about a second it must close this
  // client as well.
  const StallCase cases[] = {
      {"half a head", "GET /x HTTP/1.1\r\nHost: x\r\n", "", false},
      {"a head that trickles in", "GET /x HTTP/1.1\r\nHost: x\r\n", "X-Slow: 1\r\n", false},
      {"a body that stops", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", "", false},
      {"a streamed body that stops",
       "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server->Port());
    ASSERT_TRUE(conn.Send(c.send));
    bool closed = false;
    if (c.trickle.empty()) {
      closed = conn.WaitClosed(20s);
    } else {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!closed && std::chrono::steady_clock::now() < deadline) {
        // The short wait paces the lines and looks for the close. A failed send counts as closed
        // too, since the close may be noticed there first.
        closed = !conn.Send(c.trickle) || conn.WaitClosed(200ms);
      }
    }
    EXPECT_TRUE(closed);
    // Holds for the streamed row as well: its handler still calls Reply after the failed read, but
    // the connection has ended by then.
    EXPECT_EQ(conn.input(), "");
    if (c.streamed) {
      // The client may see the close before the handler has stored its error, so the event has to
      // come first.
      ASSERT_TRUE(stream_ended->WaitFor(20s));
      EXPECT_TRUE(stream_error->starts_with("reading request body: ")) << *stream_error;
    }
  }
}

// Puts a 2.5 s pause into a plain handler, between two stream writes and between two body reads,
// with the idle, head and body time-outs all at 1 s. None of them may run while the handler is at
// work.
TEST(Server, HandlersOutliveThePhaseTimeouts) {
  constexpr auto kWork = 2500ms;  // longer than every time-out below
  Options opts;
  opts.keep_alive_timeout = 1s;
  opts.head_timeout = 1s;
  opts.body_timeout = 1s;
  opts.stream_body = [](const Request& head) { return head.path == "/upload"; };
  auto server = Serve(
      [=](Exchange& ex) {
        const auto& r = ex.Req();
        if (r.path == "/poll") {
          bool cut = !r.ctx.SleepFor(kWork);
          return ex.Reply(Response::Text(200, cut ? "cut" : "waited"));
        }
        if (r.path == "/slow") {
          auto& w = ex.Stream();
          // No WriteHead comes before this, so the head goes out with the first write; the test
          // expects its status to be 200.
          if (!w.Write("first ")) return;
          if (!w.Ctx().SleepFor(kWork)) return;
          (void)w.Write("second");
          return;
        }
        // A pause between two reads of a streamed body.
        std::vector<char> piece(4096);
        // Takes at most 4096 of the 102400 bytes, so there is more to read after the pause. The
        // total in the reply is this piece plus the rest.
        auto first = ex.ReadBody(piece);
        if (!first || !r.ctx.SleepFor(kWork)) return ex.Reply(Response::Text(500, "cut"));
        BodyCount rest;
        bool ok = rest.Read(ex);
        ex.Reply(Response::Text(ok ? 200 : 500, ok ? fmt::format("read {}", *first + rest.bytes) : rest.error));
      },
      opts);
  struct SlowCase {
    std::string path;
    std::string body;
    std::string want;
  };
  const SlowCase cases[] = {
      {"/poll", "", "waited"},
      {"/slow", "", "first second"},
      {"/upload", std::string(100 * 1024, 'u'), fmt::format("read {}", 100 * 1024)},
  };
  // Sized before the threads start, so each writes its own element and needs no lock. The error
  // put in each slot makes a request that never ran fail the check.
  std::vector<Result<ClientResponse>> results(std::size(cases), Errorf("not run"));
  {
    // The three requests run side by side, so the test waits for about one pause and not three.
    // Leaving the block joins them, which makes results readable.
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // i is captured by value because the loop changes it while the thread runs.
      clients.emplace_back([&, i] {
        ClientRequest req;
        req.method = cases[i].body.empty() ? "GET" : "POST";
        req.url = Url(*server, cases[i].path);
        req.body = cases[i].body;
        req.timeout = 60s;
        results[i] = Do(req);
      });
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    ASSERT_TRUE(results[i]) << results[i].error().Text();
    EXPECT_EQ(results[i]->status, 200);
    EXPECT_EQ(results[i]->body, cases[i].want);
  }
}

// ---- WebSocket, through a minimal client of our own ----

std::string ClientFrame(std::uint8_t opcode, std::string_view payload) {
  // RFC 6455 requires a client to mask its frames. The key travels in the frame itself, so a fixed
  // one serves as well as a random one.
  const std::array<std::uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  // The top bit marks the final frame, so the message is complete in this one: text, opcode 0x1,
  // gives 0x81.
  f += static_cast<char>(0x80 | opcode);
  // A length under 126 fits the second byte beside the mask bit. A longer one is announced by 126
  // and follows in two bytes, high byte first: 300 is sent as 0x01 0x2c. The payload must not
  // exceed 65535 bytes, as the 64-bit form is not written here.
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  for (auto m : mask) f += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

struct Frame {
  int opcode = -1;
  std::string payload;
};

// Reads one unmasked server frame; opcode -1 when none arrives.
Frame ReadFrame(RawConn& c) {
  // Bytes are only looked at until the whole frame has arrived and are taken out after that, so a
  // frame that stays incomplete leaves the input as it was.
  if (!c.ReadAtLeast(2)) return {};
  auto b0 = static_cast<std::uint8_t>(c.input()[0]);
  auto b1 = static_cast<std::uint8_t>(c.input()[1]);
  std::size_t head = 2;
  std::uint64_t len = b1 & 0x7f;
  // 126 means that the real length is in the next two bytes, high byte first. The 64-bit form,
  // 127, is not read and gives the same -1 as a missing frame.
  if (len == 126) {
    if (!c.ReadAtLeast(4)) return {};
    len = (static_cast<std::uint8_t>(c.input()[2]) << 8) | static_cast<std::uint8_t>(c.input()[3]);
    head = 4;
  } else if (len == 127) {
    return {};
  }
  if (!c.ReadAtLeast(head + len)) return {};
  c.Take(head);
  // Keeps the low four bits, the opcode, and drops the final-frame bit, so the parts of a
  // fragmented message would come back as separate frames.
  return Frame{b0 & 0x0f, c.Take(len)};
}

// Opens a WebSocket with the key from RFC 6455's example.
bool Handshake(RawConn& c) {
  c.Send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (!c.ReadUntil("\r\n\r\n")) return false;
  // Takes the head with its blank line and no more: frames sent right after the upgrade may
  // already be in the input and belong to ReadFrame.
  auto end = c.input().find("\r\n\r\n") + 4;
  std::string head = c.Take(end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  // The accept value is computed from the key in the request, so a fixed key has one right answer.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  return head.starts_with("HTTP/1.1 101");
}

// Follows one connection from a short text through a long one and a ping to the close, checking
// the frames the client gets and the error that ends the handler's loop.
TEST(WebSocket, EchoesTextAnswersPingsAndEndsOnClose) {
  auto ended = std::make_shared<Event>();
  auto end_reason = std::make_shared<std::string>();
  auto server = Serve([=](Exchange& ex) {
    if (!ex.IsUpgrade()) return ex.Reply(Response::Text(400, "upgrade only"));
    auto ws = ex.AcceptWebSocket();
    if (!ws) return;
    for (;;) {
      auto msg = (*ws)->Receive();
      if (!msg) {
        *end_reason = msg.error().Text();
        break;
      }
      if (!(*ws)->SendText("echo:" + *msg)) break;
    }
    ended->Close();
  });
  RawConn c(server->Port());
  ASSERT_TRUE(Handshake(c));

  ASSERT_TRUE(c.Send(ClientFrame(0x1, "hello")));
  auto f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 0x1);
  EXPECT_EQ(f.payload, "echo:hello");

  // 300 characters are too long for the one-byte length, so both the message and its 305-byte echo
  // use the two-byte form.
  std::string long_text(300, 'w');
  ASSERT_TRUE(c.Send(ClientFrame(0x1, long_text)));
  f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 0x1);
  EXPECT_EQ(f.payload, "echo:" + long_text);

  // The pong carries the ping's payload. The handler never gets to see the ping, or "echo:p1"
  // would arrive instead.
  ASSERT_TRUE(c.Send(ClientFrame(0x9, "p1")));
  f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 0xA);
  EXPECT_EQ(f.payload, "p1");

  // A browser's close: send the frame, read the answer and the end of the
  // stream, then close its own side.
  ASSERT_TRUE(c.Send(ClientFrame(0x8, std::string("\x03\xe8", 2))));
  // The server's close frame repeats the status sent, 0x03e8, which is 1000 for a normal closure.
  // Its length is given explicitly where the string is built, as these are bytes and not text.
  f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 0x8);
  EXPECT_EQ(f.payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(c.WaitClosed());
  c.ShutdownWrite();
  ASSERT_TRUE(ended->WaitFor(20s));
  EXPECT_EQ(*end_reason, "websocket closed");
}

// Four threads send 50 numbered messages each over one socket. Frames mixed into each other would
// break the parsing, and lost or reordered ones would break the counts.
TEST(WebSocket, SendTextIsSafeFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  auto server = Serve([](Exchange& ex) {
    auto ws = ex.AcceptWebSocket();
    if (!ws) return;
    {
      // The inner block joins the senders before Close is called and before the handler returns,
      // after which the socket is no longer theirs to use.
      std::vector<std::jthread> senders;
      for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([ws = *ws, t] {
          for (int i = 0; i < kEach; ++i) (void)ws->SendText(fmt::format("{}:{}", t, i));
        });
      }
    }
    (*ws)->Close();
  });
  RawConn c(server->Port());
  ASSERT_TRUE(Handshake(c));
  // The next number expected from each sender. Messages of different threads may interleave
  // freely, but those of one thread must come as 0, 1, 2 and so on.
  std::array<int, kThreads> next{};
  int texts = 0;
  for (;;) {
    auto f = ReadFrame(c);
    ASSERT_NE(f.opcode, -1) << "after " << texts << " messages";
    if (f.opcode == 0x8) break;
    ASSERT_EQ(f.opcode, 0x1);
    auto colon = f.payload.find(':');
    ASSERT_NE(colon, std::string::npos) << f.payload;
    int t = std::stoi(f.payload.substr(0, colon));
    int i = std::stoi(f.payload.substr(colon + 1));
    // Checked before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << f.payload;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    ++texts;
  }
  EXPECT_EQ(texts, kThreads * kEach);
  ASSERT_TRUE(c.Send(ClientFrame(0x8, std::string("\x03\xe8", 2))));
  EXPECT_TRUE(c.WaitClosed());
}

// The client stays silent after the handshake, so Close would block if it waited for an answer.
// The handler also sends once more after closing; the frame the client reads first must still be
// the close.
TEST(WebSocket, CloseDoesNotWaitForThePeer) {
  auto closed = std::make_shared<Event>();
  auto server = Serve([=](Exchange& ex) {
    auto ws = ex.AcceptWebSocket();
    if (!ws) return;
    (*ws)->Close();
    closed->Close();
    (void)(*ws)->SendText("too late");
  });
  RawConn c(server->Port());
  ASSERT_TRUE(Handshake(c));
  // This client never answers the close.
  EXPECT_TRUE(closed->WaitFor(20s));
  auto f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 0x8);
}

// The handler sits in Receive with no message coming, so Stop has to make that call fail for the
// loop to end.
TEST(WebSocket, StopEndsAReceivingHandler) {
  auto accepted = std::make_shared<Event>();
  auto ended = std::make_shared<Event>();
  auto server = Serve([=](Exchange& ex) {
    auto ws = ex.AcceptWebSocket();
    if (!ws) return;
    accepted->Close();
    while ((*ws)->Receive()) {
    }
    ended->Close();
  });
  RawConn c(server->Port());
  ASSERT_TRUE(Handshake(c));
  // Makes sure the upgrade is complete on the handler's side, so that Stop meets an open WebSocket
  // and not a request still being accepted.
  ASSERT_TRUE(accepted->WaitFor(20s));
  server->Stop(10s);
  // Checked without a wait, because Stop joins the handler's thread before it returns.
  EXPECT_TRUE(ended->Closed());
  EXPECT_TRUE(c.WaitClosed());
}

}  // namespace
}  // namespace base::http
