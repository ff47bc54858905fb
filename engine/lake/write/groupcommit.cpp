/*
 * Gathers concurrent member writes to a collection into shared commits. commit queues its caller,
 * and the leading writer takes the whole queue and runs commitBatch with mu_ released, so others
 * can queue for the next round. commitBatch builds one entry on head_, commits it, and on success
 * keeps the result of committedHead for the next batch. Attempts hold pause_ shared, while pause
 * takes it exclusively.
 */
#include "engine/lake/write/groupcommit_internal.h"

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/lake/write/coalesce_internal.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_manifest_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using Clock = std::chrono::steady_clock;

// One first try and 20 retries.
constexpr int kAttempts = 21;


// The library's group commits by collection.
struct GroupCommits {
  explicit GroupCommits(State&) {}
  std::mutex mu;  // guards byName
  std::map<std::string, std::shared_ptr<groupCommit>, std::less<>> byName;
};

// The head a commit of entry, built from the raw manifest parentRaw, made,
// for the next batch to build on; the manifest it wrote goes to the
// library's caches as it stands, so that nothing reads that blob back.
deltaHead committedHead(repo::Repo& r, std::string_view collection, const repo::TableResult& res,
                        repo::TableEntry entry, std::shared_ptr<const nlohmann::json> parentRaw) {
  // This and cacheManifestVersion read the entry, so both must come before the moves below empty
  // it.
  if (auto built = manifestObject(entry)) {
    rememberManifest(r, collection, res.Hash, std::make_shared<const nlohmann::json>(std::move(*built)));
  }
  cacheManifestVersion(r, res.Hash, *entry.Members, entry.Compacted, false);
  Manifest man;
  man.LirsoTable = 1;
  man.Name = std::move(entry.Name);
  // Copied, because the same vector is moved into the head's cm at the end.
  man.Members = *entry.Members;
  man.Schema = std::move(entry.Schema);
  man.Stats = std::move(entry.Stats).value_or(repo::NumStats{});
  man.StrStats = std::move(entry.StrStats).value_or(repo::TextStats{});
  man.Compacted = entry.Compacted;
  man.Indexes = std::move(entry.Indexes);
  man.TextIndex = std::move(entry.TextIndex);
  return deltaHead{.head = res.Hash,
                   .at = Clock::now(),
                   .cm = CollMembers{.Members = std::move(*entry.Members), .LatestHash = res.Hash},
                   .raw = std::move(parentRaw),
                   .man = std::move(man)};
}

}  // namespace

std::shared_ptr<groupCommit> groupCommitter(repo::Repo& r, std::string_view collection) {
  auto st = StateOf(r);
  auto& all = st->Part<GroupCommits>();
  std::lock_guard lk(all.mu);
  auto& slot = all.byName[CollectionName(collection)];
  if (!slot) slot = std::make_shared<groupCommit>();
  return slot;
}

void pauseCommits(repo::Repo& r, std::string_view collection, const std::function<void()>& fn) {
  groupCommitter(r, collection)->pause(fn);
}

// Waits for the running attempt and holds back the next. fn must not commit to this same
// collection, as that would wait for the lock held here.
void groupCommit::pause(const std::function<void()>& fn) {
  std::unique_lock lk(pause_);
  fn();
}

std::size_t groupCommit::backlog() {
  std::lock_guard lk(mu_);
  return queue_.size() + (leading_ ? 1 : 0);
}

base::Result<repo::TableResult> groupCommit::commit(repo::Repo& r, std::string_view collection,
                                                    const memberWrite& w) {
  // Only a pointer to w is queued; it stays valid because commit returns after the batch holding
  // it has ended.
  auto me = std::make_shared<groupWaiter>(groupWaiter{&w, std::nullopt});
  std::unique_lock lk(mu_);
  queue_.push_back(me);
  if (leading_) {
    doneCv_.wait(lk, [&] { return me->done.has_value(); });
    return std::move(me->done->res);
  }
  leading_ = true;
  for (;;) {
    const auto linger = deltaSettings(r).GroupLinger;
    if (linger.count() > 0) {
      lk.unlock();
      std::this_thread::sleep_for(linger);
      lk.lock();
    }
    std::vector<std::shared_ptr<groupWaiter>> batch;
    batch.swap(queue_);
    if (batch.empty()) {
      // Cleared in the same hold of mu_ that saw the queue empty, so a writer arriving later finds
      // no leader and leads itself.
      leading_ = false;
      break;
    }
    lk.unlock();
    auto res = commitBatch(r, collection, batch);
    lk.lock();
    for (const auto& waiter : batch) waiter->done.emplace(groupResult{res});
    doneCv_.notify_all();
  }
  // The leader's own write was in its first batch, so its result is set by now.
  return std::move(me->done->res);
}

base::Result<repo::TableResult> groupCommit::commitBatch(repo::Repo& r, std::string_view collection,
                                                         const std::vector<std::shared_ptr<groupWaiter>>& batch) {
  std::vector<memberWrite> writes;
  writes.reserve(batch.size());
  for (const auto& waiter : batch) writes.push_back(*waiter->w);
  const bool phases = deltaSettings(r).PutPhases;
  base::Result<repo::TableResult> last = base::Errorf("no commit attempted");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Taken anew for each attempt, so a pause can get in between retries.
    std::shared_lock held(pause_);
    const auto start = Clock::now();
    if (!head_) head_.emplace();
    auto entry = buildDeltaEntry(r, collection, writes, &*head_);
    if (!entry) return std::unexpected(entry.error());
    const auto builtAt = Clock::now();
    // Counted here because the entry is moved away on success, before the log line and FoldCheck
    // use the number.
    const std::size_t members = entry->Members->size();
    auto res = coalescedCommit(r, *entry);
    if (res) {
      head_ = committedHead(r, collection, *res, std::move(*entry), std::move(head_->raw));
    } else {
      // After any failed commit the next attempt starts from an empty head instead of the one that
      // failed.
      head_.reset();
    }
    // Released before FoldCheck: a fold pauses commits, and the exclusive lock could not be had
    // while this thread holds the shared one.
    held.unlock();
    if (phases) {
      r.Log()("group-commit {}: {} member(s) build={:.2f} commit={:.2f} ms members={}", collection, writes.size(),
              phaseMs(builtAt - start), phaseMs(Clock::now() - builtAt), members);
    }
    if (res) {
      static const auto defaults = std::make_shared<const DeltaSeams>(defaultDeltaSeams());
      auto seam = StateOf(r)->Seams();
      if (!seam) seam = defaults;
      if (seam->FoldCheck) {
        seam->FoldCheck(r, collection, members, res->ManifestBytes);
      }
      return res;
    }
    // Only a stale base is worth a rebuild; any other error ends the batch at once and goes to all
    // its writers.
    if (!res.error().Is(repo::ErrStaleBase)) return res;
    last = std::move(res);
  }
  return last;
}

}  // namespace kestrune::lake
