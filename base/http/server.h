#pragma once
// A small HTTP/1.1 server with WebSocket upgrades, for the dashboard, the node
// API and the test fakes. Every running handler has a thread of its own,
// started when a request finds no spare one, so a handler may block (a long
// poll, a streamed reply, a large upload) without holding up other requests;
// a spare thread ends after Options::handler_thread_idle without work. Quick
// routes (Options::run_inline) are answered on the I/O thread instead. The
// networking library stays inside server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, matched without regard to case.
std::optional<std::string> FindHeader(const Headers& h, std::string_view name);

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, without the query
  std::string query;   // raw query text after '?', without it
  Headers headers;
  std::string body;             // empty when the route streams it (Exchange::ReadBody)
  bool body_too_large = false;  // the body passed the route's limit and was dropped
  std::string remote;           // peer address "ip:port"
  std::string local;            // the address it came in on, "ip:port" ("[ip6]:port")
  bool tls = false;             // it came over TLS
  Context ctx;                  // done when the client disconnects or the server stops

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
  // A query parameter, percent-decoded; nullopt when absent.
  std::optional<std::string> Param(std::string_view name) const;
  // Every query parameter with its first value, percent-decoded.
  std::map<std::string, std::string> Params() const;
};

struct Response {
  int status = 200;
  Headers headers{};
  std::string body{};

  static Response Json(int status, std::string body);
  static Response Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// A reply written piece by piece (multipart streams, large files). The head
// goes out with the first write; a write fails once the client has gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends status and headers; without a Content-Length the body is chunked.
  virtual Result<void> WriteHead(int status, const Headers& headers) = 0;
  virtual Result<void> Write(std::string_view data) = 0;
  // Done when the client disconnects or the server stops.
  virtual const Context& Ctx() const = 0;
};

// One upgraded WebSocket connection. Send may be called from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual Result<void> SendText(std::string_view text) = 0;
  // The next text message; an error once the connection has closed.
  virtual Result<std::string> Receive() = 0;
  virtual void Close() = 0;
};

// What a handler may do with one request: answer it whole, stream it, or
// (for an upgrade request) take it over as a WebSocket.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& Req() const = 0;
  // Answers with a whole response.
  virtual void Reply(Response r) = 0;
  // Takes over the reply as a stream; the handler writes until it returns.
  virtual StreamWriter& Stream() = 0;
  // True for a WebSocket upgrade request.
  virtual bool IsUpgrade() const = 0;
  // Accepts the upgrade; the handler then owns the socket until it returns.
  virtual Result<WebSocket*> AcceptWebSocket() = 0;
  // Reads the next piece of a streamed body (Options::stream_body) into
  // `into`, which must not be empty, and returns its size; 0 once the body
  // has been read whole, and always 0 for a body that was not streamed (it is
  // in Req().body). Fails when the client goes away, when no byte comes for
  // Options::body_timeout, or when the body passes the route's body_limit:
  // then Req().body_too_large is set, nothing more is read and the handler
  // gives the answer (413 as a rule). A reply sent before the body has been
  // read whole closes the connection after it.
  virtual Result<std::size_t> ReadBody(std::span<char> into) = 0;
};

using Handler = std::function<void(Exchange&)>;

// An accept hook's answer for one connection.
struct Admission {
  bool admitted = false;
  std::function<void()> release;  // run once, when the admitted connection closes
};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 lets the system pick
  // The largest body read for a request head; a larger body sets
  // body_too_large (a streamed one fails ReadBody once past it).
  std::function<std::size_t(const Request& head)> body_limit = [](const Request&) {
    return std::size_t{1} << 20;
  };
  // True for a request whose handler reads the body itself with
  // Exchange::ReadBody, running as soon as the head is in; unset, no body is
  // streamed. A request without a body is never streamed.
  std::function<bool(const Request& head)> stream_body;
  // True for a request whose handler is quick and never blocks (a page held
  // in memory, a small read): it runs on the I/O thread that read the
  // request, without the hand-off to a handler thread and back. Upgrades and
  // streamed bodies always get a thread of their own.
  std::function<bool(const Request& head)> run_inline;

  // Asked with the remote "ip:port" of every accepted connection before a
  // byte of it is read or written; a refused one is closed at once. Runs on
  // an I/O thread, so it must be quick.
  std::function<Admission(const std::string& remote)> accept;

  // A certificate chain and its private key (PEM). With them a connection
  // whose first byte opens a TLS handshake speaks TLS 1.2 or later, with
  // http/1.1 the only application protocol it agrees to, and any other
  // speaks plain HTTP on the same port. The first byte, and the handshake
  // after it, must come within sniff_timeout.
  std::string tls_chain_pem;
  std::string tls_key_pem;
  std::chrono::milliseconds sniff_timeout = std::chrono::seconds(10);

  // Time-outs by phase, each ending the connection; zero turns one off. None
  // runs while a handler works between its reads and writes, so a long poll
  // or a slow streamed reply is never cut.
  // Between requests, and before the first; a WebSocket that answers no ping.
  std::chrono::milliseconds keep_alive_timeout = std::chrono::seconds(120);
  // The whole request head, from its first byte.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // A request body in which no byte arrives for this long.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  // One write to a client that does not take the bytes.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(120);

  // How long a spare handler thread waits for work before it ends.
  std::chrono::milliseconds handler_thread_idle = std::chrono::seconds(30);
};

class Server {
 public:
  Server(Options opts, Handler handler);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving in background threads; fails also for a
  // certificate or key that does not load.
  Result<void> Start();
  // The bound port (after Start).
  std::uint16_t Port() const;
  // "host:port" of the listener.
  std::string Addr() const;
  // Stops accepting, closes idle connections at once and ends every
  // request's context, so that long polls answer; replies under way are
  // written, and what is still open after timeout is closed. Returns when
  // every connection is closed and every thread joined, so a handler that
  // heeds neither its context nor a failed write holds it until it returns.
  // Not to be called from a handler.
  void Stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Handler threads alive, busy or spare.
  int ThreadsForTest() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of a URL component ('+' is a space only when plus_is_space).
std::string PercentDecode(std::string_view s, bool plus_is_space = false);
// Percent-encoding of a query value: A-Z a-z 0-9 - _ . ~ as they are, a
// space as '+' (or "%20" without space_as_plus), any other byte as %XX.
std::string QueryEscape(std::string_view s, bool space_as_plus = true);

}  // namespace base::http
