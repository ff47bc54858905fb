#include "engine/sync/reachback.h"

#include "base/net/net.h"

namespace kestrune::sync {

namespace {

std::string shortID(const std::string& node_id) { return node_id.substr(0, 10); }

}  // namespace

Reachback::Reachback(ReachbackOptions opts)
    : opts_(std::move(opts)), clock_(opts_.Clock ? opts_.Clock : base::SystemClock()), log_(opts_.Log) {}

Reachback::~Reachback() {
  std::map<std::uint64_t, std::jthread> running;
  {
    std::lock_guard lock(probes_mu_);
    running.swap(probes_);
  }
  running.clear();  // joins; each ends within its dial's limit
}

std::optional<Reachback::addr> Reachback::candidate(const HelloInfo& h) {
  // Any hello could otherwise make this node open connections to whatever
  // address it names: an advertised address lends only its port, and the
  // host is always the one the hello came from.
  if (!h.Host.empty() && !h.Addr.empty() && h.AddrPort > 0) return addr{h.Host, static_cast<int>(h.AddrPort)};
  if (opts_.Address) {
    auto [host, port] = opts_.Address(h.NodeID);
    if (!host.empty() && port > 0) return addr{std::move(host), port};
  }
  if (h.Host.empty()) return std::nullopt;
  if (h.Port > 0) return addr{h.Host, static_cast<int>(h.Port)};
  if (h.ListenPort > 0) return addr{h.Host, static_cast<int>(h.ListenPort)};
  return std::nullopt;
}

Reachback::reachState* Reachback::stateFor(const std::string& node_id) {
  if (auto it = v_.find(node_id); it != v_.end()) return &it->second;
  if (v_.size() >= opts_.MaxNodes) {
    // A probe in flight keeps its state, so that its verdict lands where it
    // was started.
    auto oldest = v_.end();
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      if (!it->second.probing && (oldest == v_.end() || it->second.at < oldest->second.at)) oldest = it;
    }
    if (oldest == v_.end()) return nullptr;
    v_.erase(oldest);
  }
  return &v_[node_id];
}

void Reachback::Note(const HelloInfo& h) {
  if (h.NodeID.empty()) return;
  std::optional<addr> to = candidate(h);
  {
    std::lock_guard lock(mu_);
    reachState* st = stateFor(h.NodeID);
    if (!st) return;
    if (!to && !st->host.empty()) to = addr{st->host, st->port};
    if (!to) {
      if (!(st->known && !st->ok)) log_("reachback: {}… named no address to dial back", shortID(h.NodeID));
      st->known = true;
      st->ok = false;
      st->at = clock_->Now();
      return;
    }
    const bool changed = to->host != st->host || to->port != st->port;
    const base::Clock::Duration window = st->known && !st->ok ? kNotDialableWindow : kDialableWindow;
    if (st->probing || (st->known && !changed && clock_->Now() - st->at < window)) return;
    if (changed) st->known = false;
    st->host = to->host;
    st->port = to->port;
    st->probing = true;
  }
  startProbe(h.NodeID, to->host, to->port);
}

std::optional<bool> Reachback::WantsReverse(const std::string& node_id) {
  std::lock_guard lock(mu_);
  auto it = v_.find(node_id);
  if (it == v_.end() || !it->second.known) return std::nullopt;
  return !it->second.ok;
}

std::map<std::string, bool> Reachback::Verdicts() {
  std::lock_guard lock(mu_);
  std::map<std::string, bool> out;
  for (const auto& [id, st] : v_) {
    if (st.known) out[id] = st.ok;
  }
  return out;
}

base::Result<void> Reachback::dial(const std::string& host, int port) {
  if (opts_.Dial) return opts_.Dial(host, port, kProbeDial);
  auto c = base::net::DialTCP(host, port, kProbeDial);
  if (!c) return std::unexpected(c.error());
  (void)(*c)->Close();
  return base::Ok();
}

void Reachback::probe(const std::string& node_id, const std::string& host, int port) {
  const base::Result<void> r = dial(host, port);
  bool had = false, was_ok = false;
  {
    std::lock_guard lock(mu_);
    auto it = v_.find(node_id);
    if (it == v_.end()) return;
    reachState& st = it->second;
    had = st.known;
    was_ok = st.ok;
    st.probing = false;
    st.known = true;
    st.ok = r.has_value();
    st.at = clock_->Now();
  }
  if (had && was_ok == r.has_value()) return;
  if (!r) {
    log_("reachback: cannot dial {}… at {}:{} ({}) — it needs a reverse channel", shortID(node_id), host, port, r.error());
  } else {
    log_("reachback: {}… is dialable at {}:{}", shortID(node_id), host, port);
  }
}

void Reachback::startProbe(const std::string& node_id, const std::string& host, int port) {
  reapProbes();
  std::lock_guard lock(probes_mu_);
  const std::uint64_t id = next_probe_++;
  probes_.emplace(id, std::jthread([this, id, node_id, host, port] {
    probe(node_id, host, port);
    std::lock_guard done(probes_mu_);
    finished_.push_back(id);
  }));
}

void Reachback::reapProbes() {
  std::vector<std::jthread> ended;
  {
    std::lock_guard lock(probes_mu_);
    for (std::uint64_t id : finished_) {
      if (auto it = probes_.find(id); it != probes_.end()) {
        ended.push_back(std::move(it->second));
        probes_.erase(it);
      }
    }
    finished_.clear();
  }
}

}  // namespace kestrune::sync
