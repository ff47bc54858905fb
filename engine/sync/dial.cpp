#include "engine/sync/dial.h"

#include <algorithm>
#include <deque>
#include <tuple>
#include <thread>

#include "base/env.h"
#include "engine/sync/messages.h"
#include "engine/sync/opening_internal.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

using base::net::Conn;

namespace {

base::Error noQUIC() { return base::Error("no quic transport or candidates", kNoQUIC); }

// What one racer reports.
struct outcome {
  std::unique_ptr<Conn> c;
  bool quic = false;
  std::optional<base::Error> err;
};

// Shared by raceDial and its two racers, so that whichever ends last frees it.
struct raceState {
  std::mutex mu;  // guards the rest
  std::condition_variable cv;
  std::deque<outcome> results;
  bool decided = false;
  bool noQUIC = false;
  // Ends TCP's head start early: the race is decided or QUIC had nothing to try.
  base::Context headStart;
  base::Context::CancelFunc endHeadStart;

  raceState() { std::tie(headStart, endHeadStart) = base::Context::WithCancel(base::Context()); }

  // Posts o, or closes its connection when the race is already decided.
  void post(outcome o) {
    std::unique_lock lock(mu);
    if (decided) {
      lock.unlock();
      if (o.c) (void)o.c->Close();
      return;
    }
    results.push_back(std::move(o));
    cv.notify_all();
  }
};

}  // namespace

Dialler::Dialler(std::shared_ptr<base::Clock> clock) : clock_(clock ? std::move(clock) : base::SystemClock()) {}

Dialler::~Dialler() {
  std::vector<racer> running;
  {
    std::lock_guard lock(racersMu_);
    running.swap(racers_);
  }
  running.clear();  // joins each
}

Dialler& dialler() {
  static Dialler* d = new Dialler();  // lives as long as the process, racers included
  return *d;
}

void Dialler::RememberNode(const std::string& addr, const std::string& node_id, NodeProof proof) {
  if (addr.empty() || node_id.empty()) return;
  std::lock_guard lock(memMu_);
  nodeNote& n = nodes_[addr];
  if (n.id != node_id) n = {.id = node_id, .proven = false};
  if (proof == NodeProof::kProven) n.proven = true;
}

std::string Dialler::NodeFor(const std::string& addr) {
  std::lock_guard lock(memMu_);
  auto it = nodes_.find(addr);
  return it == nodes_.end() ? std::string() : it->second.id;
}

std::string Dialler::ProvenNodeFor(const std::string& addr) {
  std::lock_guard lock(memMu_);
  auto it = nodes_.find(addr);
  return it == nodes_.end() || !it->second.proven ? std::string() : it->second.id;
}

void Dialler::RememberQUIC(const std::string& addr, const std::vector<std::string>& candidates) {
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    if (!c.empty()) kept.push_back(c);
  }
  std::lock_guard lock(memMu_);
  if (kept.empty()) {
    quic_.erase(addr);
  } else {
    quic_[addr] = std::move(kept);
  }
}

std::vector<std::string> Dialler::QUICFor(const std::string& addr) {
  std::lock_guard lock(memMu_);
  auto it = quic_.find(addr);
  return it == quic_.end() ? std::vector<std::string>{} : it->second;
}

void Dialler::RememberPorts(const std::string& addr, int count) {
  std::lock_guard lock(portsMu_);
  if (count > 1) {
    ports_[addr] = count;
  } else {
    ports_.erase(addr);
  }
}

int Dialler::PortsFor(const std::string& addr) {
  std::lock_guard lock(portsMu_);
  auto it = ports_.find(addr);
  return it == ports_.end() ? 1 : it->second;
}

std::pair<std::int64_t, std::int64_t> Dialler::TransportCounts() {
  std::lock_guard lock(transportMu_);
  return {quicWins_, tcpWins_};
}

void Dialler::countTransport(bool quic) {
  std::lock_guard lock(transportMu_);
  ++(quic ? quicWins_ : tcpWins_);
}

void Dialler::DialFailed(const std::string& op, const std::string& peer, const std::optional<base::Error>& err) {
  if (!err) return;
  std::lock_guard lock(failMu_);
  dialStat& s = failures_[{op, peer}];
  s.Op = op;
  s.Peer = peer;
  s.Err = err->Text();
  ++s.N;
}

std::vector<dialStat> Dialler::DialFailures() {
  std::vector<dialStat> out;
  {
    std::lock_guard lock(failMu_);
    for (const auto& [k, s] : failures_) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const dialStat& a, const dialStat& b) { return a.N > b.N; });
  return out;
}

void Dialler::SetQUICDial(std::shared_ptr<QUICDialer> d) {
  std::lock_guard lock(hooksMu_);
  quicHook_ = std::move(d);
}

void Dialler::SetBulkQUICDial(std::shared_ptr<QUICDialer> d) {
  std::lock_guard lock(hooksMu_);
  bulkHook_ = std::move(d);
}

void Dialler::SetPunchDial(std::shared_ptr<PunchDialer> d) {
  std::lock_guard lock(hooksMu_);
  punchHook_ = std::move(d);
}

std::chrono::nanoseconds Dialler::headStartFor(const std::string& addr) {
  std::lock_guard lock(raceMu_);
  auto it = race_.find(addr);
  if (it != race_.end()) {
    if (clock_->Now() - it->second < kRaceMemory) return std::chrono::nanoseconds(0);
    race_.erase(it);
  }
  return kHeadStart;
}

void Dialler::noteRace(const std::string& addr, bool quic_won) {
  std::lock_guard lock(raceMu_);
  if (quic_won) {
    race_.erase(addr);
  } else {
    race_.try_emplace(addr, clock_->Now());  // later wins do not renew it
  }
}

bool Dialler::punchAllowed(const std::string& node_id) {
  std::lock_guard lock(memMu_);
  const base::Time now = clock_->Now();
  auto it = punches_.find(node_id);
  if (it != punches_.end() && now - it->second < kPunchInterval) return false;
  punches_[node_id] = now;
  return true;
}

void Dialler::startRacer(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(racersMu_);
  // A racer that has ended is joined here, so the list holds only the running.
  std::erase_if(racers_, [](const racer& r) { return r.done->load(); });
  racers_.push_back({std::jthread([fn = std::move(fn), done]() mutable {
                       fn();
                       fn = nullptr;
                       done->store(true);
                     }),
                     done});
}

std::function<ConnResult()> Dialler::quicAttempt(std::shared_ptr<QUICDialer> hook, std::vector<std::string> candidates,
                                                 std::chrono::nanoseconds timeout) {
  return [this, hook = std::move(hook), candidates = std::move(candidates), timeout]() -> ConnResult {
    if (!hook || candidates.empty()) return std::unexpected(noQUIC());
    const auto share = timeout / static_cast<std::int64_t>(candidates.size());
    for (const auto& cand : candidates) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), share);
      auto c = hook->Dial(ctx, cand);
      cancel();
      if (c) return c;
      DialFailed("quic", cand, c.error());
    }
    return base::Errorf("no quic candidate answered");
  };
}

ConnResult Dialler::raceDial(const std::string& addr, std::chrono::nanoseconds timeout,
                             std::function<ConnResult()> quic_attempt) {
  auto st = std::make_shared<raceState>();
  const auto head_start = headStartFor(addr);

  startRacer([st, attempt = std::move(quic_attempt)] {
    auto r = attempt();
    if (!r && r.error().Is(kNoQUIC)) {
      {
        std::lock_guard lock(st->mu);
        st->noQUIC = true;
      }
      st->endHeadStart();
    }
    if (r) {
      st->post({.c = std::move(*r), .quic = true, .err = std::nullopt});
    } else {
      st->post({.c = nullptr, .quic = true, .err = r.error()});
    }
  });

  startRacer([st, addr, head_start, timeout, clock = clock_] {
    // On the dialler's clock, so that a test moves it instead of waiting.
    (void)clock->Sleep(head_start, st->headStart);
    {
      std::lock_guard lock(st->mu);
      if (st->decided) return;
    }
    ConnResult r = [&]() -> ConnResult {
      auto hp = base::net::SplitHostPort(addr);
      if (!hp) return std::unexpected(hp.error());
      auto port = base::Atoi(hp->Port);
      if (!port) return base::Errorf("dial tcp {}: invalid port", addr);
      return base::net::DialTCP(hp->Host, static_cast<int>(*port), timeout);
    }();
    if (r) {
      st->post({.c = std::move(*r), .quic = false, .err = std::nullopt});
    } else {
      st->post({.c = nullptr, .quic = false, .err = r.error()});
    }
  });

  std::optional<base::Error> tcp_err;
  std::unique_lock lock(st->mu);
  for (int got = 0; got < 2; ++got) {
    st->cv.wait(lock, [&] { return !st->results.empty(); });
    outcome o = std::move(st->results.front());
    st->results.pop_front();
    if (o.c) {
      st->decided = true;
      const bool tried_quic = !st->noQUIC;
      std::deque<outcome> late = std::move(st->results);
      st->cv.notify_all();
      lock.unlock();
      st->endHeadStart();
      for (auto& l : late) {
        if (l.c) (void)l.c->Close();
      }
      countTransport(o.quic);
      if (tried_quic) noteRace(addr, o.quic);
      return std::move(o.c);
    }
    if (!o.quic) tcp_err = std::move(o.err);
  }
  st->decided = true;
  st->cv.notify_all();
  lock.unlock();
  st->endHeadStart();
  return std::unexpected(tcp_err ? *tcp_err : base::Error("dial failed"));
}

ConnResult Dialler::dial(const std::string& host, int port, std::chrono::nanoseconds timeout, bool punch_allowed) {
  const std::string addr = base::net::JoinHostPort(host, port);
  std::shared_ptr<QUICDialer> quic;
  std::shared_ptr<PunchDialer> punch;
  {
    std::lock_guard lock(hooksMu_);
    quic = quicHook_;
    punch = punchHook_;
  }
  auto r = raceDial(addr, timeout, quicAttempt(quic, QUICFor(addr), timeout));
  if (r) return r;
  if (punch_allowed && punch && base::Getenv("LIRSO_NO_PUNCH").value_or("").empty()) {
    const std::string node = ProvenNodeFor(addr);
    if (!node.empty() && punchAllowed(node)) {
      auto c = punch->Punch(node, timeout);
      if (c) {
        countTransport(true);
        return c;
      }
      DialFailed("punch", addr, c.error());
    }
  }
  return r;
}

std::vector<std::string> Dialler::bulkCandidates(const std::string& addr) {
  std::vector<std::string> list = QUICFor(addr);
  const int n = PortsFor(addr);
  if (n <= 1 || list.empty()) return list;
  auto hp = base::net::SplitHostPort(list.front());
  if (!hp) return list;
  auto base_port = base::Atoi(hp->Port);
  if (!base_port) return list;
  const std::uint64_t k = bulk_.fetch_add(1) % static_cast<std::uint64_t>(n);
  std::vector<std::string> out{base::net::JoinHostPort(hp->Host, static_cast<int>(*base_port + static_cast<std::int64_t>(k)))};
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

ConnResult Dialler::DialPeerBulk(const std::string& host, int port, std::chrono::nanoseconds timeout) {
  const std::string addr = base::net::JoinHostPort(host, port);
  std::shared_ptr<QUICDialer> bulk;
  {
    std::lock_guard lock(hooksMu_);
    bulk = bulkHook_;
  }
  if (bulk) {
    auto r = raceDial(addr, timeout, quicAttempt(bulk, bulkCandidates(addr), timeout));
    if (r) return r;
  }
  return dial(host, port, timeout, true);
}

base::Result<bencode::Dict> Dialler::RequestOnce(const std::string& host, int port, const std::string& library,
                                                 const bencode::Dict& request, std::chrono::nanoseconds timeout) {
  auto c = dial(host, port, timeout, false);
  if (!c) {
    DialFailed("rendezvous", base::net::JoinHostPort(host, port), c.error());
    return std::unexpected(c.error());
  }
  (*c)->SetDeadline(std::chrono::steady_clock::now() + timeout);
  auto o = detail::openOver(std::move(*c), library, std::nullopt);
  if (!o) return std::unexpected(o.error().Err);
  wire::Conn& w = (*o)->w();
  bool sent = false;
  for (;;) {
    auto ext = w.ReadExt();
    if (!ext) return std::unexpected(ext.error());
    if (!sent && ext->ID == wire::kExtHandshakeID) {
      const std::uint8_t id = detail::syncIDOf(ext->Dict);
      if (id == 0) return base::Errorf("peer does not support {}", kExtName);
      if (auto r = w.WriteExt(id, request); !r) return std::unexpected(r.error());
      sent = true;
      continue;
    }
    if (ext->ID != wire::kExtHandshakeID && TypeOf(ext->Dict) == kMsgHello) continue;
    return std::move(ext->Dict);
  }
}

}  // namespace kestrune::sync
