#include "base/http/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/signal.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Server> Serve(Handler h, Options o = {}) {
  auto s = std::make_unique<Server>(std::move(o), std::move(h));
  auto started = s->Start();
  EXPECT_TRUE(started) << started.error().Text();
  return s;
}

std::string Url(const Server& s, std::string_view target) { return fmt::format("http://{}{}", s.Addr(), target); }

// A plain TCP client for what the HTTP client does not show: raw request
// bytes, WebSocket frames, a connection's end.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the input holds pattern; false on end of stream or after 10 s.
  bool ReadUntil(std::string_view pattern) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (in_.find(pattern) == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }
  bool ReadAtLeast(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (in_.size() < n) {
      if (!Fill(deadline)) return false;
    }
    return true;
  }
  // True once the server has closed the connection (within 10 s).
  bool WaitClosed() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Fill(deadline)) {
    }
    return eof_;
  }
  // Removes and returns the first n bytes read.
  std::string Take(std::size_t n) {
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
  }
  const std::string& input() const { return in_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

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

TEST(Server, RequestResponseTable) {
  std::mutex mu;
  Handler current;
  Options opts;
  opts.body_limit = [](const Request& head) -> std::size_t {
    if (head.path == "/small") return 8;
    if (head.path == "/big") return std::size_t{4} << 20;
    return std::size_t{1} << 20;
  };
  auto server = Serve(
      [&](Exchange& ex) {
        Handler h;
        {
          std::lock_guard lock(mu);
          h = current;
        }
        h(ex);
      },
      opts);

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
         ex.Stream();
         throw std::runtime_error("boom");
       },
       500, R"({"error":"internal error"})", {}, ""},
      {"a plain request cannot become a WebSocket", "GET", "/ws", "", {},
       [](Exchange& ex) {
         auto ws = ex.AcceptWebSocket();
         ex.Reply(Response::Text(400, ws ? "accepted" : ws.error().Text()));
       },
       400, "not a websocket upgrade request", {}, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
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
    if (resp->body.size() < 200) {
      EXPECT_EQ(resp->body, c.want_body);
    } else {
      EXPECT_TRUE(resp->body == c.want_body) << "body of " << resp->body.size() << " bytes differs";
    }
    if (!c.want_header.first.empty()) {
      EXPECT_EQ(resp->Header(c.want_header.first), c.want_header.second);
    }
    if (!c.absent_header.empty()) {
      EXPECT_EQ(resp->Header(c.absent_header), std::nullopt);
    }
  }
}

TEST(Server, RawRequestTable) {
  auto server = Serve([](Exchange& ex) {
    ex.Reply(Response::Text(200, ex.Req().method + " " + ex.Req().path + " " + ex.Req().body));
  });
  struct RawCase {
    std::string name;
    std::string send;
    std::vector<std::string> want;  // in order in the reply
  };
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
    std::size_t at = 0;
    for (const auto& w : c.want) {
      auto found = conn.input().find(w, at);
      ASSERT_NE(found, std::string::npos) << "missing " << w << " in " << conn.input().substr(0, 300);
      at = found + w.size();
    }
  }
}

TEST(Server, ExpectContinueSendsBodyAfterTheGoAhead) {
  auto server = Serve([](Exchange& ex) { ex.Reply(Response::Text(200, "got " + ex.Req().body)); });
  RawConn conn(server->Port());
  ASSERT_TRUE(conn.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(conn.Take(conn.input().size()), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send("hello"));
  ASSERT_TRUE(conn.ReadUntil("got hello"));
  EXPECT_TRUE(conn.input().starts_with("HTTP/1.1 200 OK\r\n"));
}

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
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  const std::string paths[] = {"/one", "/two", "/three", "/four"};
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    got.clear();
    std::string url = Url(*server, paths[i]);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    if (i == 2) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "+body");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    ASSERT_EQ(curl_easy_perform(e), CURLE_OK);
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

TEST(Server, IdleConnectionIsClosed) {
  Options opts;
  opts.idle_timeout = 1s;
  auto server = Serve([](Exchange& ex) { ex.Reply(Response::Text(200, "ok")); }, opts);
  RawConn conn(server->Port());
  ASSERT_TRUE(conn.connected());
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_EQ(conn.input(), "");
}

TEST(Server, StreamSendsEachChunkAsItIsWritten) {
  const std::array<std::string, 3> pieces = {"one", "two", "three"};
  auto arrived = std::make_shared<std::array<Event, 3>>();
  auto seen_in_time = std::make_shared<std::atomic<int>>(0);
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
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(got, "onetwothree");
  EXPECT_EQ(seen_in_time->load(), 3);
}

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
  ClientRequest req;
  req.url = Url(*server, "/fixed");
  req.timeout = 30s;
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "abcdef");
  EXPECT_EQ(resp->Header("Content-Length"), "6");
  EXPECT_EQ(resp->Header("Transfer-Encoding"), std::nullopt);
  ASSERT_TRUE(written->WaitFor(20s));
  EXPECT_EQ(*overrun, "writing response: wrote more than the declared Content-Length");
}

TEST(Server, StreamContextEndsWhenTheClientLeaves) {
  auto finished = std::make_shared<Event>();
  auto saw_done = std::make_shared<std::atomic<bool>>(false);
  auto server = Serve([=](Exchange& ex) {
    auto& w = ex.Stream();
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
  ASSERT_TRUE(finished->WaitFor(20s));
  EXPECT_TRUE(saw_done->load());
}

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

TEST(Server, StopEndsALongPollThroughItsContext) {
  auto started = std::make_shared<Event>();
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto server = Serve([=](Exchange& ex) {
    started->Close();
    *woken = !ex.Req().ctx.SleepFor(60s);
    ex.Reply(Response::Json(200, "{}"));
  });
  std::optional<Result<ClientResponse>> result;
  std::jthread client([&] {
    ClientRequest req;
    req.url = Url(*server, "/poll");
    req.timeout = 60s;
    result = Do(req);
  });
  ASSERT_TRUE(started->WaitFor(20s));
  server->Stop(10s);
  EXPECT_TRUE(woken->load());
  client.join();
  ASSERT_TRUE(result.has_value());
}

TEST(Server, StopGivesUpOnAHandlerThatIgnoresIt) {
  auto started = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  auto finished = std::make_shared<Event>();
  auto state_gone = std::make_shared<Event>();
  std::shared_ptr<void> token(nullptr, [state_gone](void*) { state_gone->Close(); });
  auto server = Serve([=, token = std::move(token)](Exchange& ex) {
    started->Close();
    release->Wait();
    ex.Reply(Response::Text(200, "late"));
    finished->Close();
  });
  std::optional<Result<ClientResponse>> result;
  std::jthread client([&] {
    ClientRequest req;
    req.url = Url(*server, "/stuck");
    req.timeout = 60s;
    result = Do(req);
  });
  ASSERT_TRUE(started->WaitFor(20s));
  server->Stop(50ms);
  client.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << "the client got an answer from a stopped server";
  EXPECT_FALSE(finished->Closed());
  server.reset();
  release->Close();
  EXPECT_TRUE(finished->WaitFor(20s));
  // The worker lets go of the server's state once the handler is done.
  EXPECT_TRUE(state_gone->WaitFor(20s));
}

// ---- WebSocket, through a minimal client of our own ----

std::string ClientFrame(std::uint8_t opcode, std::string_view payload) {
  const std::array<std::uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f += static_cast<char>(0x80 | opcode);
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
  if (!c.ReadAtLeast(2)) return {};
  auto b0 = static_cast<std::uint8_t>(c.input()[0]);
  auto b1 = static_cast<std::uint8_t>(c.input()[1]);
  std::size_t head = 2;
  std::uint64_t len = b1 & 0x7f;
  if (len == 126) {
    if (!c.ReadAtLeast(4)) return {};
    len = (static_cast<std::uint8_t>(c.input()[2]) << 8) | static_cast<std::uint8_t>(c.input()[3]);
    head = 4;
  } else if (len == 127) {
    return {};
  }
  if (!c.ReadAtLeast(head + len)) return {};
  c.Take(head);
  return Frame{b0 & 0x0f, c.Take(len)};
}

// Opens a WebSocket with the key from RFC 6455's example.
bool Handshake(RawConn& c) {
  c.Send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (!c.ReadUntil("\r\n\r\n")) return false;
  auto end = c.input().find("\r\n\r\n") + 4;
  std::string head = c.Take(end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  return head.starts_with("HTTP/1.1 101");
}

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

  std::string long_text(300, 'w');
  ASSERT_TRUE(c.Send(ClientFrame(0x1, long_text)));
  f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 0x1);
  EXPECT_EQ(f.payload, "echo:" + long_text);

  ASSERT_TRUE(c.Send(ClientFrame(0x9, "p1")));
  f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 0xA);
  EXPECT_EQ(f.payload, "p1");

  // A browser's close: send the frame, read the answer and the end of the
  // stream, then close its own side.
  ASSERT_TRUE(c.Send(ClientFrame(0x8, std::string("\x03\xe8", 2))));
  f = ReadFrame(c);
  EXPECT_EQ(f.opcode, 0x8);
  EXPECT_EQ(f.payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(c.WaitClosed());
  c.ShutdownWrite();
  ASSERT_TRUE(ended->WaitFor(20s));
  EXPECT_EQ(*end_reason, "websocket closed");
}

TEST(WebSocket, SendTextIsSafeFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  auto server = Serve([](Exchange& ex) {
    auto ws = ex.AcceptWebSocket();
    if (!ws) return;
    {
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
    ASSERT_TRUE(t >= 0 && t < kThreads) << f.payload;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    ++texts;
  }
  EXPECT_EQ(texts, kThreads * kEach);
  ASSERT_TRUE(c.Send(ClientFrame(0x8, std::string("\x03\xe8", 2))));
  EXPECT_TRUE(c.WaitClosed());
}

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
  ASSERT_TRUE(accepted->WaitFor(20s));
  server->Stop(10s);
  EXPECT_TRUE(ended->Closed());
  EXPECT_TRUE(c.WaitClosed());
}

}  // namespace
}  // namespace base::http
