// Two I/O threads run every socket operation, each with its own event loop
// and its share of the connections, so that a connection's operations never
// need a lock or a wake-up of the other thread; handlers run on threads of
// their own and reach the socket only by posting an operation to the
// connection's loop and waiting for it to finish. A wait gives up only once the I/O threads are gone, so a buffer on
// the handler's stack stays in use no longer than the handler waits.

#include "base/http/server.h"

#include <utility>  // g++ 12 needs it before Boost 1.74

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/utf8.h"

namespace base::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr int kIoThreads = 2;
// Spare handler threads kept however long they sit idle.
constexpr std::size_t kWarmThreads = 2;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bytes of a following request kept while a handler runs; past this the
// connection is no longer watched for a disconnect.
constexpr std::size_t kPipelineLimit = 64 * 1024;
// Text messages held for a WebSocket handler before reading pauses.
constexpr std::size_t kWsQueueLimit = 64;
// How long the rest of a refused body is drained so that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::string_view kInternalError = R"({"error":"internal error"})";
// The first byte of a TLS handshake record.
constexpr unsigned char kTLSHandshake = 0x16;
// What an idle connection reads at once when its next request begins.
constexpr std::size_t kReadAhead = 4096;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The system's reason in the lower-case style of our messages.
std::string Reason(const error_code& ec) {
  // Windows words it "Only one usage of each socket address ...".
  if (ec == net::error::address_in_use) return "address already in use";
  std::string m = ec.message();
  if (!m.empty()) m[0] = ToLowerASCII(m[0]);
  return m;
}

std::string Str(beast::string_view s) { return std::string(s.data(), s.size()); }

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto part = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (EqualFoldASCII(Trim(part, " \t"), token)) return true;
  }
  return false;
}

bool WantsClose(const Headers& h) {
  auto c = FindHeader(h, "Connection");
  return c && HasToken(*c, "close");
}

// Copies a handler's headers into a message. A name that could break the
// head is dropped and line breaks in values become spaces, so that no value
// taken from a request can add a header of its own.
void SetFields(bh::fields& f, const Headers& h) {
  for (const auto& [name, value] : h) {
    if (name.empty() || name.find_first_of(std::string_view(" \t\r\n:\0", 6)) != std::string::npos) continue;
    std::string v = value;
    for (char& c : v) {
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    f.insert(name, v);
  }
}

// A connection's bytes: the socket itself, or TLS over it once the first
// byte asked for a handshake. The operations choose at run time, so one
// instantiation of each Beast algorithm serves both.
class Stream {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit Stream(tcp::socket s) : sock_(std::move(s)) {}
  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& Socket() { return sock_; }
  bool IsTLS() const { return tls_.has_value(); }
  ssl::stream<tcp::socket&>& StartTLS(ssl::context& ctx) { return tls_.emplace(sock_, ctx); }
  ssl::stream<tcp::socket&>& TLS() { return *tls_; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls_) return tls_->async_read_some(b, std::forward<Handler>(h));
    sock_.async_read_some(b, std::forward<Handler>(h));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (tls_) return tls_->async_write_some(b, std::forward<Handler>(h));
    sock_.async_write_some(b, std::forward<Handler>(h));
  }

 private:
  tcp::socket sock_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
};

// How a WebSocket over a Stream ends it (found by Beast through the type).
void beast_close_socket(Stream& s) {
  error_code ignored;
  s.Socket().close(ignored);
}
template <typename Handler>
void async_teardown(beast::role_type role, Stream& s, Handler&& h) {
  if (s.IsTLS()) return beast::async_teardown(role, s.TLS(), std::forward<Handler>(h));
  ws::async_teardown(role, s.Socket(), std::forward<Handler>(h));
}

// The TLS side of a listener: one certificate, TLS 1.2 or later, and of the
// application protocols only http/1.1.
Result<std::unique_ptr<ssl::context>> MakeTLS(const Options& o) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (!ec) ctx->use_certificate_chain(net::buffer(o.tls_chain_pem), ec);
  if (ec) return Errorf("tls: the certificate chain does not load: {}", Reason(ec));
  // The key's own bytes are never part of a message.
  ctx->use_private_key(net::buffer(o.tls_key_pem), ssl::context::pem, ec);
  if (ec) return Errorf("tls: the private key does not load: {}", Reason(ec));
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return Errorf("tls: the private key does not match the certificate");
  }
  SSL_CTX_set_alpn_select_cb(
      native,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
         void*) -> int {
        static constexpr unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

struct State;

struct Waiter {
  std::mutex mu;  // guards done, ec, n
  std::condition_variable_any cv;
  bool done = false;
  error_code ec;
  std::size_t n = 0;

  void Set(error_code e, std::size_t bytes = 0) {
    {
      std::lock_guard lock(mu);
      done = true;
      ec = e;
      n = bytes;
    }
    cv.notify_all();
  }
};

// Completion handler that wakes the waiting handler thread.
struct Wake {
  std::shared_ptr<Waiter> w;
  void operator()(error_code ec, std::size_t n = 0) const { w->Set(ec, n); }
};

// A phase's time-out on a connection. Its timer waits for the earliest
// deadline set since it last fired and then looks again, so a deadline moved
// later, or taken back, costs no timer operation: a request armed and
// disarmed several of them.
struct Watch {
  explicit Watch(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
  net::steady_timer::time_point due = net::steady_timer::time_point::max();
  std::uint64_t wait = 0;  // the current wait's number; a cancelled one finds it changed
  bool waiting = false;
};

// One accepted connection. The members under ws_mu are shared with handler
// threads, ctx and cancel are safe anywhere, and the rest belong to its loop.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(State& st, tcp::socket s, std::uint64_t id);

  State& st;
  net::any_io_executor ex;  // the connection's loop, which one I/O thread runs
  Stream stream;
  std::optional<ws::stream<Stream&>> wsock;  // over stream once upgraded
  std::function<void()> release;  // the accept hook's, run when the connection closes
  beast::flat_buffer buf;
  std::optional<bh::request_parser<bh::string_body>> parser;
  // Takes the head over from parser when the route streams the body.
  std::optional<bh::request_parser<bh::buffer_body>> sparser;
  Watch read_timer;
  Watch write_timer;
  std::array<char, 4096> scratch{};
  Context ctx;
  Context::CancelFunc cancel;
  std::string remote;
  std::string local;
  std::uint64_t id;
  Request req;

  bool closed = false;
  bool in_exchange = false;  // from Dispatch until the handler's reply is out
  bool too_large = false;
  bool streaming = false;
  bool body_done = false;  // a streamed body has been read whole
  bool bg_reading = false;
  bool exchange_done = false;
  bool keep_next = false;
  // A whole reply is written without its handler waiting; the end of the
  // exchange waits for the write instead.
  bool reply_writing = false;
  std::optional<bool> done_after_write;  // the keep of an ExchangeDone held for it
  bool peer_gone = false;
  bool upgraded = false;
  bool ws_paused = false;
  beast::flat_buffer ws_buf;

  std::mutex ws_mu;  // guards ws_queue, ws_closed, ws_ended
  std::condition_variable_any ws_cv;
  std::deque<std::string> ws_queue;
  bool ws_closed = false;
  bool ws_ended = false;

  tcp::socket& Socket() { return stream.Socket(); }

  void Start() {
    net::dispatch(ex, [self = shared_from_this()] { self->Open(); });
  }
  void CloseAsync() {
    net::post(ex, [self = shared_from_this()] { self->Close(); });
  }

  ~Conn() {
    if (release) release();
  }
  void Open();
  void Sniff();
  void ReadHead();
  void ReadHeadRest();
  void OnHead(error_code ec);
  void ReadBody();
  void ReadStreamed(std::span<char> into, Wake wake);
  void OnBody(error_code ec);
  void Dispatch();
  void BackgroundRead();
  void OnBackground(error_code ec, std::size_t n);
  void ExchangeDone(bool keep);
  void AfterExchange();
  void Refuse(int status, std::string_view content_type, std::string body);
  void LingerClose();
  void Drain();
  void Close();
  void Arm(Watch& w, std::chrono::milliseconds after);
  static void Disarm(Watch& w) { w.due = net::steady_timer::time_point::max(); }
  void WaitFor(Watch& w);

  void ReadWs();
  void OnWs(error_code ec);
  void MarkWsClosed();
  void EndWebSocket();

  // From a handler thread: runs start(Wake) on the connection's loop and waits for the
  // Wake to be called (or for the I/O threads to be gone); n receives the
  // Wake's byte count.
  template <typename Op>
  error_code Await(Op start, std::size_t* n = nullptr);
  // Await for an operation that writes, under the write timeout.
  template <typename Op>
  error_code AwaitWrite(Op start);
};

struct State {
  State(Options o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    std::tie(root, cancel_root) = Context::WithCancel(Context{});
    std::tie(io_live, end_io) = Context::WithCancel(Context{});
  }

  Options opts;
  Handler handler;
  std::unique_ptr<ssl::context> tls;  // with a certificate in opts
  // One loop for each I/O thread, each told it runs on one thread alone.
  std::vector<std::unique_ptr<net::io_context>> iocs = [] {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (int i = 0; i < kIoThreads; ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }();
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work = [this] {
    std::vector<net::executor_work_guard<net::io_context::executor_type>> v;
    for (auto& c : iocs) v.push_back(net::make_work_guard(*c));
    return v;
  }();
  tcp::acceptor acceptor{iocs[0]->get_executor()};
  std::size_t next_io = 0;  // the loop the next accepted connection goes to; the acceptor's
  net::steady_timer accept_retry{acceptor.get_executor()};
  Context root;  // every connection's context derives from it
  Context::CancelFunc cancel_root;
  Context io_live;  // done once the I/O threads have stopped
  Context::CancelFunc end_io;
  std::atomic<bool> stopping{false};

  std::mutex jobs_mu;  // guards jobs, jobs_closed, busy, spare, threads, retired
  std::condition_variable jobs_cv;
  std::condition_variable idle_cv;
  std::deque<std::function<void()>> jobs;
  bool jobs_closed = false;
  int busy = 0;   // jobs running
  int spare = 0;  // threads waiting for a job
  std::unordered_map<std::thread::id, std::thread> threads;
  std::thread retired;  // the last thread to end, joined by the next one or by Stop

  std::mutex conns_mu;  // guards conns, next_id
  std::condition_variable conns_cv;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::uint64_t next_id = 0;

  std::mutex io_mu;  // guards io_running
  std::condition_variable io_cv;
  int io_running = 0;

  // Queues a job, starting a thread for it unless one is spare.
  bool Submit(std::function<void()> job);
  void WorkerLoop();
  // Connections still open.
  std::vector<std::shared_ptr<Conn>> OpenConns() {
    std::vector<std::shared_ptr<Conn>> open;
    std::lock_guard lock(conns_mu);
    for (auto& [id, weak] : conns) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    return open;
  }
  // Waits until every connection is closed or the deadline passes.
  bool WaitConnsClosed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(conns_mu);
    return conns_cv.wait_until(lock, deadline, [&] {
      return std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c.second.expired(); });
    });
  }
};

bool State::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mu);
    if (jobs_closed) return false;
    jobs.push_back(std::move(job));
    if (jobs.size() > static_cast<std::size_t>(spare)) {
      try {
        std::thread t([this] { WorkerLoop(); });
        threads.emplace(t.get_id(), std::move(t));
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a busy one unless there is none.
        if (threads.empty()) {
          jobs.pop_back();
          return false;
        }
      }
    }
  }
  jobs_cv.notify_one();
  return true;
}

void State::WorkerLoop() {
  // A floor on the wait keeps the warm threads from spinning.
  const auto idle = std::max<std::chrono::milliseconds>(opts.handler_thread_idle, std::chrono::milliseconds(10));
  std::unique_lock lock(jobs_mu);  // held by Submit until this thread is in threads
  for (;;) {
    ++spare;
    bool woken = jobs_cv.wait_for(lock, idle, [&] { return jobs_closed || !jobs.empty(); });
    --spare;
    if (jobs_closed) return;
    if (!woken) {
      if (threads.size() <= kWarmThreads) continue;
      // Hands its own handle over to be joined and joins the one before it.
      auto self = threads.find(std::this_thread::get_id());
      std::thread before = std::exchange(retired, std::move(self->second));
      threads.erase(self);
      lock.unlock();
      if (before.joinable()) before.join();
      return;
    }
    auto job = std::move(jobs.front());
    jobs.pop_front();
    ++busy;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --busy;
    if (busy == 0 && jobs.empty()) idle_cv.notify_all();
  }
}

Conn::Conn(State& s, tcp::socket so, std::uint64_t i)
    : st(s), ex(so.get_executor()), stream(std::move(so)), read_timer(ex), write_timer(ex), id(i) {
  std::tie(ctx, cancel) = Context::WithCancel(st.root);
  error_code ec;
  auto ep = Socket().remote_endpoint(ec);
  if (!ec) remote = FormatEndpoint(ep);
  auto here = Socket().local_endpoint(ec);
  if (!ec) local = FormatEndpoint(here);
  Socket().set_option(tcp::no_delay(true), ec);
}

template <typename Op>
error_code Conn::Await(Op start, std::size_t* n) {
  auto w = std::make_shared<Waiter>();
  net::post(ex, [self = shared_from_this(), w, start = std::move(start)]() mutable {
    if (self->closed) return w->Set(net::error::not_connected);
    start(Wake{w});
  });
  std::unique_lock lock(w->mu);
  if (!st.io_live.Wait(w->cv, lock, [&] { return w->done; })) return net::error::operation_aborted;
  if (n) *n = w->n;
  return w->ec;
}

template <typename Op>
error_code Conn::AwaitWrite(Op start) {
  return Await([this, start = std::move(start)](Wake wake) mutable {
    Arm(write_timer, st.opts.write_timeout);
    start([self = shared_from_this(), wake](error_code ec, std::size_t n = 0) {
      Disarm(self->write_timer);
      wake(ec, n);
    });
  });
}

void Conn::Arm(Watch& w, std::chrono::milliseconds after) {
  if (after.count() <= 0) return Disarm(w);
  w.due = net::steady_timer::clock_type::now() + after;
  if (w.waiting && w.timer.expiry() <= w.due) return;
  WaitFor(w);
}

void Conn::WaitFor(Watch& w) {
  w.timer.expires_at(w.due);
  w.waiting = true;
  w.timer.async_wait([self = shared_from_this(), &w, n = ++w.wait](error_code ec) {
    if (ec || n != w.wait) return;
    w.waiting = false;
    if (self->closed || w.due == net::steady_timer::time_point::max()) return;
    if (w.due > net::steady_timer::clock_type::now()) return self->WaitFor(w);
    self->Close();
  });
}

void Conn::Open() {
  if (st.tls) return Sniff();
  ReadHead();
}

// Tells TLS from plain HTTP by the first byte, on the connection's own
// loop so that a silent client holds up nobody else; the first byte and,
// for TLS, the handshake must be done within sniff_timeout.
void Conn::Sniff() {
  Arm(read_timer, st.opts.sniff_timeout);
  Socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->closed) return;
    if (ec) return self->Close();
    unsigned char first = 0;
    std::size_t n = self->Socket().receive(net::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (ec || n == 0) return self->Close();
    if (first != kTLSHandshake) return self->ReadHead();
    self->stream.StartTLS(*self->st.tls).async_handshake(ssl::stream_base::server, [self](error_code e) {
      if (self->closed) return;
      if (e) return self->Close();
      self->ReadHead();
    });
  });
}

void Conn::ReadHead() {
  if (closed || st.stopping) return Close();
  parser.emplace();
  sparser.reset();
  parser->header_limit(kHeaderLimit);
  // The route's limit is known once the head is in. (Beast 1.74 takes
  // boost::none for a Content-Length as over the limit, hence the number.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  too_large = false;
  streaming = false;
  body_done = false;
  if (buf.size() > 0) return ReadHeadRest();
  // Idle until the first bytes come; the head's own clock starts with them.
  // (They are read rather than waited for: TLS may already hold them.)
  Arm(read_timer, st.opts.keep_alive_timeout);
  stream.async_read_some(buf.prepare(kReadAhead), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (self->closed) return;
    if (ec) return self->Close();
    self->buf.commit(n);
    self->ReadHeadRest();
  });
}

void Conn::ReadHeadRest() {
  Arm(read_timer, st.opts.head_timeout);
  // A head already whole in the buffer is taken at once, without a round
  // through the I/O loop.
  error_code ec;
  const std::size_t used = parser->put(buf.data(), ec);
  buf.consume(used);
  if (ec != bh::error::need_more) return OnHead(ec);
  bh::async_read_header(stream, buf, *parser,
                        [self = shared_from_this()](error_code ec, std::size_t) { self->OnHead(ec); });
}

void Conn::OnHead(error_code ec) {
  if (closed) return;
  if (ec) {
    bool parse_error = ec.category() == bh::make_error_code(bh::error::end_of_stream).category() &&
                       ec != bh::error::end_of_stream && ec != bh::error::partial_message;
    if (ec == bh::error::header_limit) {
      return Refuse(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
    }
    if (parse_error) return Refuse(400, "text/plain; charset=utf-8", "400 Bad Request");
    return Close();
  }
  const auto& m = parser->get();
  req = Request{};
  req.method = Str(m.method_string());
  req.target = Str(m.target());
  std::string_view target = req.target;
  auto q = target.find('?');
  req.path = PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& f : m) req.headers.emplace_back(Str(f.name_string()), Str(f.value()));
  req.remote = remote;
  req.local = local;
  req.tls = stream.IsTLS();
  req.ctx = ctx;

  std::size_t limit = 0;
  try {
    limit = st.opts.body_limit ? st.opts.body_limit(req) : std::size_t{1} << 20;
  } catch (...) {
    return Refuse(500, "application/json", std::string(kInternalError));
  }
  if (auto cl = parser->content_length(); cl && *cl > limit) {
    too_large = true;
    return Dispatch();
  }
  parser->body_limit(limit);
  if (parser->is_done()) return Dispatch();
  bool go_ahead = m.version() >= 11 && EqualFoldASCII(Str(m[bh::field::expect]), "100-continue");
  try {
    streaming = st.opts.stream_body && st.opts.stream_body(req);
  } catch (...) {
    return Refuse(500, "application/json", std::string(kInternalError));
  }
  if (streaming) {
    sparser.emplace(std::move(*parser));
    parser.reset();
    sparser->body_limit(limit);
  }
  if (go_ahead) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Arm(write_timer, st.opts.write_timeout);
    auto buffer = net::buffer(kContinue.data(), kContinue.size());
    return net::async_write(stream, buffer, [self = shared_from_this()](error_code ec, std::size_t) {
      Disarm(self->write_timer);
      if (ec) return self->Close();
      if (self->streaming) return self->Dispatch();
      self->ReadBody();
    });
  }
  if (streaming) return Dispatch();
  ReadBody();
}

void Conn::ReadBody() {
  if (closed) return;
  Arm(read_timer, st.opts.body_timeout);
  bh::async_read_some(stream, buf, *parser,
                      [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
}

void Conn::OnBody(error_code ec) {
  if (closed) return;
  if (ec == bh::error::body_limit) {
    too_large = true;
    return Dispatch();
  }
  if (ec) return Close();
  if (parser->is_done()) return Dispatch();
  ReadBody();
}

// Reads body bytes straight into the handler's buffer, which stays in use
// until wake: the handler waits for it.
void Conn::ReadStreamed(std::span<char> into, Wake wake) {
  if (body_done) return wake({}, 0);
  auto& b = sparser->get().body();
  b.data = into.data();
  b.size = into.size();
  Arm(read_timer, st.opts.body_timeout);
  bh::async_read_some(stream, buf, *sparser, [self = shared_from_this(), into, wake](error_code ec, std::size_t) {
    Disarm(self->read_timer);
    auto& body = self->sparser->get().body();
    std::size_t got = into.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bh::error::need_buffer) ec = {};
    if (ec == bh::error::body_limit) {
      self->too_large = true;
      return wake(ec, 0);
    }
    if (ec || self->closed) {
      self->peer_gone = true;
      self->cancel();
      return wake(ec ? ec : net::error::not_connected, 0);
    }
    if (self->sparser->is_done()) {
      self->body_done = true;
      self->BackgroundRead();
    } else if (got == 0) {
      return self->ReadStreamed(into, wake);  // only framing came in
    }
    wake({}, got);
  });
}

class ExchangeImpl;

class StreamImpl final : public StreamWriter {
 public:
  explicit StreamImpl(ExchangeImpl& ex) : ex_(ex) {}
  Result<void> WriteHead(int status, const Headers& headers) override;
  Result<void> Write(std::string_view data) override;
  const Context& Ctx() const override;
  void End(bool failed);
  bool HeadSent() const { return head_sent_; }

 private:
  Result<void> Failed(const error_code& ec);

  ExchangeImpl& ex_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  std::optional<std::uint64_t> length_;  // a declared Content-Length
  std::uint64_t written_ = 0;
};

class WebSocketImpl final : public WebSocket {
 public:
  explicit WebSocketImpl(Conn& c) : c_(c) {}
  Result<void> SendText(std::string_view text) override;
  Result<std::string> Receive() override;
  void Close() override;

 private:
  Conn& c_;
  std::mutex send_mu_;  // one frame written at a time; guards close_sent_
  bool close_sent_ = false;
};

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Conn> c, Request req, bool keep, bool upgrade, bool streaming, unsigned version)
      : conn_(std::move(c)), req_(std::move(req)), keep_(keep), upgrade_(upgrade), streaming_(streaming),
        version_(version), stream_(*this), ws_(*conn_) {}

  const Request& Req() const override { return req_; }
  void Reply(Response r) override;
  StreamWriter& Stream() override;
  bool IsUpgrade() const override { return upgrade_; }
  Result<WebSocket*> AcceptWebSocket() override;
  Result<std::size_t> ReadBody(std::span<char> into) override;

  // Completes the exchange after the handler returned (or threw).
  void Finish(bool failed);
  // The handler runs on the connection's loop (a quick route): the reply
  // and the end of the exchange are done there at once instead of posted.
  void OnLoop() { on_loop_ = true; }
  // Ends the connection without a reply.
  void Abort() { conn_->CloseAsync(); }

 private:
  friend class StreamImpl;
  enum class Mode { kNone, kReplied, kStream, kWebSocket };

  // Whether the connection may carry another request after this reply.
  bool MayKeep(const Headers& reply_headers) const {
    return keep_ && !WantsClose(reply_headers) && !conn_->st.stopping && (!streaming_ || body_done_);
  }

  std::shared_ptr<Conn> conn_;
  Request req_;
  bool keep_;
  bool upgrade_;
  bool streaming_;
  bool body_done_ = false;
  bool body_failed_ = false;
  unsigned version_;
  bool on_loop_ = false;
  Mode mode_ = Mode::kNone;
  StreamImpl stream_;
  WebSocketImpl ws_;
  bool ws_accepted_ = false;
};

void Conn::Dispatch() {
  Disarm(read_timer);
  if (st.stopping) return Close();
  bool upgrade = false;
  bool keep = false;
  unsigned version = 11;
  if (sparser) {
    keep = sparser->get().keep_alive();
    version = sparser->get().version();
  } else {
    auto& m = parser->get();
    upgrade = !too_large && ws::is_upgrade(m);
    keep = m.keep_alive();
    version = m.version();
    if (!too_large) req.body = std::move(m.body());
  }
  if (too_large) {
    buf.consume(buf.size());
    req.body_too_large = true;
    keep = false;
  }
  const bool quick = !upgrade && !streaming && !too_large && st.opts.run_inline && st.opts.run_inline(req);
  auto exchange =
      std::make_shared<ExchangeImpl>(shared_from_this(), std::move(req), keep, upgrade, streaming, version);
  auto run = [exchange, &handler = st.handler] {
    bool failed = false;
    try {
      handler(*exchange);
    } catch (...) {
      failed = true;
    }
    try {
      exchange->Finish(failed);
    } catch (...) {
      exchange->Abort();
    }
  };
  if (quick) {
    // The reply's write starts and the end of the exchange waits for it
    // right here, without a round through the I/O loop; no watch read is
    // needed for a request answered before anything else.
    in_exchange = true;
    exchange->OnLoop();
    return run();
  }
  if (!st.Submit(std::move(run))) return Close();
  in_exchange = true;
  // A WebSocket client waits for the handshake reply, and its socket must be
  // free of reads when the handler takes it over; a streamed body is read by
  // the handler, and watching starts once it has been read whole.
  if (!upgrade && !streaming) BackgroundRead();
}

// Watches the connection while the handler runs, to end its context when the
// client goes away.
void Conn::BackgroundRead() {
  if (closed) return;
  auto on_read = [self = shared_from_this()](error_code ec, std::size_t n) { self->OnBackground(ec, n); };
  if (too_large) {
    bg_reading = true;
    stream.async_read_some(net::buffer(scratch), std::move(on_read));
  } else if (buf.size() < kPipelineLimit) {
    bg_reading = true;
    stream.async_read_some(buf.prepare(scratch.size()), std::move(on_read));
  }
}

void Conn::OnBackground(error_code ec, std::size_t n) {
  bg_reading = false;
  if (!ec && !too_large) buf.commit(n);
  // Failed other than by our own cancel: the client has gone, also when the
  // read was the wait for its next request.
  if (ec && ec != net::error::operation_aborted) peer_gone = true;
  if (exchange_done) return AfterExchange();
  if (closed) return;
  if (ec) {
    peer_gone = true;
    cancel();
    return;
  }
  BackgroundRead();
}

void Conn::ExchangeDone(bool keep) {
  exchange_done = true;
  keep_next = keep;
  if (bg_reading) {
    // On a kept connection with nothing pipelined the watch's read goes on as
    // the wait for the next request (no cancel and new read per request); the
    // connection is idle.
    if (keep && buf.size() == 0 && !too_large && !(streaming && !body_done) && !peer_gone && !st.stopping) {
      in_exchange = false;
      Arm(read_timer, st.opts.keep_alive_timeout);
      return;
    }
    error_code ignored;
    Socket().cancel(ignored);  // OnBackground carries on
    return;
  }
  AfterExchange();
}

void Conn::AfterExchange() {
  exchange_done = false;
  in_exchange = false;
  if (closed) return;
  if (too_large || (streaming && !body_done)) return LingerClose();
  if (!keep_next || peer_gone || st.stopping) return Close();
  ReadHead();
}

void Conn::Refuse(int status, std::string_view content_type, std::string body) {
  auto res = std::make_shared<bh::response<bh::string_body>>();
  res->result(static_cast<unsigned>(status));
  res->version(11);
  res->set(bh::field::content_type, std::string(content_type));
  res->set(bh::field::connection, "close");
  res->body() = std::move(body);
  res->prepare_payload();
  Arm(write_timer, st.opts.write_timeout);
  bh::async_write(stream, *res, [self = shared_from_this(), res](error_code, std::size_t) {
    Disarm(self->write_timer);
    self->LingerClose();
  });
}

void Conn::LingerClose() {
  if (closed) return;
  error_code ignored;
  Socket().shutdown(tcp::socket::shutdown_send, ignored);
  Disarm(read_timer);
  ++read_timer.wait;
  read_timer.waiting = false;
  read_timer.timer.expires_after(kLingerTime);
  read_timer.timer.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->Close();
  });
  Drain();
}

void Conn::Drain() {
  // The raw bytes: what is left is dropped unread, TLS or not.
  Socket().async_read_some(net::buffer(scratch), [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->Drain();
  });
}

void Conn::Close() {
  if (closed) return;
  closed = true;
  cancel();
  read_timer.timer.cancel();
  write_timer.timer.cancel();
  auto& s = Socket();
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
  MarkWsClosed();
  if (auto r = std::exchange(release, nullptr)) r();
  {
    std::lock_guard lock(st.conns_mu);
    st.conns.erase(id);
  }
  st.conns_cv.notify_all();
}

void Conn::ReadWs() {
  wsock->async_read(ws_buf, [self = shared_from_this()](error_code ec, std::size_t) { self->OnWs(ec); });
}

void Conn::OnWs(error_code ec) {
  if (ec) {
    MarkWsClosed();
    return Close();
  }
  bool text = wsock->got_text();
  std::string msg = beast::buffers_to_string(ws_buf.data());
  ws_buf.consume(ws_buf.size());
  bool full = false;
  {
    std::lock_guard lock(ws_mu);
    if (text && !ws_ended) ws_queue.push_back(std::move(msg));
    full = ws_queue.size() >= kWsQueueLimit;
  }
  ws_cv.notify_all();
  if (full) {
    ws_paused = true;
    return;
  }
  ReadWs();
}

void Conn::MarkWsClosed() {
  {
    std::lock_guard lock(ws_mu);
    ws_closed = true;
  }
  ws_cv.notify_all();
}

// The handler is done with the WebSocket: reading goes on, discarding
// messages, until the peer answers the close or the connection fails.
void Conn::EndWebSocket() {
  net::post(ex, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->ws_mu);
      self->ws_ended = true;
      self->ws_queue.clear();
    }
    if (!self->upgraded) return self->Close();
    if (self->ws_paused && !self->closed) {
      self->ws_paused = false;
      self->ReadWs();
    }
  });
}

Result<void> WebSocketImpl::SendText(std::string_view text) {
  std::lock_guard lock(send_mu_);
  if (close_sent_) return Errorf("websocket closed");
  auto ec = c_.AwaitWrite([this, text](auto done) {
    c_.wsock->text(true);
    c_.wsock->async_write(net::buffer(text.data(), text.size()), std::move(done));
  });
  if (ec) return Errorf("websocket send: {}", Reason(ec));
  return Ok();
}

Result<std::string> WebSocketImpl::Receive() {
  std::unique_lock lock(c_.ws_mu);
  c_.st.io_live.Wait(c_.ws_cv, lock, [&] { return !c_.ws_queue.empty() || c_.ws_closed; });
  if (c_.ws_queue.empty()) return Errorf("websocket closed");
  bool was_full = c_.ws_queue.size() >= kWsQueueLimit;
  std::string msg = std::move(c_.ws_queue.front());
  c_.ws_queue.pop_front();
  lock.unlock();
  if (was_full) {
    net::post(c_.ex, [self = c_.shared_from_this()] {
      if (self->ws_paused && !self->closed) {
        self->ws_paused = false;
        self->ReadWs();
      }
    });
  }
  return msg;
}

// Starts the closing handshake without waiting for it: the peer's answer
// may never come, and the read loop ends the connection either way.
void WebSocketImpl::Close() {
  std::lock_guard lock(send_mu_);
  if (close_sent_) return;
  close_sent_ = true;
  net::post(c_.ex, [self = c_.shared_from_this()] {
    if (self->closed) return;
    self->wsock->async_close(ws::close_code::normal, [self](error_code) {});
  });
}

void ExchangeImpl::Reply(Response r) {
  if (mode_ != Mode::kNone) return;
  mode_ = Mode::kReplied;
  if (r.status < 100 || r.status > 999) r = Response::Json(500, std::string(kInternalError));
  keep_ = MayKeep(r.headers);
  bh::response<bh::string_body> res;
  res.version(version_);
  res.result(static_cast<unsigned>(r.status));
  SetFields(res, r.headers);
  res.erase(bh::field::transfer_encoding);
  res.erase(bh::field::content_length);
  bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  if (!bodyless) {
    res.content_length(r.body.size());
    if (req_.method != "HEAD") res.body() = std::move(r.body);
  }
  res.keep_alive(keep_);
  if (!streaming_) {
    // Nothing more of this request is read, so the handler may go on (and end)
    // while its reply is written.
    auto out = std::make_shared<bh::response<bh::string_body>>(std::move(res));
    auto write = [c = conn_, out] {
      if (c->closed) return;
      c->reply_writing = true;
      c->Arm(c->write_timer, c->st.opts.write_timeout);
      bh::async_write(c->stream, *out, [c, out](error_code ec, std::size_t) {
        Conn::Disarm(c->write_timer);
        c->reply_writing = false;
        if (ec) c->cancel();
        if (auto keep = std::exchange(c->done_after_write, std::nullopt)) c->ExchangeDone(*keep && !ec);
      });
    };
    if (on_loop_) return write();
    net::post(conn_->ex, std::move(write));
    return;
  }
  auto ec = conn_->AwaitWrite([this, &res](auto done) { bh::async_write(conn_->stream, res, std::move(done)); });
  if (ec) {
    keep_ = false;
    conn_->cancel();
  }
}

StreamWriter& ExchangeImpl::Stream() {
  if (mode_ == Mode::kNone) mode_ = Mode::kStream;
  return stream_;
}

Result<WebSocket*> ExchangeImpl::AcceptWebSocket() {
  if (mode_ == Mode::kWebSocket && ws_accepted_) return &ws_;
  if (!upgrade_) return Errorf("not a websocket upgrade request");
  if (mode_ != Mode::kNone) return Errorf("websocket accept: the reply has already begun");
  mode_ = Mode::kWebSocket;
  auto timeout = ws::stream_base::timeout::suggested(beast::role_type::server);
  if (conn_->st.opts.keep_alive_timeout.count() > 0) {
    timeout.idle_timeout = conn_->st.opts.keep_alive_timeout;
    timeout.keep_alive_pings = true;
  }
  auto ec = conn_->Await([c = conn_.get(), timeout](Wake wake) {
    c->wsock.emplace(c->stream);
    c->wsock->set_option(timeout);
    c->wsock->async_accept(c->parser->get(), [self = c->shared_from_this(), wake](error_code ec) {
      if (!ec) {
        self->upgraded = true;
        self->ReadWs();
      }
      wake(ec);
    });
  });
  if (ec) return Errorf("websocket accept: {}", Reason(ec));
  ws_accepted_ = true;
  return &ws_;
}

Result<std::size_t> ExchangeImpl::ReadBody(std::span<char> into) {
  if (req_.body_too_large) return Errorf("request body too large");
  if (!streaming_ || body_done_) return std::size_t{0};
  if (body_failed_) return Errorf("reading request body: the connection is closed");
  if (into.empty()) return Errorf("reading request body: no room to read into");
  std::size_t n = 0;
  auto ec = conn_->Await([c = conn_.get(), into](Wake wake) { c->ReadStreamed(into, std::move(wake)); }, &n);
  if (ec == bh::error::body_limit) {
    req_.body_too_large = true;
    return Errorf("request body too large");
  }
  if (ec) {
    body_failed_ = true;
    return Errorf("reading request body: {}", Reason(ec));
  }
  // Set on the loop before the wake, and only while a read is awaited.
  body_done_ = conn_->body_done;
  return n;
}

void ExchangeImpl::Finish(bool failed) {
  switch (mode_) {
    case Mode::kNone:
      Reply(Response::Json(500, std::string(kInternalError)));
      break;
    case Mode::kReplied:
      break;
    case Mode::kStream:
      if (failed && !stream_.HeadSent()) {
        mode_ = Mode::kNone;
        Reply(Response::Json(500, std::string(kInternalError)));
      } else {
        stream_.End(failed);
      }
      break;
    case Mode::kWebSocket:
      if (ws_accepted_) ws_.Close();
      conn_->EndWebSocket();
      return;
  }
  auto done = [c = conn_, keep = keep_] {
    if (c->reply_writing) {
      c->done_after_write = keep;
    } else {
      c->ExchangeDone(keep);
    }
  };
  if (on_loop_) return done();
  net::post(conn_->ex, std::move(done));
}

Result<void> StreamImpl::Failed(const error_code& ec) {
  broken_ = true;
  ex_.keep_ = false;
  ex_.conn_->cancel();
  return Errorf("writing response: {}", Reason(ec));
}

Result<void> StreamImpl::WriteHead(int status, const Headers& headers) {
  if (ex_.mode_ != ExchangeImpl::Mode::kStream) return Errorf("writing response: the reply has already been sent");
  if (head_sent_) return Errorf("writing response: the head has already been written");
  if (status < 100 || status > 999) return Errorf("writing response: invalid status {}", status);
  head_sent_ = true;
  bh::response<bh::empty_body> res;
  res.version(ex_.version_);
  res.result(static_cast<unsigned>(status));
  SetFields(res, headers);
  ex_.keep_ = ex_.MayKeep(headers);
  res.erase(bh::field::content_length);
  if (auto cl = FindHeader(headers, "Content-Length")) {
    std::uint64_t n = 0;
    auto [end, err] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (err == std::errc() && end == cl->data() + cl->size()) length_ = n;
  }
  if (length_) {
    res.erase(bh::field::transfer_encoding);
    res.content_length(*length_);
  } else if (ex_.version_ >= 11) {
    res.chunked(true);
    chunked_ = true;
  } else {
    ex_.keep_ = false;  // an HTTP/1.0 client reads the body until the connection closes
  }
  res.keep_alive(ex_.keep_);
  bh::response_serializer<bh::empty_body> sr(res);
  auto ec = ex_.conn_->AwaitWrite(
      [this, &sr](auto done) { bh::async_write_header(ex_.conn_->stream, sr, std::move(done)); });
  if (ec) return Failed(ec);
  return Ok();
}

Result<void> StreamImpl::Write(std::string_view data) {
  if (!head_sent_) {
    if (auto r = WriteHead(200, {}); !r) return r;
  }
  if (broken_) return Errorf("writing response: the connection is closed");
  if (data.empty() || ex_.req_.method == "HEAD") return Ok();
  if (length_ && written_ + data.size() > *length_) {
    return Errorf("writing response: wrote more than the declared Content-Length");
  }
  auto buffer = net::buffer(data.data(), data.size());
  auto ec = ex_.conn_->AwaitWrite([this, buffer](auto done) {
    if (chunked_) {
      net::async_write(ex_.conn_->stream, bh::make_chunk(buffer), std::move(done));
    } else {
      net::async_write(ex_.conn_->stream, buffer, std::move(done));
    }
  });
  if (ec) return Failed(ec);
  written_ += data.size();
  return Ok();
}

const Context& StreamImpl::Ctx() const { return ex_.conn_->ctx; }

void StreamImpl::End(bool failed) {
  if (!head_sent_ && !failed) (void)WriteHead(200, {});
  if (broken_ || !head_sent_) {
    ex_.keep_ = false;
    return;
  }
  const bool head = ex_.req_.method == "HEAD";  // a head only: its length is the GET's
  if (failed || (length_ && written_ != *length_ && !head)) {
    ex_.keep_ = false;  // the client sees a cut body
    return;
  }
  if (!chunked_ || head) return;
  auto ec = ex_.conn_->AwaitWrite(
      [this](auto done) { net::async_write(ex_.conn_->stream, bh::make_chunk_last(), std::move(done)); });
  if (ec) (void)Failed(ec);
}

void IoLoop(State& st, net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      break;
    } catch (...) {
      // A failed operation must not take the other connections down.
    }
  }
  {
    std::lock_guard lock(st.io_mu);
    --st.io_running;
  }
  st.io_cv.notify_all();
}

void DoAccept(State& st) {
  auto& ioc = *st.iocs[st.next_io++ % st.iocs.size()];
  st.acceptor.async_accept(ioc.get_executor(), [&st](error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || st.stopping || !st.acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      st.accept_retry.expires_after(std::chrono::milliseconds(50));
      st.accept_retry.async_wait([&st](error_code e) {
        if (!e) DoAccept(st);
      });
      return;
    }
    Admission admitted{.admitted = true, .release = {}};
    if (st.opts.accept) {
      error_code e;
      auto ep = sock.remote_endpoint(e);
      try {
        admitted = st.opts.accept(e ? std::string() : FormatEndpoint(ep));
      } catch (...) {
        admitted = {};
      }
    }
    if (!admitted.admitted) {
      // Nothing is written to a refused connection.
      error_code ignored;
      sock.close(ignored);
      return DoAccept(st);
    }
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(st.conns_mu);
      c = std::make_shared<Conn>(st, std::move(sock), ++st.next_id);
      c->release = std::move(admitted.release);
      st.conns.emplace(c->id, c);
    }
    c->Start();
    DoAccept(st);
  });
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<State> st;
  std::mutex mu;  // guards the rest
  bool started = false;
  bool stopped = false;
  std::uint16_t port = 0;
  std::string addr;
  std::vector<std::thread> io_threads;
};

Server::Server(Options opts, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->st = std::make_unique<State>(std::move(opts), std::move(handler));
}

Server::~Server() { Stop(); }

Result<void> Server::Start() {
  std::lock_guard lock(impl_->mu);
  auto& st = *impl_->st;
  std::string where = JoinHostPort(st.opts.host, st.opts.port);
  if (impl_->started || impl_->stopped) return Errorf("listen tcp {}: server already started", where);
  auto fail = [&](const error_code& ec) { return Errorf("listen tcp {}: {}", where, Reason(ec)); };
  if (!st.opts.tls_chain_pem.empty() || !st.opts.tls_key_pem.empty()) {
    auto tls = MakeTLS(st.opts);
    if (!tls) return std::unexpected(tls.error());
    st.tls = std::move(*tls);
  }
  error_code ec;
  tcp::endpoint ep;
  if (st.opts.host.empty()) {
    ep = tcp::endpoint(tcp::v4(), st.opts.port);
  } else if (auto addr = net::ip::make_address(st.opts.host, ec); !ec) {
    ep = tcp::endpoint(addr, st.opts.port);
  } else {
    tcp::resolver resolver(*st.iocs[0]);
    auto found = resolver.resolve(st.opts.host, std::to_string(st.opts.port), ec);
    if (ec) return fail(ec);
    if (found.empty()) return fail(net::error::host_not_found);
    ep = found.begin()->endpoint();
  }
  st.acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let another socket take a port in use; its
  // default already allows rebinding a port in TIME_WAIT.
  st.acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
  st.acceptor.bind(ep, ec);
  // A port that another socket holds exclusively is refused as access denied.
  if (ec == net::error::access_denied) ec = net::error::address_in_use;
#else
  st.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  st.acceptor.bind(ep, ec);
#endif
  if (!ec) st.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    st.acceptor.close(ignored);
    return fail(ec);
  }
  auto local = st.acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  impl_->port = local.port();
  impl_->addr = FormatEndpoint(local);

  DoAccept(st);
  st.io_running = kIoThreads;
  for (auto& ioc : st.iocs) impl_->io_threads.emplace_back([&st, &ioc = *ioc] { IoLoop(st, ioc); });
  impl_->started = true;
  return Ok();
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->addr.empty()) return JoinHostPort(impl_->st->opts.host, impl_->st->opts.port);
  return impl_->addr;
}

int Server::ThreadsForTest() const {
  std::lock_guard lock(impl_->st->jobs_mu);
  return static_cast<int>(impl_->st->threads.size());
}

void Server::Stop(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  auto& st = *impl_->st;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  st.stopping = true;

  auto closed = std::make_shared<std::promise<void>>();
  net::post(st.acceptor.get_executor(), [&st, closed] {
    error_code ignored;
    st.acceptor.close(ignored);
    st.accept_retry.cancel();
    closed->set_value();
  });
  closed->get_future().wait();

  // Long polls answer now; a connection closes once its reply is out, and
  // one that waits for a request, or is a WebSocket, closes at once.
  st.cancel_root();
  for (auto& c : st.OpenConns()) {
    net::post(c->ex, [c] {
      if (!c->in_exchange || c->upgraded) c->Close();
    });
  }
  if (!st.WaitConnsClosed(deadline)) {
    for (auto& c : st.OpenConns()) c->CloseAsync();
    // A close is quick on the loop; the bound only guards a lost notify.
    st.WaitConnsClosed(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }

  // With every socket closed, a handler's reads and writes fail at once.
  std::unordered_map<std::thread::id, std::thread> threads;
  std::thread retired;
  {
    std::unique_lock jobs_lock(st.jobs_mu);
    st.idle_cv.wait(jobs_lock, [&] { return st.busy == 0 && st.jobs.empty(); });
    st.jobs_closed = true;
    threads.swap(st.threads);
    retired = std::move(st.retired);
  }
  st.jobs_cv.notify_all();
  for (auto& [id, t] : threads) t.join();
  if (retired.joinable()) retired.join();

  for (auto& w : st.work) w.reset();
  {
    std::unique_lock io_lock(st.io_mu);
    st.io_cv.wait_for(io_lock, std::chrono::milliseconds(200), [&] { return st.io_running == 0; });
  }
  for (auto& ioc : st.iocs) ioc->stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  st.end_io();
}

}  // namespace base::http
