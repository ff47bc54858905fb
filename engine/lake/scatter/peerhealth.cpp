#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "engine/lake/tables/dial.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

constexpr auto kFailureMemory = std::chrono::seconds(60);
constexpr auto kRefreshRound = std::chrono::seconds(8);
constexpr std::int64_t kDefaultRefreshTTLMs = 10000;
constexpr std::int64_t kDefaultRefreshWaitMs = 1500;

// Peers whose transport failed lately, by node id, for every query of the
// library, so that one query's failures steer the next.
class failureMemory {
 public:
  explicit failureMemory(State&) {}

  void Fail(std::string_view id) {
    if (id.empty()) return;
    const base::Time now = clock()->Now();
    std::lock_guard lk(mu_);
    failed_[std::string(id)] = now;
  }
  void Alive(std::string_view id) {
    if (id.empty()) return;
    std::lock_guard lk(mu_);
    if (auto it = failed_.find(id); it != failed_.end()) failed_.erase(it);
  }
  bool Recent(std::string_view id) {
    if (id.empty()) return false;
    const base::Time now = clock()->Now();
    std::lock_guard lk(mu_);
    auto it = failed_.find(id);
    if (it == failed_.end()) return false;
    if (now - it->second <= kFailureMemory) return true;
    failed_.erase(it);
    return false;
  }
  void SetClock(std::shared_ptr<base::Clock> c) {
    std::lock_guard lk(mu_);
    clock_ = std::move(c);
  }

 private:
  std::shared_ptr<base::Clock> clock() {
    std::lock_guard lk(mu_);
    return clock_ ? clock_ : base::SystemClock();
  }

  std::mutex mu_;  // guards failed_ and clock_
  std::map<std::string, base::Time, std::less<>> failed_;
  std::shared_ptr<base::Clock> clock_;
};

failureMemory& failures(repo::Repo& r) { return StateOf(r)->Part<failureMemory>(); }

// The refresh rounds of a library that outlive the wait of the query that
// started them; the store's close joins them.
class refreshTasks {
 public:
  explicit refreshTasks(State& st) : st_(st) {}

  // Runs fn on a task of its own; false once the library is closing.
  bool Start(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopped_ || st_.Closed()) return false;
    std::erase_if(tasks_, [](const task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::jthread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
    return true;
  }

  void Stop() {
    std::vector<task> running;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      running.swap(tasks_);
    }
    running.clear();  // joins each
  }

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  State& st_;
  std::mutex mu_;  // guards tasks_ and stopped_
  std::vector<task> tasks_;
  bool stopped_ = false;
};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t storedBlobCount(repo::Repo& r, std::string_view node_id) {
  auto rows = r.DB().Query("SELECT count(*) FROM peer_blobs WHERE node_id = ?", node_id);
  if (!rows || !rows->Next()) return 0;
  return rows->Current().Int(0);
}

// One round with the peer at its best address; what it learns is stored by
// the round itself.
void refreshOne(const base::Logf& log, repo::Repo& r, const repo::PeerInfo& p) {
  const PeerOps ops = peerOps(r);
  std::optional<sync::Result> got;
  auto dialled = WithRankedDial(r, p, [&](const std::string& host, int port) -> base::Result<void> {
    auto round = ops.Round(r, host, port, kRefreshRound);
    if (!round) return std::unexpected(round.error());
    got = std::move(*round);
    return base::Ok();
  });
  if (!dialled) {
    log("sync {} failed on every known address: {} — assigning nothing there", p.NodeID, dialled.error().Text());
    return;
  }
  const std::int64_t blobs = got && got->PeerBlobs ? static_cast<std::int64_t>(got->PeerBlobs->size())
                                                   : storedBlobCount(r, p.NodeID);
  log("sync {}: {} blob(s) advertised", p.NodeID, blobs);
  notePeerAlive(r, p.NodeID);
}

}  // namespace

namespace detail {

void setHealthClock(repo::Repo& r, std::shared_ptr<base::Clock> clock) { failures(r).SetClock(std::move(clock)); }

}  // namespace detail

void notePeerTransportFailure(repo::Repo& r, std::string_view node_id) { failures(r).Fail(node_id); }
void notePeerAlive(repo::Repo& r, std::string_view node_id) { failures(r).Alive(node_id); }
bool peerRecentlyFailed(repo::Repo& r, std::string_view node_id) { return failures(r).Recent(node_id); }

std::vector<participant*> liveFirst(repo::Repo& r, const std::vector<participant*>& in) {
  failureMemory& memory = failures(r);
  std::vector<participant*> live;
  std::vector<participant*> failed;
  for (participant* p : in) {
    const bool recent = !p->self && p->peer && memory.Recent(p->peer->NodeID);
    (recent ? failed : live).push_back(p);
  }
  if (live.empty() || failed.empty()) return in;
  live.insert(live.end(), failed.begin(), failed.end());
  return live;
}

std::int64_t lastPossessionMs(repo::Repo& r, std::string_view node_id) {
  auto rows = r.DB().Query("SELECT COALESCE(MAX(ts),0) FROM peer_blobs WHERE node_id = ?", node_id);
  if (!rows || !rows->Next()) return 0;
  return rows->Current().Int(0);
}

std::chrono::milliseconds refreshTTL() {
  const auto v = base::Getenv("LIRSO_REFRESH_TTL");
  const auto n = v ? base::Atoi(*v) : std::nullopt;
  return std::chrono::milliseconds(n && *n >= 0 ? *n : kDefaultRefreshTTLMs);
}

std::chrono::milliseconds refreshWait() {
  const auto v = base::Getenv("LIRSO_REFRESH_WAIT");
  if (v && *v == "0") return std::chrono::milliseconds(0);
  const auto n = v ? base::Atoi(*v) : std::nullopt;
  return std::chrono::milliseconds(n && *n > 0 ? *n : kDefaultRefreshWaitMs);
}

void taskGroup::Add() {
  std::lock_guard lk(mu_);
  ++pending_;
}

void taskGroup::Done() {
  std::lock_guard lk(mu_);
  if (--pending_ == 0) cv_.notify_all();
}

bool taskGroup::waitBounded(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  const auto all = [this] { return pending_ == 0; };
  if (bound.count() <= 0) {
    cv_.wait(lk, all);
    return true;
  }
  return cv_.wait_for(lk, bound, all);
}

void refreshPossession(const ScatterEnv& env, repo::Repo& r, const std::vector<repo::PeerInfo>& peers) {
  const std::int64_t ttl = refreshTTL().count();
  const std::int64_t now = nowMs();
  auto group = std::make_shared<taskGroup>();
  const auto st = StateOf(r);
  auto& tasks = st->Part<refreshTasks>();
  for (const repo::PeerInfo& p : peers) {
    const std::int64_t stamp = lastPossessionMs(r, p.NodeID);
    if (ttl != 0 && stamp != 0 && now - stamp < ttl) continue;
    group->Add();
    // The log outlives the query that asked; the rest of env need not.
    const bool started = tasks.Start([log = env.Log, &r, p, group] {
      refreshOne(log, r, p);
      group->Done();
    });
    if (!started) group->Done();
  }
  group->waitBounded(refreshWait());
}

}  // namespace kestrune::lake
