// The endpoint: one receive loop owns the socket and sorts every datagram by
// its first byte, raw datagrams to their queue and QUIC packets to their
// connection by destination connection id; it also runs the connections'
// timers.

#include "engine/qtransport/endpoint.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/qtransport/transport_internal.h"

namespace kestrune::qtransport {
namespace detail {

namespace {
// Shared by the calls that can outlive the socket, so callers can test for kClosed with Is()
// whichever call failed.
base::Error EndpointClosed() { return base::Error("quic: endpoint closed", base::net::kClosed); }
}  // namespace

Transport::Transport(std::unique_ptr<base::net::UdpConn> pc, Settings settings, std::unique_ptr<Credentials> creds)
    : pc_(std::move(pc)), settings_(std::move(settings)), creds_(std::move(creds)) {}

// Close may already have run by now; the closed_ check turns a second run into a plain return.
Transport::~Transport() { (void)Close(); }

base::Result<std::shared_ptr<Transport>> Transport::Open(int port, Settings settings) {
  auto pc = base::net::ListenUDP(port);
  if (!pc) return std::unexpected(pc.error());
  (*pc)->SetBuffers(kSocketBuffer);
  auto creds = Credentials::Make();
  if (!creds) {
    (void)(*pc)->Close();
    return std::unexpected(creds.error());
  }
  std::shared_ptr<Transport> t(new Transport(std::move(*pc), std::move(settings), std::move(*creds)));
  // The loop gets a raw pointer on purpose: a shared_ptr held by the thread would keep the
  // Transport alive and its destructor would never run. Close joins the thread before the members
  // go away. The thread starts last, once the object it reads is fully built.
  t->loop_ = std::jthread([raw = t.get()] { raw->Loop(); });
  return t;
}

void Transport::Send(std::span<const std::uint8_t> pkts, std::size_t segment, const base::net::UdpAddr& to) {
  // A lost datagram is QUIC's to repair.
  (void)pc_->WriteSegments(std::string_view(reinterpret_cast<const char*>(pkts.data()), pkts.size()), segment, to);
}

// Several ids may lead to one connection, but conns_ takes it once, so a server connection with
// three ids adds one to server_conns_. Returns false once Close has set closed_, which keeps the
// set of connections Close must shut down from growing.
bool Transport::AddCID(const std::string& cid, const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  by_cid_[cid] = c;
  c->cids.insert(cid);
  if (conns_.insert(c).second && c->IsServer()) ++server_conns_;
  return true;
}

// Drops one id only. The connection stays in conns_ and in the server count, so its timers still
// run even with no id left, until Remove.
void Transport::RemoveCID(const std::string& cid) {
  std::lock_guard lock(mu_);
  auto it = by_cid_.find(cid);
  if (it == by_cid_.end()) return;
  it->second->cids.erase(cid);
  by_cid_.erase(it);
}

// May be called more than once, or for a connection that was never registered: the count falls
// only when conns_ really held it.
void Transport::Remove(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  for (const std::string& cid : c->cids) by_cid_.erase(cid);
  c->cids.clear();
  if (conns_.erase(c) && c->IsServer()) --server_conns_;
}

// Moves the loop's next wake-up earlier, never later. With a plan at 500, Kick(700) does nothing
// and Kick(300) shortens the read deadline so that a blocked ReadBatch returns in time. Later
// expiries are picked up when RunTimers plans afresh.
void Transport::Kick(Tstamp t) {
  std::lock_guard lock(timer_mu_);
  if (t < planned_.load()) {
    planned_ = t;
    pc_->SetReadDeadline(ToTimePoint(t));
  }
}

void Transport::Accepted(std::shared_ptr<Connection> c) {
  // A full backlog refuses the connection rather than holding it unserved.
  if (!accepted_.TryPush(c)) {
    // Held weakly, so that a waiting refusal does not itself keep the connection alive.
    std::weak_ptr<Connection> w = c;
    StartTask([w] {
      if (auto c = w.lock()) c->CloseApplication(0, "");
    });
  }
}

void Transport::Loop() {
  // Joined reads take a segmented write as the one buffer it was sent from;
  // without them every slot holds one datagram. A batch of a few hundred
  // packets is acknowledged and handed to readers before the next is read,
  // so that the sender and the readers work on while this loop decrypts.
  const bool joined = pc_->JoinReads();
  const std::size_t slot = joined ? base::net::UdpConn::kMaxJoined : kMaxDatagram;
  const std::size_t batch = joined ? 8 : 64;
  std::vector<char> buf(batch * slot);
  std::vector<base::net::Datagram> got(batch);
  std::vector<std::shared_ptr<Connection>> touched;
  LastRoute last;
  // Packets for one connection that came one after the other go in under one
  // lock: a lock handed to a waiting reader at every packet costs a wake-up.
  std::vector<Connection::Packet> run;
  // The packets in run are views into buf, so a run has to be delivered before the next ReadBatch
  // overwrites it. Packets in the order A A B A make three Receive calls.
  std::shared_ptr<Connection> run_conn;
  auto deliver = [&] {
    if (run_conn) run_conn->Receive(run);
    run.clear();
    run_conn.reset();
  };
  for (;;) {
    auto n = pc_->ReadBatch(buf, slot, got);
    if (n) {
      for (std::size_t i = 0; i < *n; ++i) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(buf.data() + i * slot);
        const std::size_t len = std::min(got[i].N, slot);
        // Segment 0 means the slot holds a single datagram. Otherwise a slot of 3000 bytes with
        // Segment 1200 is cut into 1200, 1200 and 600. An empty datagram gives seg 0, but then len
        // is 0 too and the inner loop never starts.
        const std::size_t seg = got[i].Segment == 0 ? len : got[i].Segment;
        for (std::size_t off = 0; off < len; off += seg) {
          const std::span<const std::uint8_t> pkt{at + off, std::min(seg, len - off)};
          auto c = Route(pkt, got[i].From, last);
          if (!c) continue;
          if (c != run_conn) {
            deliver();
            run_conn = c;
          }
          run.push_back({pkt, got[i].From});
          if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(std::move(c));
        }
      }
      deliver();
      // Each connection ends its batch once, after all its packets are in, however many runs they
      // came in.
      for (auto& c : touched) {
        c->EndBatch();
        if (c->Retired(Now())) Remove(c);
      }
      touched.clear();
      // The remembered route skips the by_cid_ lookup, so it must not outlast the batch: an id or
      // connection removed since would still match, and the reference would keep the connection
      // alive.
      last = {};
    } else if (n.error().Is(base::net::kClosed)) {
      return;
    }
    // Checked after successful reads as well, so steady traffic cannot hold timers back.
    if (Now() >= planned_.load()) RunTimers();
  }
}

// Finds the connection for one datagram, or makes a server connection for a new one. Null means
// there is nothing to deliver: the packet was raw, malformed, unknown or refused.
std::shared_ptr<Connection> Transport::Route(std::span<const std::uint8_t> pkt, const base::net::UdpAddr& from,
                                             LastRoute& last) {
  if (pkt.empty()) return nullptr;
  if ((pkt[0] & 0xc0) == 0) {
    // Not QUIC: every QUIC packet sets one of the two high bits. A full queue drops it.
    raw_.TryPush(Raw{std::string(reinterpret_cast<const char*>(pkt.data()), pkt.size()), from});
    return nullptr;
  }
  ngtcp2_version_cid vc{};
  // A short header does not carry the length of its connection id, so kCIDLen must match the
  // length of the ids this side hands out.
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCIDLen) != 0) return nullptr;
  const std::string_view dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<Connection> c;
  if (last.conn && last.dcid == dcid) {
    c = last.conn;
  } else {
    // The limits apply only to unknown ids. With server_conns_ at MaxServerConns, packets for
    // existing connections still get through while new ones are dropped without a reply.
    std::lock_guard lock(mu_);
    if (auto it = by_cid_.find(std::string(dcid)); it != by_cid_.end())
      c = it->second;
    else if (closed_ || server_conns_ >= settings_.MaxServerConns)
      return nullptr;
  }
  // mu_ is released by here, and has to be: Remove and AddCID lock it themselves.
  if (!c) {
    // Only an acceptable Initial makes state; anything else costs nothing.
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return nullptr;
    c = std::make_shared<Connection>(*this, true, from);
    if (!c->InitServer(hd)) {
      Remove(c);
      return nullptr;
    }
  }
  if (last.conn != c || last.dcid != dcid) last = {std::string(dcid), c};
  return c;
}

// Runs on the loop thread. It works on a copy of conns_, because Remove locks mu_ and changes the
// set being walked.
void Transport::RunTimers() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  Tstamp now = Now();
  for (auto& c : conns) {
    if (c->Retired(now)) {
      Remove(c);
      continue;
    }
    if (c->Expiry() <= now) c->OnExpiry();
    // The expiry just handled may have retired the connection, so it is asked again with a fresh
    // time.
    if (c->Retired(Now())) Remove(c);
  }
  // timer_mu_ is held from the scan until the new deadline is set, so a Kick in between waits and
  // then compares with the new plan instead of being overwritten by it. The order is timer_mu_
  // before mu_; taking them the other way round elsewhere could deadlock.
  std::lock_guard lock(timer_mu_);
  Tstamp next = kNever;
  {
    std::lock_guard l(mu_);
    for (const auto& c : conns_) next = std::min(next, c->Expiry());
  }
  planned_ = next;
  pc_->SetReadDeadline(next == kNever ? base::net::kNoDeadline : ToTimePoint(next));
}

// Runs fn on its own thread and first joins threads that have finished, so the list does not grow
// with every task ever started. Returns false after Close has taken the list; fn then never runs,
// and any cleanup it carried is left to the caller.
bool Transport::StartTask(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          // Set as the last step, so the join above waits only for a thread that
                          // is about to end.
                          done->store(true);
                        }),
                        done});
  return true;
}

// Makes a connection for this call alone, completes the handshake and opens one stream on it. The
// result holds the Transport through shared_from_this, so the Transport must be owned by a
// shared_ptr.
base::Result<std::unique_ptr<base::net::Conn>> Transport::Dial(const base::Context& ctx, const std::string& addr) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Wrapf(EndpointClosed(), "quic: dial {}", addr);
  }
  auto to = base::net::ResolveUDPAddr(addr);
  if (!to) return std::unexpected(to.error());
  auto c = std::make_shared<Connection>(*this, false, *to);
  if (auto r = c->InitClient(); !r) {
    Remove(c);
    return base::Wrapf(r.error(), "quic: dial {}", addr);
  }
  if (auto r = c->WaitHandshake(ctx); !r) {
    c->CloseApplication(0, "");
    return base::Wrapf(r.error(), "quic: dial {}", addr);
  }
  auto s = c->OpenStream(ctx);
  if (!s) {
    c->CloseApplication(0, "no stream");
    return base::Wrapf(s.error(), "quic: dial {}", addr);
  }
  return std::make_unique<streamConn>(shared_from_this(), c, *s, true);
}

void Transport::SetAdmit(AdmitFunc admit) {
  std::lock_guard lock(admit_mu_);
  admit_ = std::move(admit);
}

base::Result<void> Transport::Serve(const base::Context& ctx, const Endpoint::Handler& handler) {
  AdmitFunc admit;
  {
    std::lock_guard lock(admit_mu_);
    // Copied once: a later SetAdmit takes effect at the next Serve call, and admit runs without
    // the lock.
    admit = admit_;
  }
  for (;;) {
    auto c = accepted_.Pop(ctx);
    if (!c) {
      // Pop fails for two reasons, a closed queue or an ended context. Closed is tested first, so
      // ctx.Err() is read only when the context is the cause.
      if (accepted_.Closed()) return std::unexpected(EndpointClosed());
      return std::unexpected(*ctx.Err());
    }
    std::shared_ptr<Connection> conn = std::move(*c);
    std::function<void()> release;
    if (admit) {
      Admission a = admit(conn->Remote().String());
      if (!a.Allowed) {
        // The function's reason is for this side's log, not for the peer.
        conn->CloseApplication(1, "refused");
        continue;
      }
      release = std::move(a.Release);
    }
    auto self = shared_from_this();
    // One task accepts streams for the connection, and each stream gets a further task for its
    // handler. release is copied into the task, so it runs either when accepting ends or below if
    // the task never started, not both. It does not wait for handlers still running.
    const bool started = StartTask([self, conn, handler, ctx, release] {
      for (;;) {
        auto s = conn->AcceptStream(ctx);
        if (!s) break;
        self->StartTask([self, conn, s = std::move(*s), handler] {
          handler(std::make_unique<streamConn>(self, conn, s, false));
        });
      }
      if (release) release();
    });
    if (!started) {
      if (release) release();
      conn->CloseApplication(0, "");
      return std::unexpected(EndpointClosed());
    }
  }
}

// Takes one queued datagram per call. If buf is smaller the rest is lost: 100 bytes read into a
// buffer of 40 return 40, and the next call gives the next datagram.
base::Result<base::net::Datagram> Transport::ReadNonQUIC(const base::Context& ctx, std::span<char> buf) {
  auto r = raw_.Pop(ctx);
  if (!r) {
    if (raw_.Closed()) return std::unexpected(EndpointClosed());
    return std::unexpected(*ctx.Err());
  }
  const std::size_t n = std::min(buf.size(), r->data.size());
  std::memcpy(buf.data(), r->data.data(), n);
  return base::net::Datagram{n, r->from};
}

base::Result<void> Transport::Close() {
  // A second caller waits here until the first has finished, then gets the same result.
  std::lock_guard serial(close_mu_);
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return close_result_.value_or(base::Ok());
    // Set before the copy is taken: AddCID refuses from now on, so the copy holds every registered
    // connection.
    closed_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  accepted_.Close();
  for (auto& c : conns) c->Shutdown(EndpointClosed());
  raw_.Close();
  // Closing the socket is what ends Loop, which returns only on kClosed; the join has to come
  // after it.
  auto result = pc_->Close();
  if (loop_.joinable()) loop_.join();
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks_closed_ = true;
    // The list is taken out under the lock and joined without it. A running task may itself call
    // StartTask, which needs tasks_mu_ and would otherwise wait on the thread that is waiting for
    // it.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // A task cannot join itself: Close called from a served task lets that
    // one go, and it touches nothing of the transport after Close returns.
    if (t.thread.get_id() == std::this_thread::get_id())
      t.thread.detach();
    else
      t.thread.join();
  }
  {
    std::lock_guard lock(mu_);
    by_cid_.clear();
    for (const auto& c : conns_) c->cids.clear();
    conns_.clear();
    server_conns_ = 0;
  }
  close_result_ = result;
  return result;
}

base::Result<std::shared_ptr<Endpoint>> ListenWith(int port, Settings settings) {
  auto t = Transport::Open(port, std::move(settings));
  if (!t) return std::unexpected(t.error());
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(*t)));
}

}  // namespace detail

base::Result<std::shared_ptr<Endpoint>> Endpoint::Listen(int port) { return detail::ListenWith(port, {}); }

// Closes the transport even while connections from Dial still hold a reference to it; they keep
// the object, not an open socket.
Endpoint::~Endpoint() { (void)Close(); }

base::Result<std::unique_ptr<base::net::Conn>> Endpoint::Dial(const base::Context& ctx, const std::string& addr) {
  return t_->Dial(ctx, addr);
}

base::Result<void> Endpoint::Serve(const base::Context& ctx, Handler handler) { return t_->Serve(ctx, handler); }

void Endpoint::SetAdmit(AdmitFunc admit) { t_->SetAdmit(std::move(admit)); }

base::Result<void> Endpoint::Close() { return t_->Close(); }

int Endpoint::Port() const { return t_->Socket().Port(); }

base::net::UdpConn& Endpoint::PacketConn() { return t_->Socket(); }

base::Result<std::size_t> Endpoint::WriteTo(std::string_view data, const base::net::UdpAddr& to) {
  return t_->Socket().WriteTo(data, to);
}

base::Result<base::net::Datagram> Endpoint::ReadNonQUIC(const base::Context& ctx, std::span<char> buf) {
  return t_->ReadNonQUIC(ctx, buf);
}

// Needs an Endpoint owned by a shared_ptr, since the adapter is given a shared reference.
std::unique_ptr<StunSocketAdapter> Endpoint::StunSocket() {
  return std::make_unique<StunSocketAdapter>(shared_from_this());
}

base::Result<base::net::Datagram> StunSocketAdapter::ReadFrom(std::span<char> buf) {
  // Read once per call, so a deadline set while a read is blocked counts from the next read.
  const auto ticks = deadline_.load();
  if (ticks == 0) return e_->ReadNonQUIC({}, buf);
  const base::net::TimePoint dl{base::net::TimePoint::duration(ticks)};
  auto [ctx, cancel] = base::Context::WithDeadline({}, dl);
  auto r = e_->ReadNonQUIC(ctx, buf);
  cancel();
  // The context's own error is turned into a timeout, as a socket would report it. A closed
  // endpoint keeps its error even when the deadline has passed as well.
  if (!r && !r.error().Is(base::net::kClosed) && base::net::TimePoint::clock::now() >= dl)
    return std::unexpected(base::Error::Wrap("read", base::Error("i/o timeout", base::net::kTimeout)));
  return r;
}

base::Result<void> StunSocketAdapter::SetReadDeadline(base::net::TimePoint t) {
  // Zero ticks stand for no deadline, which is what ReadFrom tests for.
  deadline_ = t == base::net::kNoDeadline ? 0 : t.time_since_epoch().count();
  return base::Ok();
}

}  // namespace kestrune::qtransport
