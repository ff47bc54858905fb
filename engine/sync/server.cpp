#include "engine/sync/server.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "engine/mse/mse.h"
#include "engine/ratelimit/ratelimit.h"
#include "engine/secure/secure.h"
#include "engine/sync/branch_internal.h"
#include "engine/sync/opening_internal.h"
#include "engine/sync/reachback.h"
#include "engine/sync/reverse.h"
#include "engine/sync/securesession.h"
#include "engine/sync/subs.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

using base::net::Conn;
using base::net::kNoDeadline;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSecureMagic = "P2PSEC01";
constexpr std::size_t kSniff = 20;
constexpr std::chrono::seconds kMSEBudget{30};
constexpr std::int64_t kDefaultSlots = 3;

// Go's Duration.Round(time.Millisecond) for what a log line reports.
std::string roundedMs(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return base::FormatDuration(std::chrono::nanoseconds((ns + 500000) / 1000000 * 1000000));
}

bool traceOn() {
  static const bool on = !base::Getenv("LIRSO_SYNC_TRACE").value_or("").empty();
  return on;
}

// Go's %v of a decoded bencode value.
std::string formatValue(const bencode::Value& v) {
  if (v.IsAbsent()) return "<nil>";
  if (auto* i = v.Int()) return std::to_string(*i);
  if (auto* s = v.Str()) return *s;
  std::string out;
  if (auto* l = v.AsList()) {
    out = "[";
    for (std::size_t k = 0; k < l->size(); ++k) out += (k ? " " : "") + formatValue((*l)[k]);
    return out + "]";
  }
  if (auto* d = v.AsDict()) {
    out = "map[";
    bool first = true;
    for (const auto& [k, e] : *d) {
      out += (first ? "" : " ") + k + ":" + formatValue(e);
      first = false;
    }
    return out + "]";
  }
  return "?";
}

base::Result<std::string> encodeHashes(const std::vector<std::string>& hashes) {
  return base::GoJSON(nlohmann::json(hashes));
}

// The TCP listener as a ConnListener.
class tcpListener final : public ConnListener {
 public:
  explicit tcpListener(std::unique_ptr<base::net::Listener> ln) : ln_(std::move(ln)) {}
  base::Result<std::unique_ptr<Conn>> Accept() override { return ln_->Accept(); }
  base::Result<void> Close() override { return ln_->Close(); }
  int Port() const override { return ln_->Port(); }

 private:
  std::unique_ptr<base::net::Listener> ln_;
};

}  // namespace

std::chrono::seconds serverDeadline() {
  return std::chrono::seconds(base::EnvPositiveInt("LIRSO_SYNC_TIMEOUT", 60, base::Spaces::kTrimmed));
}

// The sync slots: a counting semaphore whose waiters Shutdown can wake.
class Server::slotPool {
 public:
  explicit slotPool(std::int64_t n) : free_(n) {}
  // False when the pool was closed before a place came free.
  bool Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || free_ > 0; });
    if (closed_) return false;
    --free_;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards free_, closed_
  std::condition_variable cv_;
  std::int64_t free_;
  bool closed_ = false;
};

// The innermost layer of every served connection: Shutdown finds it here to
// close it, and a budget caps every deadline set through it (the MSE handshake's).
class Server::trackedConn final : public base::net::WrapConn {
 public:
  trackedConn(Server& s, std::unique_ptr<Conn> c, std::string source)
      : WrapConn(std::move(c)), server_(s), source_(std::move(source)) {}
  ~trackedConn() override { server_.untrack(this); }
  // The host it came from, whose connections are counted together.
  const std::string& Source() const { return source_; }
  void SetReadDeadline(base::net::TimePoint t) override { wrapped().SetReadDeadline(capped(t)); }
  void SetWriteDeadline(base::net::TimePoint t) override { wrapped().SetWriteDeadline(capped(t)); }
  // Every later deadline is at most t; kNoDeadline lifts the cap.
  void SetBudget(base::net::TimePoint t) { budget_.store(t.time_since_epoch().count()); }

 private:
  base::net::TimePoint capped(base::net::TimePoint t) const {
    const base::net::TimePoint cap{base::net::TimePoint::duration(budget_.load())};
    if (cap == kNoDeadline) return t;
    return (t == kNoDeadline || cap < t) ? cap : t;
  }

  Server& server_;
  const std::string source_;
  std::atomic<base::net::TimePoint::rep> budget_{0};
};

// One sync session's state, owned by its connection's task.
struct Server::session {
  std::unique_ptr<Conn> stream;
  wire::Conn w;
  std::string remote;
  std::string proven;      // the node id proven on the secure wire
  base::net::idleConn* idle = nullptr;  // the idle limit inside stream
  std::uint8_t peerExt = 0;  // the peer's id for the sync extension
  bool gzip = false;       // the peer accepts gzipped operation frames
  std::optional<Standing> standing;  // how far it is served, once decided
  std::string node;                  // the node id it was decided for
  std::function<void()> release;  // of a held sync slot

  explicit session(std::unique_ptr<Conn> c) : stream(std::move(c)), w(*stream), remote(stream->RemoteAddr()) {}
  ~session() {
    if (release) release();
  }
  base::Result<void> send(const bencode::Dict& d) {
    if (peerExt == 0) return base::Errorf("peer ext id unknown");
    return w.WriteExt(peerExt, d);
  }
  void deadline() { stream->SetDeadline(Clock::now() + serverDeadline()); }
};

Server::Server(Peer* local, ServerOptions opts, ServerHooks hooks)
    : local_(local), opts_(std::move(opts)), hooks_(std::move(hooks)), port_(opts_.Port) {}

Server::~Server() { (void)Shutdown(Clock::time_point::max()); }

base::Result<void> Server::Listen() {
  auto ln = base::net::Listen(opts_.Port);
  if (!ln) return std::unexpected(ln.error());
  return Listen(std::move(*ln));
}

base::Result<void> Server::Listen(std::unique_ptr<base::net::Listener> bound) {
  port_ = bound->Port();
  std::unique_ptr<ConnListener> l = std::make_unique<tcpListener>(std::move(bound));
  if (hooks_.Access) l = hooks_.Access->Listener(std::move(l));
  {
    std::lock_guard lock(ln_mu_);
    ln_ = std::move(l);
  }
  logf()("listening on :{}", Port());
  return base::Ok();
}

base::Result<void> Server::Serve() {
  ConnListener* ln;
  {
    std::lock_guard lock(ln_mu_);
    ln = ln_.get();
  }
  if (!ln) return base::Errorf("sync: Serve before Listen");
  for (;;) {
    auto c = ln->Accept();
    if (!c) return base::Ok();
    reap();
    Dispatch(std::move(*c));
  }
}

base::Result<void> Server::ListenAndServe() {
  if (auto r = Listen(); !r) return r;
  return Serve();
}

base::Result<void> Server::Close() {
  std::lock_guard lock(ln_mu_);
  if (ln_) return ln_->Close();
  return base::Ok();
}

base::Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  (void)Close();
  {
    // Before any connection closes: a session ending on its close frees its
    // place, which must not go to a waiter that would then answer. The pool
    // itself stays for the tasks that still hold places.
    std::call_once(sync_slots_once_, [&] { sync_slots_ = std::make_unique<slotPool>(kDefaultSlots); });
    sync_slots_->Close();
  }
  {
    std::lock_guard lock(conns_mu_);
    closing_ = true;
    for (trackedConn* c : conns_) (void)c->Close();
  }
  std::unique_lock lock(tasks_mu_);
  const bool ended = tasks_cv_.wait_until(lock, deadline, [&] { return tasks_.size() == done_.size(); });
  std::vector<std::jthread> finished;
  for (std::uint64_t id : done_) {
    finished.push_back(std::move(tasks_[id]));
    tasks_.erase(id);
  }
  done_.clear();
  lock.unlock();
  finished.clear();  // joins; each has returned from its work already
  if (!ended) return base::Errorf("sync: connections still open at the shutdown deadline");
  return base::Ok();
}

void Server::startTask(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  const std::uint64_t id = next_task_++;
  tasks_.emplace(id, std::jthread([this, id, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // its captures go before the server may
    std::lock_guard done_lock(tasks_mu_);
    done_.push_back(id);
    tasks_cv_.notify_all();
  }));
}

void Server::reap() {
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (std::uint64_t id : done_) {
      finished.push_back(std::move(tasks_[id]));
      tasks_.erase(id);
    }
    done_.clear();
  }
}

void Server::track(trackedConn* c) {
  conns_.insert(c);
  ++perSource_[c->Source()];
}

void Server::untrack(trackedConn* c) {
  std::lock_guard lock(conns_mu_);
  if (conns_.erase(c) == 0) return;
  if (auto it = perSource_.find(c->Source()); it != perSource_.end() && --it->second <= 0) perSource_.erase(it);
}

void Server::Dispatch(std::unique_ptr<Conn> c) {
  std::unique_ptr<trackedConn> t;
  {
    std::string source = detail::hostOf(c->RemoteAddr());
    std::lock_guard lock(conns_mu_);
    auto held = perSource_.find(source);
    // One source alone cannot take every place.
    if (closing_ || static_cast<int>(conns_.size()) >= opts_.MaxConns ||
        (held != perSource_.end() && held->second >= opts_.MaxConnsPerSource)) {
      (void)c->Close();
      return;
    }
    t = std::make_unique<trackedConn>(*this, std::move(c), std::move(source));
    track(t.get());
  }
  // A shared holder, since std::function must be copyable.
  auto held = std::make_shared<std::unique_ptr<Conn>>(std::move(t));
  startTask([this, held] { handle(std::move(*held)); });
}

base::Result<void> Server::ServeQUIC(const base::Context& ctx, QUICAccepter& endpoint) {
  if (auto* admitter = dynamic_cast<QUICAdmitter*>(&endpoint); admitter && hooks_.Access) {
    std::shared_ptr<AccessGuard> guard = hooks_.Access;
    admitter->SetAdmit([guard](const std::string& remote) { return guard->Admit(remote); });
  }
  return endpoint.Serve(ctx, [this](std::unique_ptr<Conn> c) { Dispatch(std::move(c)); });
}

bool Server::seedOK(const std::string& remote, const std::string& proven) const {
  if (!proven.empty() && hooks_.SeedAllowedID && hooks_.SeedAllowedID(proven)) return true;
  if (!hooks_.SeedAllowed) return true;
  return hooks_.SeedAllowed(remote);
}

std::function<void()> Server::acquireSyncSlot() {
  std::call_once(sync_slots_once_, [&] {
    sync_slots_ = std::make_unique<slotPool>(base::EnvPositiveInt("LIRSO_SYNC_SLOTS", kDefaultSlots));
  });
  slotPool* pool = sync_slots_.get();
  if (!pool->Acquire()) return nullptr;
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [pool, released] {
    if (!released->exchange(true)) pool->Release();
  };
}

void Server::handle(std::unique_ptr<Conn> c) {
  auto* tracked = static_cast<trackedConn*>(c.get());
  const base::Logf log = logf();
  const std::string remote = c->RemoteAddr();
  const auto d = serverDeadline();

  std::unique_ptr<Conn> stream = ratelimit::Limit(std::move(c), nullptr, ratelimit::SeedBucket());
  auto* idle = dynamic_cast<base::net::idleConn*>(stream.get());
  if (!idle) {
    auto fresh = std::make_unique<base::net::idleConn>(std::move(stream), d);
    idle = fresh.get();
    stream = std::move(fresh);
  }
  // The opening has a budget of its own, so that a connection that sends
  // nothing (or a byte at a time) holds its place only briefly.
  const auto opening = std::min<Clock::duration>(opts_.OpeningWithin, d);
  tracked->SetBudget(Clock::now() + opening);
  stream->SetDeadline(Clock::now() + d);

  std::string sniff(kSniff, '\0');
  if (!base::net::ReadFull(*stream, sniff)) return;

  std::string proven;
  if (std::string_view(sniff).starts_with(kSecureMagic)) {
    if (opts_.PrivSeed.empty()) return;
    // The responder reads on from just after the first magic byte.
    stream = std::make_unique<base::net::prefixConn>(std::move(stream), sniff.substr(1));
    auto sess = secure::Server(stream, opts_.PrivSeed, opts_.Pub);
    if (!sess) {
      log("secure accept failed: {}", sess.error());
      return;
    }
    proven = sess->node_id;
    log("secure connection from {} ({}…)", remote, proven.substr(0, 10));
    if (hooks_.Vouch && hooks_.SeedAllowedID && hooks_.SeedAllowedID(proven)) hooks_.Vouch(remote);
    stream = std::move(sess->conn);
  } else if (std::string_view(sniff).starts_with(wire::kProtocolHeader)) {
    stream = std::make_unique<base::net::prefixConn>(std::move(stream), sniff);
  } else {
    if (hooks_.SeedAllowed && !hooks_.SeedAllowed(remote)) {
      log("refusing encrypted connection from unknown peer {}", remote);
      return;
    }
    // Each handshake costs two 768-bit exponentiations: bounded in number
    // and, whatever deadlines the reads set, in time.
    if (handshakes_.fetch_add(1) >= opts_.MaxHandshakes) {
      handshakes_.fetch_sub(1);
      return;
    }
    const auto budget = Clock::now() + kMSEBudget;
    tracked->SetBudget(budget);
    stream->SetDeadline(budget);
    auto acc = mse::Accept(stream, sniff, [this] { return std::vector<std::string>{LibraryInfohash(opts_.Library)}; });
    handshakes_.fetch_sub(1);
    tracked->SetBudget(Clock::now() + opening);
    if (!acc) {
      log("encrypted handshake from {} failed: {}", remote, acc.error());
      return;
    }
    stream = std::move(acc->conn);
    stream->SetDeadline(Clock::now() + d);
    log("encrypted (MSE) connection from {} for {}…", remote, util::ToHex(acc->infohash.substr(0, 6)));
  }

  wire::Conn w(*stream);
  auto hs = w.ReadHandshake();
  if (!hs) return;
  tracked->SetBudget(kNoDeadline);
  if (hs->substr(wire::kInfohashOffset, wire::kIDLen) == LibraryInfohash(opts_.Library)) {
    syncSession(std::move(stream), proven, idle);
    return;
  }
  if (!opts_.Identity.NodeID.empty() && hs->substr(wire::kInfohashOffset, wire::kIDLen) == ChannelsInfohash(opts_.Identity.NodeID)) {
    serveChannelsOnly(w, *stream, proven);
    return;
  }
  if (!seedOK(remote, proven)) {
    log("refusing to seed to unknown peer {}", remote);
    return;
  }
  if (!hooks_.ResolveFile) return;
  const std::string infohash = hs->substr(wire::kInfohashOffset, wire::kIDLen);
  auto f = hooks_.ResolveFile(infohash);
  if (f) seedFile(w, *stream, infohash, *f);
}

void Server::syncSession(std::unique_ptr<Conn> stream, const std::string& proven, base::net::idleConn* idle) {
  session s(std::move(stream));
  s.proven = proven;
  s.idle = idle;
  auto peer_id = wire::FreshPeerID();
  if (!peer_id) return;
  if (!s.w.WriteHandshake(LibraryInfohash(opts_.Library), *peer_id)) return;
  if (!s.w.ExtHandshake({{std::string(kExtName), kLocalExtID}})) return;
  const base::Logf log = logf();
  for (;;) {
    auto ext = s.w.ReadExt();
    if (traceOn()) {
      if (!ext) {
        log("trace: read error: {}", ext.error());
      } else {
        auto t = ext->Dict.find("t");
        log("trace: got ext id={} t={}", ext->ID, formatValue(t == ext->Dict.end() ? bencode::Value() : t->second));
      }
    }
    if (!ext) return;
    if (ext->ID == wire::kExtHandshakeID) {
      if (const std::uint8_t id = detail::syncIDOf(ext->Dict); id != 0) s.peerExt = id;
      if (s.peerExt != 0 && !s.send(WriteHello(HelloKind::kServer, opts_.Identity, {.Port = Port(), .XferPort = opts_.XferPort, .Tls = !opts_.PrivSeed.empty() && opts_.AdvertiseSecure}))) return;
      continue;
    }
    if (!dispatchMessage(s, TypeOf(ext->Dict), ext->Dict)) return;
  }
}

// The handler of each message type a sync session serves, and how far the
// session must stand for it; false ends the connection. "have" and every
// type not here are passed over.
struct Server::route {
  MsgType Type;
  bool (Server::*Handle)(session& s, const bencode::Dict& d);
  Standing Needs;
};

template <bool (Server::*Serve)(Server::branchConn& b, const bencode::Dict& d)>
bool Server::onRequest(session& s, const bencode::Dict& d) {
  branchConn b{*s.stream, s.w, s.remote, s.peerExt, s.proven};
  return (this->*Serve)(b, d);
}

namespace {
constexpr Standing kServedToAnyone = Standing::kRefused;
constexpr Standing kServedToReaders = Standing::kGuest;
constexpr Standing kServedToMembers = Standing::kMember;
}  // namespace

const Server::route Server::kRoutes[] = {
    {kMsgHello, &Server::onHello, kServedToAnyone},
    {kMsgVector, &Server::onVector, kServedToReaders},
    {kMsgOps, &Server::onOps, kServedToReaders},
    {kMsgBye, &Server::onBye, kServedToAnyone},
    {kMsgShape, &Server::onShape, kServedToReaders},
    {kMsgSnapshot, &Server::onSnapshot, kServedToReaders},
    {kMsgRecall, &Server::onRecall, kServedToMembers},
    {kMsgDocFind, &Server::onDocFind, kServedToMembers},
    {kMsgSub, &Server::onSub, kServedToMembers},
    {kMsgReverseOpen, &Server::onReverseOpen, kServedToMembers},
    {kMsgPull, &Server::onRequest<&Server::servePull>, kServedToMembers},
    {kMsgQuery, &Server::onRequest<&Server::serveQuery>, kServedToMembers},
    {kMsgEstimate, &Server::onRequest<&Server::serveEstimate>, kServedToMembers},
    {kMsgReplicate, &Server::onRequest<&Server::serveReplicate>, kServedToMembers},
    {kMsgUpdateNow, &Server::onRequest<&Server::serveUpdateNow>, kServedToMembers},
    {kMsgConnect, &Server::onRequest<&Server::serveConnect>, kServedToMembers},
    {kMsgRendezvous, &Server::onRequest<&Server::serveRendezvous>, kServedToMembers},
    {kMsgChanPut, &Server::onChan, kServedToMembers},
    {kMsgChanWait, &Server::onChan, kServedToMembers},
};

bool Server::dispatchMessage(session& s, MsgType type, const bencode::Dict& d) {
  for (const route& r : kRoutes) {
    if (r.Type != type) continue;
    if (!admitted(s, r.Needs)) return false;
    return (this->*r.Handle)(s, d);
  }
  return true;
}

bool Server::admitted(session& s, Standing needs) {
  if (needs == kServedToAnyone) return true;
  if (!s.standing) {
    HelloInfo h = ReadHello({}, s.remote, s.proven);
    h.NodeID = s.proven;
    if (!admit(s, h)) return false;
  }
  if (*s.standing >= needs) return true;
  logRefusal(s, s.node, "a guest of this library may only read it");
  return false;
}

bool Server::admit(session& s, const HelloInfo& h) {
  s.node = h.NodeID;
  if (!hooks_.Admission) {
    s.standing = Standing::kMember;
    return true;
  }
  const Admitted a = hooks_.Admission(h);
  s.standing = a.As;
  if (a.As == Standing::kRefused) {
    logRefusal(s, h.NodeID, a.Reason);
    return false;
  }
  if (a.Invited) logf()("admitted {} by invitation", h.NodeID.substr(0, 8));
  return true;
}

void Server::logRefusal(const session& s, const std::string& node, const std::string& reason) {
  constexpr auto kQuiet = std::chrono::minutes(1);
  constexpr std::size_t kSources = 1024;
  const std::string source = detail::hostOf(s.remote);
  const auto now = Clock::now();
  {
    std::lock_guard lock(refusals_mu_);
    auto it = refusedAt_.find(source);
    if (it != refusedAt_.end() && now - it->second < kQuiet) return;
    // Many sources at once forget the quiet ones first, then everything.
    if (it == refusedAt_.end() && refusedAt_.size() >= kSources) {
      std::erase_if(refusedAt_, [&](const auto& e) { return now - e.second >= kQuiet; });
      if (refusedAt_.size() >= kSources) refusedAt_.clear();
    }
    refusedAt_[source] = now;
  }
  logf()("refused {} from {}: {}", node.empty() ? "(no id)" : node.substr(0, 8), s.remote, reason);
}

bool Server::onBye(session&, const bencode::Dict&) { return false; }

bool Server::onRecall(session& s, const bencode::Dict&) {
  return s.send({{"t", kMsgRecallResult}, {"err", "this node does not support recall"}}).has_value();
}

bool Server::onDocFind(session& s, const bencode::Dict&) {
  return s.send({{"t", kMsgDocFindResult}, {"err", "this node does not support docfind"}}).has_value();
}

bool Server::onSub(session& s, const bencode::Dict& d) {
  const std::shared_ptr<sync::Subs> subs = hooks_.Subs;
  if (!subs || s.proven.empty()) {
    (void)s.send({{"t", kMsgSubRefused}, {"why", "subscriptions need the secure wire and a node that serves them"}});
    return false;
  }
  std::vector<std::string> asked, granted, refused;
  if (auto it = d.find("colls"); it != d.end() && it->second.AsList()) {
    for (const auto& v : *it->second.AsList()) {
      if (auto* name = v.Str()) asked.push_back(*name);
    }
  }
  for (const auto& name : asked) (subs->Granted(s.proven, name) ? granted : refused).push_back(name);
  if (granted.empty()) {
    std::string names;
    for (const auto& name : asked) names += (names.empty() ? "" : ", ") + name;
    (void)s.send({{"t", kMsgSubRefused},
                  {"why", "no subscriber grant on " + names + " for this node — topic knowledge alone earns no firehose"}});
    return false;
  }
  bencode::List ok(granted.begin(), granted.end()), no(refused.begin(), refused.end());
  if (!s.send({{"t", kMsgSubOK}, {"colls", std::move(ok)}, {"refused", std::move(no)}})) return false;
  subs->AdoptLane(s.proven, {.C = s.w, .Sock = *s.stream, .Ext = s.peerExt, .Idle = s.idle}, std::move(granted),
                  IntKey(d, "shard"), IntKey(d, "shards"), TextKey(d, "key"));
  return false;
}

bool Server::onChan(session& s, const bencode::Dict& d) {
  return s.send(chanReply(TypeOf(d), d, s.proven, *s.stream)).has_value();
}

bool Server::onHello(session& s, const bencode::Dict& d) {
  if (IntKey(d, "z") == 1) s.gzip = true;
  const std::string node = TextKey(d, "node");
  if (!s.proven.empty() && node != s.proven) return true;
  if (hooks_.Access && node.size() >= 8) {
    const AccessGuard::Verdict v = hooks_.Access->NodeOK(node);
    if (!v.Allowed) {
      logRefusal(s, node, v.Reason);
      return false;
    }
  }
  HelloInfo h = ReadHello(d, s.remote, s.proven);
  if (!admit(s, h)) return false;
  // A guest is served without being remembered or probed.
  if (*s.standing != Standing::kMember || !hooks_.OnHello) return true;
  hooks_.OnHello(h);
  if (const std::shared_ptr<sync::Reachback> rb = hooks_.Reachback) {
    rb->Note(h);
    if (const std::optional<bool> want = rb->WantsReverse(h.NodeID)) {
      (void)s.send({{"t", kMsgRevWant}, {"want", *want ? 1 : 0}});
    }
  }
  return true;
}

bool Server::onReverseOpen(session& s, const bencode::Dict& d) {
  // The hub runs its requests on the serving node and trusts the answers:
  // only a node that proved the id it names may open a channel.
  const std::shared_ptr<ReverseHub> hub = hooks_.Reverse;
  const std::string node = TextKey(d, "node");
  if (!hub || s.proven.empty() || node != s.proven || s.peerExt == 0) return false;
  if (hooks_.Access && node.size() >= 8) {
    const AccessGuard::Verdict v = hooks_.Access->NodeOK(node);
    if (!v.Allowed) {
      logf()("refused reverse channel from {}: {}", node.substr(0, 8), v.Reason);
      return false;
    }
  }
  if (hooks_.OnHello) hooks_.OnHello(ReadHello(d, s.remote, s.proven));
  // The channel may rightly stay quiet longer than the idle limit.
  if (s.idle) s.idle->SetReadIdle(false);
  hub->Adopt(node, s.w, *s.stream, s.peerExt);
  return false;
}

bool Server::onVector(session& s, const bencode::Dict& d) {
  const base::Logf log = logf();
  if (!s.release) {
    s.stream->SetDeadline(kNoDeadline);
    s.release = acquireSyncSlot();
    if (!s.release) return false;
  }
  s.deadline();
  const auto start = Clock::now();
  auto theirs = parseVector(TextKey(d, "v"));
  if (!theirs || !local_) return false;
  // Only what one batch carries is read; the rest is only counted.
  OpsBatchWriter writer;
  auto lacking = local_->OpsSincePage(*theirs, [&writer](const ops::Op& op) { return writer.Add(op); });
  if (!lacking) return false;
  const OpsBatch batch = writer.Finish(lacking->Total);
  const auto prepared = Clock::now() - start;
  auto own = local_->Vector();
  if (!own) return false;
  auto own_json = encodeVector(*own);
  if (!own_json) return false;

  bool same = false;
  std::vector<std::string> list;
  if (hooks_.Blobs) {
    const std::string hd = TextKey(d, "hd");
    if (!hd.empty() && hooks_.BlobsDigest && hooks_.BlobsDigest() == hd) {
      same = true;
    } else {
      list = hooks_.Blobs();
    }
  }
  auto list_json = encodeHashes(list);
  if (!list_json) return false;

  if (batch.More) {
    log("sending {} of {} op(s) — batch limit; {} remain for the next sync round", batch.Count, lacking->Total,
        lacking->Total - batch.Count);
  }
  if (same) {
    log("vector -> {} op(s), inventory unchanged, prepared in {}", batch.Count, roundedMs(prepared));
  } else {
    log("vector -> {} op(s), {} blob(s), prepared in {}", batch.Count, list.size(), roundedMs(prepared));
  }

  if (!s.send({{"t", kMsgVector}, {"v", *own_json}})) return false;
  bencode::Dict have{{"t", kMsgHave}, {"hashes", *list_json}};
  if (same) have["same"] = 1;
  if (!s.send(have)) return false;
  auto frame = opsFrame(batch.JSON, s.gzip);
  if (!frame) return false;
  (*frame)["more"] = batch.More ? 1 : 0;
  if (!s.send(*frame)) return false;
  log("sent {} op(s)", batch.Count);
  return true;
}

bool Server::onOps(session& s, const bencode::Dict& d) {
  // A guest's round sends what it holds as any round does; none of it is
  // read, let alone ingested.
  if (*s.standing != Standing::kMember) return true;
  if (!s.release) {
    s.stream->SetDeadline(kNoDeadline);
    s.release = acquireSyncSlot();
    if (!s.release) return false;
    s.deadline();
  }
  auto body = opsBody(d);
  if (!body || !local_) return false;
  return ingestFrame(s, *body);
}

bool Server::ingestFrame(session& s, const std::string& list_json) {
  // A list of a few batches is read once and ingested whole. A larger one is
  // read through first, so that a list that does not read is refused whole,
  // and then ingested a batch at a time, so that the operations held stay
  // within one batch; neither reading builds the list as a tree.
  const std::size_t per_batch = opts_.IngestBatch;
  const bool whole = list_json.size() <= 4 * per_batch;
  if (!whole && !ops::ForEachInList(list_json, [](ops::Op&&) {})) return false;
  s.stream->SetDeadline(kNoDeadline);
  const auto start = Clock::now();
  IngestCounts total;
  bool failed = false;
  std::vector<ops::Op> batch;
  std::size_t held = 0;
  auto flush = [&] {
    if (failed || batch.empty()) return;
    auto counts = local_->Ingest(batch);
    if (!counts) {
      failed = true;
    } else {
      total.Applied += counts->Applied;
      total.Rejected += counts->Rejected;
    }
    batch.clear();
    held = 0;
  };
  auto received = ops::ForEachInList(list_json, [&](ops::Op&& op) {
    held += op.NodeID.size() + op.Type.size() + op.Body.size() + op.Sig.size() + op.Pubkey.size() + sizeof op;
    batch.push_back(std::move(op));
    if (!whole && held >= per_batch) flush();
  });
  if (received) flush();
  const auto took = Clock::now() - start;
  s.deadline();
  if (!received || failed) return false;
  logf()("merged {} op(s), rejected {}, {} received, in {}", total.Applied, total.Rejected, *received,
         roundedMs(took));
  return true;
}

bool Server::onShape(session& s, const bencode::Dict&) {
  bencode::Dict ans{{"t", kMsgShape}};
  if (auto* src = dynamic_cast<SnapshotSource*>(local_)) {
    auto shape = src->Shape();
    if (shape) {
      for (const auto& [k, v] : *shape) ans[k] = v;
    } else {
      ans["error"] = shape.error().Text();
    }
  } else {
    ans["error"] = "this node cannot describe its library";
  }
  if (hooks_.Nodes) {
    bencode::Dict self{{"node_id", opts_.Identity.NodeID},
                       {"name", opts_.Identity.NodeName},
                       {"version", opts_.Identity.Version.empty() ? AnnouncedFacts().Version : opts_.Identity.Version},
                       {"self", 1}};
    bencode::List nodes{self};
    for (auto& n : hooks_.Nodes()) nodes.push_back(std::move(n));
    ans["nodes"] = std::move(nodes);
    ans["library"] = opts_.Library;
  }
  if (hooks_.Pipelines) ans["pipelines"] = hooks_.Pipelines();
  if (hooks_.Notebooks) ans["notebooks"] = hooks_.Notebooks();
  if (hooks_.Stores) ans["stores"] = hooks_.Stores();
  return s.send(ans).has_value();
}

bool Server::onSnapshot(session& s, const bencode::Dict&) {
  auto* src = dynamic_cast<SnapshotSource*>(local_);
  if (!src) return s.send({{"t", kMsgSnapshot}, {"error", "this node cannot snapshot its library"}}).has_value();
  s.stream->SetDeadline(kNoDeadline);
  const auto start = Clock::now();
  auto snap = src->Snapshot();
  const auto took = Clock::now() - start;
  s.deadline();
  if (!snap) return s.send({{"t", kMsgSnapshot}, {"error", snap.error().Text()}}).has_value();
  logf()("snapshot -> {} byte(s) gzipped, prepared in {}", snap->size(),
                                          roundedMs(took));
  return s.send({{"t", kMsgSnapshot}, {"z", std::move(*snap)}}).has_value();
}

}  // namespace kestrune::sync
