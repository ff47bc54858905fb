
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/lake/write/coalesce_internal.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {

class coalescer {
 public:
  explicit coalescer(State& st) : st_(st), r_(st.Store()), task_([this](std::stop_token stop) { run(stop); }) {}
  ~coalescer() { Stop(); }
  // Commits what is pending, then stops the task; later commits go alone.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    task_.request_stop();
    {
      std::lock_guard lk(mu_);
      kicked_ = true;
    }
    kick_.notify_all();
    task_.join();
  }
  coalescer(const coalescer&) = delete;
  coalescer& operator=(const coalescer&) = delete;

  std::size_t pending() {
    std::lock_guard lk(mu_);
    return pending_.size();
  }

  base::Result<repo::TableResult> commit(repo::TableEntry& entry) {
    auto req = std::make_shared<commitReq>(commitReq{&entry, std::nullopt});
    std::unique_lock lk(mu_);
    if (stopped_) {
      lk.unlock();
      return commitAll({req}).front();
    }
    // Alone, the caller commits on its own thread: handing the entry to the
    // task and waking up again would only add to its wait.
    if (!busy_ && pending_.empty() && !company_) {
      busy_ = true;
      lk.unlock();
      // The task waits for the pass to end, to take what queued meanwhile or
      // to stop, so the pass ends even when the commit throws.
      struct passEnd {
        coalescer& c;
        std::unique_lock<std::mutex>& lk;
        ~passEnd() {
          lk.lock();
          c.busy_ = false;
          if (!c.pending_.empty()) c.kicked_ = true;
          if (c.kicked_) c.kick_.notify_all();
        }
      } end{*this, lk};
      return std::move(commitAll({req}).front());
    }
    pending_.push_back(req);
    kicked_ = true;
    kick_.notify_all();
    done_.wait(lk, [&] { return req->done.has_value(); });
    return std::move(*req->done);
  }

 private:
  struct commitReq {
    repo::TableEntry* entry;  // the caller's, moved into a pass and back
    std::optional<base::Result<repo::TableResult>> done;  // under mu_
  };
  using Req = std::shared_ptr<commitReq>;

  void run(std::stop_token stop) {
    std::unique_lock lk(mu_);
    for (;;) {
      // A pass on a caller's thread ends before the task looks, so that a stop waits for it too.
      kick_.wait(lk, [&] { return kicked_ && !busy_; });
      kicked_ = false;
      if (pending_.empty()) {
        if (stop.stop_requested()) return;
        continue;
      }
      busy_ = true;
      if ((pending_.size() > 1 || company_) && !stop.stop_requested()) {
        const auto window = st_.Settings().CoalesceWindow;
        lk.unlock();
        std::this_thread::sleep_for(window);
        lk.lock();
      }
      std::vector<Req> taken = take();
      // A pending request, or a stop that must still drain, calls for another pass.
      if (!pending_.empty() || stop.stop_requested()) kicked_ = true;
      lk.unlock();
      std::vector<base::Result<repo::TableResult>> results = commitAll(taken);
      lk.lock();
      busy_ = false;
      for (std::size_t i = 0; i < taken.size(); ++i) taken[i]->done.emplace(std::move(results[i]));
      done_.notify_all();
    }
  }

  // Takes, in order, up to the most a pass commits, one entry a table.
  std::vector<Req> take() {
    const std::int64_t max = st_.Settings().CoalesceMax;
    std::vector<Req> taken;
    std::set<std::string, std::less<>> names;
    std::deque<Req> left;
    for (Req& req : pending_) {
      if (static_cast<std::int64_t>(taken.size()) < max && !names.contains(req->entry->Name)) {
        names.insert(req->entry->Name);
        taken.push_back(std::move(req));
      } else {
        left.push_back(std::move(req));
      }
    }
    pending_ = std::move(left);
    company_ = taken.size() > 1;
    return taken;
  }

  // The entries are moved out of their callers' hands for the commit and back.
  std::vector<base::Result<repo::TableResult>> commitAll(const std::vector<Req>& taken) {
    std::vector<repo::TableEntry> entries;
    std::vector<std::string> names;
    for (const Req& req : taken) {
      names.push_back(req->entry->Name);
      entries.push_back(std::move(*req->entry));
    }
    const auto giveBack = [&] {
      for (std::size_t i = 0; i < taken.size(); ++i) *taken[i]->entry = std::move(entries[i]);
    };
    if (auto hook = passHook()) hook(names);
    std::vector<base::Result<repo::TableResult>> out;
    auto all = r_.Files().CommitTables(entries);
    if (all && all->size() == entries.size()) {
      giveBack();
      for (auto& res : *all) out.emplace_back(std::move(res));
      return out;
    }
    for (auto& e : entries) {
      std::vector<repo::TableEntry> one;
      one.push_back(std::move(e));
      auto alone = r_.Files().CommitTables(one);
      e = std::move(one.front());
      if (!alone) {
        out.emplace_back(std::unexpected(alone.error()));
      } else if (alone->empty()) {
        out.emplace_back(base::Errorf("table commit gave no result"));
      } else {
        out.emplace_back(std::move(alone->front()));
      }
    }
    giveBack();
    return out;
  }

 public:
  void setPassHook(std::function<void(const std::vector<std::string>&)> h) {
    std::lock_guard lk(hookMu_);
    hook_ = std::move(h);
  }

 private:
  std::function<void(const std::vector<std::string>&)> passHook() {
    std::lock_guard lk(hookMu_);
    return hook_;
  }

  State& st_;
  repo::Repo& r_;
  std::mutex hookMu_;  // guards hook_
  std::function<void(const std::vector<std::string>&)> hook_;
  std::mutex mu_;  // pending_, kicked_, busy_, company_, stopped_ and every request's done
  std::condition_variable kick_, done_;
  bool kicked_ = false;
  bool busy_ = false;  // a pass commits, on the task or on a lone caller's thread
  bool company_ = false;
  bool stopped_ = false;
  std::deque<Req> pending_;
  std::jthread task_;  // last: it starts once the rest is built
};

base::Result<repo::TableResult> coalescedCommit(repo::Repo& r, repo::TableEntry& entry) {
  auto st = StateOf(r);
  return st->Part<coalescer>().commit(entry);
}

base::Result<repo::TableResult> coalescedCommit(repo::Repo& r, const repo::TableEntry& entry) {
  repo::TableEntry mine = entry;
  return coalescedCommit(r, mine);
}

namespace detail {
void setCoalescePassHook(repo::Repo& r, std::function<void(const std::vector<std::string>& names)> h) {
  auto st = StateOf(r);
  st->Part<coalescer>().setPassHook(std::move(h));
}

std::size_t coalescePending(repo::Repo& r) {
  auto st = StateOf(r);
  return st->Part<coalescer>().pending();
}
}  // namespace detail

}  // namespace kestrune::lake
