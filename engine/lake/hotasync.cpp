#include "engine/lake/hotasync.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/keys/keys.h"
#include "engine/lake/delta.h"
#include "engine/lake/delta_manifest.h"
#include "engine/lake/doc.h"
#include "engine/lake/policydoc.h"
#include "engine/lake/table_names.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueue = 256;
constexpr std::size_t kEntryCap = 20000;
constexpr auto kIdle = std::chrono::seconds(5);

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

std::mutex idleMu;  // guards idleTime
std::chrono::milliseconds idleTime = kIdle;

std::chrono::milliseconds idle() {
  std::lock_guard lk(idleMu);
  return idleTime;
}

class hotWorker;
std::mutex registryMu;  // guards registry and hooked; taken before any worker's chMu_
std::map<const repo::Repo*, std::shared_ptr<hotWorker>> registry;
std::set<const repo::Repo*> hooked;

class hotWorker {
 public:
  // Starts the worker's task, which holds self until it ends.
  static std::shared_ptr<hotWorker> Start(const repo::Repo* lib) {
    auto w = std::make_shared<hotWorker>();
    std::thread([w, lib] { w->run(lib); }).detach();
    return w;
  }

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

  // Applies what is queued, ends the task and waits for it.
  void stop() {
    {
      std::lock_guard lk(chMu_);
      stopping_ = true;
    }
    work_.notify_one();
    std::unique_lock lk(finMu_);
    fin_.wait(lk, [this] { return finished_; });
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
  void run(const repo::Repo* lib) {
    for (;;) {
      std::optional<hotJob> job;
      {
        std::unique_lock lk(chMu_);
        const auto deadline = Clock::now() + idle();
        work_.wait_until(lk, deadline, [this] { return !ch_.empty() || stopping_; });
        if (!ch_.empty()) {
          job = std::move(ch_.front());
          ch_.pop_front();
          room_.notify_one();
        } else if (stopping_) {
          ended_ = true;
          room_.notify_all();
          break;
        }
      }
      if (job) {
        apply(*job);
        continue;
      }
      // Idle: end only while no job is queued, deciding under the registry
      // mutex so that no caller finds this worker afterwards.
      std::lock_guard reg(registryMu);
      std::lock_guard lk(chMu_);
      if (!ch_.empty()) continue;
      ended_ = true;
      room_.notify_all();
      if (auto it = registry.find(lib); it != registry.end() && it->second.get() == this) registry.erase(it);
      break;
    }
    std::lock_guard lk(finMu_);
    finished_ = true;
    fin_.notify_all();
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

  std::mutex chMu_;  // guards ch_, ended_ and stopping_
  std::condition_variable work_, room_;
  std::deque<hotJob> ch_;
  bool ended_ = false;
  bool stopping_ = false;
  std::shared_mutex memMu_;  // guards mem_
  std::map<std::string, hotEntry, std::less<>> mem_;
  std::mutex finMu_;  // guards finished_
  std::condition_variable fin_;
  bool finished_ = false;
};

std::shared_ptr<hotWorker> findWorker(const repo::Repo* lib) {
  std::lock_guard lk(registryMu);
  auto it = registry.find(lib);
  return it == registry.end() ? nullptr : it->second;
}

void flushWorkerOf(const repo::Repo* lib) {
  for (;;) {
    auto w = findWorker(lib);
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

std::shared_ptr<hotWorker> hotWorkerFor(repo::Repo& r) {
  const repo::Repo* lib = &r;
  bool hook = false;
  std::shared_ptr<hotWorker> w;
  {
    std::lock_guard lk(registryMu);
    auto& slot = registry[lib];
    if (!slot) slot = hotWorker::Start(lib);
    w = slot;
    hook = hooked.insert(lib).second;
  }
  if (hook) {
    r.OnClose([lib] {
      flushWorkerOf(lib);
      std::shared_ptr<hotWorker> gone;
      {
        std::lock_guard lk(registryMu);
        if (auto it = registry.find(lib); it != registry.end()) {
          gone = std::move(it->second);
          registry.erase(it);
        }
        hooked.erase(lib);
      }
      if (gone) gone->stop();
    });
  }
  return w;
}

void enqueue(repo::Repo& r, hotJob job) {
  while (!hotWorkerFor(r)->push(job)) {
  }
}

}  // namespace

namespace detail {
void setHotIdle(std::chrono::milliseconds d) {
  std::lock_guard lk(idleMu);
  idleTime = d.count() > 0 ? d : std::chrono::milliseconds(kIdle);
}
bool hotHasWorker(const repo::Repo& r) { return findWorker(&r) != nullptr; }
std::size_t hotEntrySize(repo::Repo& r, std::string_view collection) {
  auto w = findWorker(&r);
  return w ? w->size(CollectionName(collection)) : 0;
}
}  // namespace detail

std::string memberSig(std::vector<std::string> members) {
  if (members.empty()) return {};
  std::sort(members.begin(), members.end());
  std::string joined;
  for (const std::string& m : members) joined += (joined.empty() ? "" : "\n") + m;
  return keys::Sha256({joined});
}

std::string committedSig(repo::Repo& r, const repo::TableResult& committed) {
  auto bytes = r.ReadBlob(committed.Hash);
  if (!bytes) return {};
  return memberSig(stringList(std::make_unique<json>(json::parse(*bytes, nullptr, false)).get(), "members"));
}

std::string collectionSig(repo::Repo& r, std::string_view collection) {
  return memberSig(cachedCollectionMembers(r, collection));
}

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
  enqueue(r, hotJob{.name = CollectionName(collection), .sig = std::string(sig), .pairs = pairs, .evict = {},
                    .done = nullptr});
}

void hotEvict(repo::Repo& r, std::string_view collection, const std::vector<std::string>& ids,
              std::string_view sig) {
  if (ids.empty()) return;
  enqueue(r, hotJob{.name = CollectionName(collection), .sig = std::string(sig), .pairs = {}, .evict = ids,
                    .done = nullptr});
}

void hotFillCommitted(repo::Repo& r, std::string_view collection, const repo::TableResult& committed,
                      std::int64_t lastTs, const std::vector<hotPair>& pairs) {
  if (pairs.empty() || !hotEligible(r, collection)) return;
  const std::string sig = committedSig(r, committed);
  // A write that took a later time may have put a newer version of these
  // ids into the same member set.
  if (lastWriteTime(r, collection) > lastTs) {
    std::vector<std::string> ids;
    ids.reserve(pairs.size());
    for (const hotPair& p : pairs) ids.push_back(p.first);
    hotEvict(r, collection, ids, sig);
    return;
  }
  hotFill(r, collection, pairs, sig);
}

void HotFlush(repo::Repo& r) { flushWorkerOf(&r); }

std::string hotMemGet(repo::Repo& r, std::string_view collection, std::string_view id, std::string_view sig) {
  return hotWorkerFor(r)->get(CollectionName(collection), id, sig);
}

}  // namespace kestrune::lake
