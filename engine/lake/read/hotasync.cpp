#include "engine/lake/read/hotasync.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/keys/keys.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueue = 256;
constexpr std::size_t kEntryCap = 20000;

struct hotJob {
  std::string name;
  std::string sig;
  std::vector<hotPair> pairs;
  std::vector<std::string> evict;
  std::shared_ptr<std::promise<void>> done;  // a flush job's answer
};

struct hotEntry {
  std::string sig;
  std::unordered_map<std::string, std::string> docs;
};

class hotWorker {
 public:
  // Starts the worker's task; ended is called, under the library's hot-cache
  // mutex, when an idle spell ends it.
  hotWorker(std::chrono::milliseconds idle, std::mutex& libMu, std::function<void(hotWorker*)> ended)
      : idle_(idle), libMu_(libMu), ended_cb_(std::move(ended)), task_([this] { run(); }) {}
  // Applies what is queued, ends the task and joins it.
  ~hotWorker() {
    {
      std::lock_guard lk(chMu_);
      stopping_ = true;
    }
    work_.notify_one();
    task_.join();
  }
  hotWorker(const hotWorker&) = delete;
  hotWorker& operator=(const hotWorker&) = delete;

  // Queues the job, waiting for room; false, leaving job as it was, when the
  // worker has ended and will take no job again.
  bool push(hotJob& job) {
    std::unique_lock lk(chMu_);
    room_.wait(lk, [this] { return ended_ || ch_.size() < kQueue; });
    if (ended_) return false;
    ch_.push_back(std::move(job));
    work_.notify_one();
    return true;
  }

  std::string get(std::string_view name, std::string_view id, std::string_view sig) {
    std::shared_lock lk(memMu_);
    auto e = mem_.find(std::string(name));
    if (e == mem_.end() || e->second.sig != sig) return {};
    auto d = e->second.docs.find(std::string(id));
    return d == e->second.docs.end() ? std::string() : d->second;
  }

  std::size_t size(std::string_view name) {
    std::shared_lock lk(memMu_);
    auto e = mem_.find(std::string(name));
    return e == mem_.end() ? 0 : e->second.docs.size();
  }

 private:
  void run() {
    for (;;) {
      std::optional<hotJob> job;
      {
        std::unique_lock lk(chMu_);
        const auto deadline = Clock::now() + idle_;
        work_.wait_until(lk, deadline, [this] { return !ch_.empty() || stopping_; });
        if (!ch_.empty()) {
          job = std::move(ch_.front());
          ch_.pop_front();
          room_.notify_one();
        } else if (stopping_) {
          ended_ = true;
          room_.notify_all();
          return;
        }
      }
      if (job) {
        apply(*job);
        continue;
      }
      // Idle: end only while no job is queued, deciding under the library's
      // mutex so that no caller finds this worker afterwards.
      std::lock_guard lib(libMu_);
      std::lock_guard lk(chMu_);
      if (!ch_.empty()) continue;
      ended_ = true;
      room_.notify_all();
      ended_cb_(this);
      return;
    }
  }

  void apply(hotJob& job) {
    if (job.done) {
      job.done->set_value();
      return;
    }
    std::unique_lock lk(memMu_);
    hotEntry& e = mem_[job.name];
    if (e.sig != job.sig) e = hotEntry{.sig = job.sig, .docs = {}};
    for (auto& [id, doc] : job.pairs) {
      auto it = e.docs.find(id);
      if (e.docs.size() < kEntryCap || (it != e.docs.end() && !it->second.empty())) e.docs[id] = std::move(doc);
    }
    for (const std::string& id : job.evict) e.docs.erase(id);
  }

  const std::chrono::milliseconds idle_;
  std::mutex& libMu_;
  std::function<void(hotWorker*)> ended_cb_;
  std::mutex chMu_;  // guards ch_, ended_ and stopping_
  std::condition_variable work_, room_;
  std::deque<hotJob> ch_;
  bool ended_ = false;
  bool stopping_ = false;
  std::shared_mutex memMu_;  // guards mem_
  std::map<std::string, hotEntry, std::less<>> mem_;
  std::jthread task_;  // last: it starts once the rest is built
};

// The library's hot cache: its worker while one runs, and the last one that
// ended idle, joined when the next starts or the library closes.
class HotCache {
 public:
  explicit HotCache(State& st) : st_(st) {}

  // The running worker; none when no worker runs.
  std::shared_ptr<hotWorker> find() {
    std::lock_guard lk(mu_);
    return worker_;
  }

  // The running worker, started when none runs; none once the library closes.
  std::shared_ptr<hotWorker> get() {
    std::lock_guard lk(mu_);
    if (worker_ || stopped_) return worker_;
    retired_.reset();
    worker_ = std::make_shared<hotWorker>(st_.Settings().HotIdle, mu_, [this](hotWorker* w) {
      if (worker_.get() == w) retired_ = std::move(worker_);
    });
    return worker_;
  }

  // Applies every job queued, then ends and joins the worker.
  void Stop() {
    flush();
    std::shared_ptr<hotWorker> gone, retired;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      gone = std::move(worker_);
      retired = std::move(retired_);
    }
  }

  // Returns once the worker has applied every job queued before.
  void flush() {
    for (;;) {
      auto w = find();
      if (!w) return;
      auto done = std::make_shared<std::promise<void>>();
      auto answered = done->get_future();
      hotJob job{.name = {}, .sig = {}, .pairs = {}, .evict = {}, .done = std::move(done)};
      // An ended worker had applied every job it took.
      if (w->push(job)) {
        answered.wait();
        return;
      }
    }
  }

  void enqueue(hotJob job) {
    for (;;) {
      auto w = get();
      if (!w || w->push(job)) return;
    }
  }

 private:
  State& st_;
  std::mutex mu_;  // guards worker_, retired_ and stopped_; taken before any worker's chMu_
  std::shared_ptr<hotWorker> worker_;
  std::shared_ptr<hotWorker> retired_;
  bool stopped_ = false;
};

HotCache& hotOf(State& st) { return st.Part<HotCache>(); }

}  // namespace

namespace detail {
bool hotHasWorker(repo::Repo& r) { return hotHasWorker(*StateOf(r)); }
bool hotHasWorker(State& st) { return hotOf(st).find() != nullptr; }
std::size_t hotEntrySize(repo::Repo& r, std::string_view collection) {
  auto w = hotOf(*StateOf(r)).find();
  return w ? w->size(CollectionName(collection)) : 0;
}
}  // namespace detail

std::string memberSig(std::vector<std::string> members) {
  if (members.empty()) return {};
  std::sort(members.begin(), members.end());
  return keys::Sha256({fmt::format("{}", fmt::join(members, "\n"))});
}

std::string committedSig(repo::Repo& r, const repo::TableResult& committed) {
  if (auto members = manifestMembersCached(r, committed.Hash)) return memberSig(*members);
  auto bytes = r.ReadBlob(committed.Hash);
  if (!bytes) return {};
  return memberSig(stringList(std::make_unique<json>(json::parse(*bytes, nullptr, false)).get(), "members"));
}

std::string collectionSig(repo::Repo& r, std::string_view collection) { return cachedCollectionSig(r, collection); }

bool hotEligible(repo::Repo& r, std::string_view collection) {
  if (const auto raw = latestManifestRaw(r, collection)) {
    for (const char* key : {"merge", "counters", "encrypted"}) {
      if (auto it = raw->find(key); it != raw->end() && !it->is_null()) return false;
    }
  }
  // Policy documents may declare what the manifest does not.
  return policyStrings(r, collection, "counters").empty() && policyString(r, collection, "merge") != "field";
}

std::string hotGet(repo::Repo& r, std::string_view collection, std::string_view id) {
  if (!hotEligible(r, collection)) return {};
  const std::string sig = collectionSig(r, collection);
  if (sig.empty()) return {};
  return hotMemGet(r, collection, id, sig);
}

void hotFill(repo::Repo& r, std::string_view collection, const std::vector<hotPair>& pairs, std::string_view sig) {
  if (pairs.empty() || sig.empty() || !hotEligible(r, collection)) return;
  hotOf(*StateOf(r)).enqueue(hotJob{.name = CollectionName(collection), .sig = std::string(sig), .pairs = pairs,
                                    .evict = {}, .done = nullptr});
}

void hotEvict(repo::Repo& r, std::string_view collection, const std::vector<std::string>& ids,
              std::string_view sig) {
  if (ids.empty()) return;
  hotOf(*StateOf(r)).enqueue(hotJob{.name = CollectionName(collection), .sig = std::string(sig), .pairs = {},
                                    .evict = ids, .done = nullptr});
}

void HotFlush(repo::Repo& r) { hotOf(*StateOf(r)).flush(); }

std::string hotMemGet(repo::Repo& r, std::string_view collection, std::string_view id, std::string_view sig) {
  auto w = hotOf(*StateOf(r)).get();
  return w ? w->get(CollectionName(collection), id, sig) : std::string();
}

}  // namespace kestrune::lake
