#include "engine/sync/reverse_keeper.h"

#include <algorithm>

#include "base/net/net.h"

namespace kestrune::sync {

ReverseKeeper::ReverseKeeper(ReverseKeeperOptions opts)
    : opts_(std::move(opts)), max_(opts_.Max < 1 ? kReverseKeeperCap : opts_.Max) {}

ReverseKeeper::~ReverseKeeper() {
  std::map<std::string, revTarget> on;
  std::vector<revTarget> dropped;
  {
    std::lock_guard lock(mu_);
    on.swap(on_);
    dropped.swap(dropped_);
  }
  for (auto& [_, t] : on) t.stop();
  // Their tasks join as they go.
}

void ReverseKeeper::reap() {
  std::vector<revTarget> ended;
  {
    std::lock_guard lock(mu_);
    auto gone = std::partition(dropped_.begin(), dropped_.end(), [](const revTarget& t) { return !t.ended->load(); });
    std::move(gone, dropped_.end(), std::back_inserter(ended));
    dropped_.erase(gone, dropped_.end());
  }
}

void ReverseKeeper::Want(const std::string& host, int port, bool pinned, const std::string& hub_id) {
  if (host.empty() || port <= 0) return;
  reap();
  const std::string target = base::net::JoinHostPort(host, port);
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = on_.find(target); it != on_.end()) {
      if (pinned) it->second.pinned = true;
      return;
    }
    kept = static_cast<int>(on_.size()) < max_ || pinned;
    if (kept) on_.emplace(target, start(host, port, pinned, hub_id));
  }
  if (!kept) {
    opts_.Log("reverse: at the {}-channel cap, not opening one to {}", max_, target);
    return;
  }
  opts_.Log("reverse: keeping a channel to {} ({})", target, pinned ? "--reverse-to" : "it says it cannot dial us");
}

ReverseKeeper::revTarget ReverseKeeper::start(const std::string& host, int port, bool pinned,
                                              const std::string& hub_id) {
  ReverseServing serving{.Host = host,
                         .Port = port,
                         .Library = opts_.Library,
                         .Identity = opts_.ID,
                         .Sec = {.PrivSeed = opts_.Sec.PrivSeed, .Pub = opts_.Sec.Pub, .ExpectNodeID = hub_id},
                         .Handler = opts_.Handler,
                         .Log = opts_.Log,
                         .Clock = opts_.Clock};
  auto [ctx, cancel] = base::Context::WithCancel({});
  revTarget t{.stop = cancel, .pinned = pinned, .ended = std::make_shared<std::atomic<bool>>(false), .task = {}};
  t.task = std::jthread([ctx = ctx, serving = std::move(serving), ended = t.ended] {
    keepReverse(ctx, serving);
    ended->store(true);
  });
  return t;
}

void ReverseKeeper::Unwant(const std::string& host, int port) {
  if (host.empty() || port <= 0) return;
  const std::string target = base::net::JoinHostPort(host, port);
  {
    std::lock_guard lock(mu_);
    auto it = on_.find(target);
    if (it == on_.end() || it->second.pinned) return;
    it->second.stop();
    dropped_.push_back(std::move(it->second));
    on_.erase(it);
  }
  opts_.Log("reverse: dropped the channel to {} (it can dial us now)", target);
  reap();
}

void ReverseKeeper::Apply(const std::string& host, int port, std::int64_t want, const std::string& hub_id) {
  if (want == 0) {
    Unwant(host, port);
  } else if (want == 1) {
    Want(host, port, false, hub_id);
  }
}

std::vector<std::string> ReverseKeeper::Targets() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [target, t] : on_) out.push_back(t.pinned ? target + " (pinned)" : target);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrune::sync
