#include "engine/sync/reverse.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/queue.h"
#include "engine/merkle/merkle.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"
#include "engine/sync/opening_internal.h"
#include "engine/sync/server.h"
#include "engine/sync/spill_internal.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kSingleQueue = 1;
constexpr std::size_t kStreamQueue = 16;
constexpr std::chrono::seconds kDialBudget{15};
constexpr std::chrono::seconds kOpenDeadline{20};
constexpr std::chrono::seconds kFirstBackoff{2};
constexpr std::chrono::seconds kBackoffGrowsBelow{60};

// Node ids in texts: their first 10 characters.
std::string shortNode(const std::string& node_id) { return node_id.substr(0, 10); }

// A waiting context that ends after timeout, or never for one of 0 or less.
std::pair<base::Context, base::Context::CancelFunc> within(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return base::Context::WithCancel({});
  return base::Context::WithTimeout({}, std::chrono::duration_cast<base::Context::Clock::duration>(timeout));
}

// A number that is an integer or a text holding a decimal number, else 0.
double numberOf(const bencode::Dict& d, std::string_view key) {
  auto it = d.find(std::string(key));
  if (it == d.end()) return 0;
  if (auto* i = it->second.Int()) return static_cast<double>(*i);
  if (auto* s = it->second.Str()) {
    std::size_t used = 0;
    try {
      const double v = std::stod(*s, &used);
      if (used == s->size()) return v;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// The "error" of a reply as a failure.
base::Result<void> replyError(const bencode::Dict& d) {
  if (std::string err = TextKey(d, "error"); !err.empty()) return std::unexpected(base::Error(std::move(err)));
  return base::Ok();
}

}  // namespace

struct ReverseHub::pendingReq {
  explicit pendingReq(bool is_stream) : ch(is_stream ? kStreamQueue : kSingleQueue), stream(is_stream) {}
  // Shared, so that a push that finds no room leaves the message whole.
  base::Queue<std::shared_ptr<const bencode::Dict>> ch;
  const bool stream;
};

struct ReverseHub::reverseChan {
  reverseChan(std::string node_id, wire::Conn& conn, base::net::Conn& s, std::uint8_t ext_id)
      : node(std::move(node_id)), c(conn), sock(s), ext(ext_id) {}
  const std::string node;
  wire::Conn& c;
  base::net::Conn& sock;
  const std::uint8_t ext;

  std::mutex wmu;     // one writer at a time on c; guards gone
  bool gone = false;  // Adopt returned: c and sock are no more

  std::mutex pmu;  // guards pending, nextID, closed
  std::map<std::uint64_t, std::shared_ptr<pendingReq>> pending;
  std::uint64_t nextID = 0;
  bool closed = false;
};

ReverseHub::ReverseHub(base::Logf log, std::shared_ptr<base::Clock> clock)
    : log_(log.WithPrefix(std::string(kLogPrefix))), clock_(clock ? std::move(clock) : base::SystemClock()) {}

ReverseHub::~ReverseHub() = default;

void ReverseHub::Adopt(const std::string& node_id, wire::Conn& c, base::net::Conn& sock, std::uint8_t ext) {
  auto ch = std::make_shared<reverseChan>(node_id, c, sock, ext);
  {
    std::lock_guard lock(mu_);
    if (auto old = open_.find(node_id); old != open_.end()) shutdown(*old->second);
    open_[node_id] = ch;
  }
  log_("reverse channel open from {} ({}…)", sock.RemoteAddr(), shortNode(node_id));
  sock.SetReadDeadline(base::net::kNoDeadline);
  for (;;) {
    auto ext_msg = c.ReadExt();
    if (!ext_msg) break;
    if (ext_msg->ID == wire::kExtHandshakeID || TypeOf(ext_msg->Dict) == kMsgKeepalive) continue;
    const std::int64_t id = IntKey(ext_msg->Dict, "id");
    std::shared_ptr<pendingReq> p;
    {
      std::lock_guard lock(ch->pmu);
      auto it = id > 0 ? ch->pending.find(static_cast<std::uint64_t>(id)) : ch->pending.end();
      if (it == ch->pending.end()) continue;
      p = it->second;
      if (!p->stream) ch->pending.erase(it);
    }
    auto msg = std::make_shared<const bencode::Dict>(std::move(ext_msg->Dict));
    deliver(*ch, static_cast<std::uint64_t>(id), p, std::move(msg));
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(node_id); it != open_.end() && it->second == ch) open_.erase(it);
  }
  shutdown(*ch);
  {
    std::lock_guard lock(ch->wmu);
    ch->gone = true;
  }
  log_("reverse channel from {}… closed", shortNode(node_id));
}

void ReverseHub::deliver(reverseChan& ch, std::uint64_t id, const std::shared_ptr<pendingReq>& p,
                         std::shared_ptr<const bencode::Dict> d) {
  if (p->ch.TryPush(d) || p->ch.Closed()) return;
  // Nobody is taking this request's messages: wait for room on the clock,
  // reading nothing more of this channel meanwhile.
  std::atomic<bool> pushed{false};
  auto [push_ctx, stop_push] = base::Context::WithCancel({});
  auto [sleep_ctx, stop_sleep] = base::Context::WithCancel({});
  {
    std::jthread pusher([&, push_ctx = push_ctx, stop_sleep = stop_sleep] {
      pushed = p->ch.Push(std::move(d), push_ctx);
      stop_sleep();
    });
    clock_->Sleep(kReverseAbandon, sleep_ctx);
    stop_push();
  }
  if (pushed || p->ch.Closed()) return;
  {
    std::lock_guard lock(ch.pmu);
    if (auto it = ch.pending.find(id); it != ch.pending.end() && it->second == p) ch.pending.erase(it);
  }
  log_("reverse request {} abandoned, nothing draining it", id);
}

void ReverseHub::shutdown(reverseChan& ch) {
  {
    std::lock_guard lock(ch.pmu);
    if (!ch.closed) {
      ch.closed = true;
      for (auto& [id, p] : ch.pending) p->ch.Close();
      ch.pending.clear();
    }
  }
  (void)ch.sock.Close();
}

bool ReverseHub::Has(const std::string& node_id) {
  std::lock_guard lock(mu_);
  return open_.contains(node_id);
}

std::vector<std::string> ReverseHub::Peers() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [node, ch] : open_) out.push_back(node);
  return out;
}

std::shared_ptr<ReverseHub::reverseChan> ReverseHub::lookup(const std::string& node_id) {
  std::lock_guard lock(mu_);
  auto it = open_.find(node_id);
  return it == open_.end() ? nullptr : it->second;
}

void ReverseHub::forget(reverseChan& ch, std::uint64_t id) {
  std::shared_ptr<pendingReq> p;
  {
    std::lock_guard lock(ch.pmu);
    auto it = ch.pending.find(id);
    if (it == ch.pending.end()) return;
    p = std::move(it->second);
    ch.pending.erase(it);
  }
  p->ch.Close();
}

base::Result<void> ReverseHub::write(reverseChan& ch, const bencode::Dict& d) {
  std::lock_guard lock(ch.wmu);
  if (ch.gone) return base::Errorf("reverse channel from {} is closed", shortNode(ch.node));
  return ch.c.WriteExt(ch.ext, d);
}

base::Result<std::uint64_t> ReverseHub::send(reverseChan& ch, bencode::Dict& req,
                                             const std::shared_ptr<pendingReq>& p) {
  std::uint64_t id;
  {
    std::lock_guard lock(ch.pmu);
    if (ch.closed) return base::Errorf("reverse channel from {} is closed", shortNode(ch.node));
    id = ++ch.nextID;
    ch.pending[id] = p;
  }
  req["id"] = static_cast<std::int64_t>(id);
  if (auto w = write(ch, req); !w) {
    forget(ch, id);
    return std::unexpected(w.error());
  }
  return id;
}

base::Result<bencode::Dict> ReverseHub::Do(const std::string& node_id, bencode::Dict req,
                                           std::chrono::nanoseconds timeout) {
  auto ch = lookup(node_id);
  if (!ch) return base::Errorf("no reverse channel from {}", shortNode(node_id));
  auto p = std::make_shared<pendingReq>(false);
  auto id = send(*ch, req, p);
  if (!id) return std::unexpected(id.error());
  auto [ctx, cancel] = within(timeout);
  if (auto reply = p->ch.Pop(ctx)) return **reply;
  if (p->ch.Closed()) return base::Errorf("reverse channel from {} closed mid-request", shortNode(node_id));
  forget(*ch, *id);
  // The reply may have come while the entry went.
  if (auto reply = p->ch.TryPop()) return **reply;
  return base::Errorf("reverse request to {} timed out", shortNode(node_id));
}

base::Result<void> ReverseHub::DoStream(const std::string& node_id, bencode::Dict req, std::chrono::nanoseconds quiet,
                                        const StreamFn& on_msg) {
  auto ch = lookup(node_id);
  if (!ch) return base::Errorf("no reverse channel from {}", shortNode(node_id));
  auto p = std::make_shared<pendingReq>(true);
  auto id = send(*ch, req, p);
  if (!id) return std::unexpected(id.error());
  for (;;) {
    auto [ctx, cancel] = within(quiet);
    auto msg = p->ch.Pop(ctx);
    if (!msg) {
      if (p->ch.Closed()) return base::Errorf("reverse channel from {} closed mid-stream", shortNode(node_id));
      forget(*ch, *id);
      return base::Errorf("reverse stream from {} went quiet for {}", shortNode(node_id), base::FormatDuration(quiet));
    }
    auto done = on_msg(**msg);
    if (!done || *done) {
      forget(*ch, *id);
      if (!done) return std::unexpected(done.error());
      return base::Ok();
    }
  }
}

base::Result<void> ReverseHub::PingReverse(const std::string& node_id, std::chrono::nanoseconds timeout) {
  auto reply = Do(node_id, {{"t", kMsgPing}}, timeout);
  if (!reply) return std::unexpected(reply.error());
  return replyError(*reply);
}

base::Result<Estimate> ReverseHub::EstimateReverse(const std::string& node_id, const std::string&,
                                                   const std::string& shape, std::int64_t n, std::int64_t budget_ms,
                                                   std::chrono::nanoseconds timeout) {
  auto reply = Do(node_id, {{"t", kMsgEstimate}, {"shape", shape}, {"n", n}, {"budget_ms", budget_ms}}, timeout);
  if (!reply) return std::unexpected(reply.error());
  if (auto e = replyError(*reply); !e) return std::unexpected(e.error());
  return Estimate{IntKey(*reply, "take"), numberOf(*reply, "secs")};
}

base::Result<std::vector<std::string>> ReverseHub::BlobsReverse(const std::string& node_id,
                                                                std::chrono::nanoseconds timeout) {
  auto reply = Do(node_id, {{"t", kMsgBlobs}}, timeout);
  if (!reply) return std::unexpected(reply.error());
  if (auto e = replyError(*reply); !e) return std::unexpected(e.error());
  std::vector<std::string> out;
  auto it = reply->find("blobs");
  if (it == reply->end() || !it->second.AsList()) return out;
  for (const auto& v : *it->second.AsList()) {
    if (auto* s = v.Str()) out.push_back(*s);
  }
  return out;
}

std::expected<QueryResult, QueryError> ReverseHub::QueryReverse(const std::string& node_id, const std::string& sql,
                                                                const std::vector<ViewSpec>& views,
                                                                const std::string& spill_path,
                                                                std::chrono::nanoseconds quiet, int threads) {
  auto views_json = EncodeViews(views);
  if (!views_json) return std::unexpected(QueryError{"views: " + views_json.error().Text(), true});
  bencode::Dict req{{"t", kMsgQuery}, {"sql", sql}, {"views", *views_json}};
  if (threads > 0) req["threads"] = threads;
  detail::querySpill spill(views, spill_path);
  std::optional<QueryError> peer_failure;
  auto r = DoStream(node_id, std::move(req), quiet, [&](const bencode::Dict& d) -> base::Result<bool> {
    if (spill.Take(d)) return true;
    if (std::string err = TextKey(d, "error"); !err.empty() && !spill.TookPart()) {
      peer_failure = QueryError{std::move(err), true};
      return true;
    }
    return false;
  });
  if (!r) return std::unexpected(QueryError{r.error().Text(), true});
  if (peer_failure) return std::unexpected(std::move(*peer_failure));
  return spill.Outcome();
}

base::Result<std::int64_t> ReverseHub::FetchReverse(const std::string& node_id, const std::string& hash,
                                                    const std::string& dest, std::chrono::nanoseconds quiet) {
  if (!util::IsHash(hash)) return base::Errorf("not a content address: {}", base::Quote(hash));
  const std::string folder = std::filesystem::path(dest).parent_path().string();
  if (!folder.empty()) {
    if (auto m = base::MkdirAll(folder, 0755); !m) return std::unexpected(m.error());
  }
  detail::appendFile part;
  auto part_path = part.OpenBeside(dest);
  if (!part_path) return std::unexpected(part_path.error());
  struct remover {
    std::string path;
    ~remover() {
      if (!path.empty()) std::remove(path.c_str());
    }
  } remove_part{*part_path};

  std::int64_t bytes = 0;
  const bencode::Dict req{{"t", kMsgBlob}, {"hash", hash}};
  auto r = DoStream(node_id, req, quiet, [&](const bencode::Dict& d) -> base::Result<bool> {
    const MsgType t = TypeOf(d);
    if (t == kMsgBlobPart) {
      const std::string data = TextKey(d, "data");
      if (auto a = part.Append(data); !a) return base::Wrapf(a.error(), "blob part");
      bytes += static_cast<std::int64_t>(data.size());
      return false;
    }
    if (t == kMsgBlobResult) {
      if (IntKey(d, "ok") == 1) return true;
      const std::string err = TextKey(d, "error");
      return std::unexpected(base::Error(err.empty() ? "the peer did not deliver the blob" : err));
    }
    if (auto e = replyError(d); !e) return std::unexpected(e.error());
    return false;
  });
  part.Close();
  if (!r) return std::unexpected(r.error());

  auto hashed = merkle::HashBlocksFile(*part_path);
  if (!hashed) return std::unexpected(hashed.error());
  if (util::ToHex(merkle::Bytes(merkle::MerkleRoot(hashed->Leaves, merkle::kZeroHash))) != hash) {
    return base::Errorf("verification failed: {} byte(s) arrived and the root does not match", bytes);
  }
  if (std::rename(part_path->c_str(), dest.c_str()) != 0) {
    return base::Errorf("rename {} {}: {}", *part_path, dest, std::strerror(errno));
  }
  remove_part.path.clear();
  return bytes;
}

namespace {

// A stream that passes everything to one it does not own, so that the
// opening may wrap the dialled connection while the stop watcher keeps it.
class borrowedConn final : public base::net::Conn {
 public:
  explicit borrowedConn(base::net::Conn& c) : c_(c) {}
  base::Result<std::size_t> Read(std::span<char> buf) override { return c_.Read(buf); }
  base::Result<void> Write(std::string_view data) override { return c_.Write(data); }
  base::Result<void> Close() override { return c_.Close(); }
  void SetReadDeadline(base::net::TimePoint t) override { c_.SetReadDeadline(t); }
  void SetWriteDeadline(base::net::TimePoint t) override { c_.SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_.LocalAddr(); }
  std::string RemoteAddr() const override { return c_.RemoteAddr(); }

 private:
  base::net::Conn& c_;
};

// One open channel on the serving side: the reader, the keepalive task and
// up to kReverseSlots request tasks, all ended when it goes.
class servingChan {
 public:
  servingChan(wire::Conn& w, base::net::Conn& sock, std::uint8_t hub_ext, const ReverseHandler& handler,
              base::Clock& clock)
      : w_(w), sock_(sock), ext_(hub_ext), handler_(handler) {
    auto [ctx, cancel] = base::Context::WithCancel({});
    stopKeepalive_ = cancel;
    keepalive_ = std::jthread([this, &clock, ctx = ctx] {
      while (clock.Sleep(kReverseKeepalive, ctx)) {
        if (!write({{"t", kMsgKeepalive}})) return;
      }
    });
  }
  ~servingChan() {
    (void)sock_.Close();
    stopKeepalive_();
    keepalive_.join();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  // Reads requests until a read or a write fails; that failure.
  base::Error Serve() {
    for (;;) {
      auto ext = w_.ReadExt();
      if (auto f = writeFailure()) return *f;
      if (!ext) return ext.error();
      const MsgType t = TypeOf(ext->Dict);
      if (ext->ID == wire::kExtHandshakeID || t == kMsgHello) continue;
      startRequest(std::move(ext->Dict));
    }
  }

 private:
  // Under the write lock; a failure is kept (the first only) and closes the
  // connection, which ends the reader.
  base::Result<void> write(const bencode::Dict& d) {
    base::Result<void> r;
    {
      std::lock_guard lock(wmu_);
      r = w_.WriteExt(ext_, d);
    }
    if (!r) {
      {
        std::lock_guard lock(failMu_);
        if (!failure_) failure_ = r.error();
      }
      (void)sock_.Close();
    }
    return r;
  }
  std::optional<base::Error> writeFailure() {
    std::lock_guard lock(failMu_);
    return failure_;
  }

  // Waits for a free slot, then answers req on a task of that slot.
  void startRequest(bencode::Dict req) {
    std::size_t slot = 0;
    {
      std::unique_lock lock(slotMu_);
      slotCv_.wait(lock, [&] {
        for (slot = 0; slot < busy_.size(); ++slot) {
          if (!busy_[slot]) return true;
        }
        return false;
      });
      busy_[slot] = true;
    }
    // The slot's last task has done its work; only its return is left.
    if (workers_[slot].joinable()) workers_[slot].join();
    workers_[slot] = std::jthread([this, slot, req = std::move(req)] {
      answer(req);
      std::lock_guard lock(slotMu_);
      busy_[slot] = false;
      slotCv_.notify_all();
    });
  }

  void answer(const bencode::Dict& req) {
    const std::int64_t id = IntKey(req, "id");
    const ReverseSend send = [this, id](bencode::Dict msg) {
      msg["id"] = id;
      return write(msg);
    };
    auto got = handler_ ? handler_(req, send) : base::Result<bencode::Dict>(base::Errorf("no request handler"));
    bencode::Dict reply = got ? std::move(*got) : bencode::Dict{{"error", got.error().Text()}};
    reply["id"] = id;
    (void)write(reply);
  }

  wire::Conn& w_;
  base::net::Conn& sock_;
  const std::uint8_t ext_;
  const ReverseHandler& handler_;

  std::mutex wmu_;  // one writer at a time on w_

  std::mutex failMu_;  // guards failure_
  std::optional<base::Error> failure_;

  std::mutex slotMu_;  // guards busy_
  std::condition_variable slotCv_;
  std::array<bool, kReverseSlots> busy_{};
  std::array<std::jthread, kReverseSlots> workers_;

  base::Context::CancelFunc stopKeepalive_;
  std::jthread keepalive_;
};

}  // namespace

base::Error serveReverseOnce(const base::Context& stop, const ReverseServing& s) {
  if (s.Sec.PrivSeed.empty() || s.Sec.Pub.empty()) return base::Error("reverse channels need this node's keys");
  auto raw = base::net::DialTCP(s.Host, s.Port, kDialBudget);
  if (!raw) {
    dialler().DialFailed("reverse", base::net::JoinHostPort(s.Host, s.Port), raw.error());
    return raw.error();
  }
  base::net::Conn& sock = **raw;
  std::stop_callback watch(stop.StopToken(), [&sock] { (void)sock.Close(); });
  sock.SetDeadline(Steady::now() + kOpenDeadline);
  auto o = detail::openOver(std::make_unique<borrowedConn>(sock), s.Library, s.Sec);
  if (!o) {
    if (o.error().At == detail::Stage::kSecure) return base::Error::Wrap("secure", o.error().Err);
    if (o.error().At == detail::Stage::kHandshake) return base::Error::Wrap("handshake", o.error().Err);
    return o.error().Err;
  }
  wire::Conn& w = (*o)->w();
  std::uint8_t hub_ext = 0;
  for (;;) {
    auto ext = w.ReadExt();
    if (!ext) return ext.error();
    if (ext->ID == wire::kExtHandshakeID) {
      hub_ext = detail::syncIDOf(ext->Dict);
      break;
    }
  }
  if (hub_ext == 0) return base::Error(fmt::format("peer does not support {}", kExtName));
  if (auto r = w.WriteExt(hub_ext, WriteHello(HelloKind::kReverseOpen, s.Identity)); !r) return r.error();
  s.Log("reverse channel open to {}:{}", s.Host, s.Port);
  sock.SetDeadline(base::net::kNoDeadline);
  const std::shared_ptr<base::Clock> clock = s.Clock ? s.Clock : base::SystemClock();
  servingChan ch(w, sock, hub_ext, s.Handler, *clock);
  return ch.Serve();
}

void keepReverse(const base::Context& stop, const ReverseServing& s) {
  const std::shared_ptr<base::Clock> clock = s.Clock ? s.Clock : base::SystemClock();
  std::chrono::seconds backoff = kFirstBackoff;
  while (!stop.Done()) {
    const base::Error err = serveReverseOnce(stop, s);
    if (stop.Done()) return;
    s.Log("reverse channel to {}:{} ended: {} (retry in {})", s.Host, s.Port, err, base::FormatDuration(backoff));
    if (!clock->Sleep(backoff, stop)) return;
    // A channel that worked for a while keeps the back-off it had.
    if (backoff < kBackoffGrowsBelow) backoff *= 2;
  }
}

}  // namespace kestrune::sync
