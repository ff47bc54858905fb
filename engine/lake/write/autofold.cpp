/*
 * Decides after a commit whether a collection's members should be folded, and runs the folds on a
 * background thread. maybeAutoFold makes a cheap check on the committing thread and hands foldTask
 * to the store's FoldTasks; foldTask then counts, decides and calls docCompactTier, pass after
 * pass, until nothing is left to fold. A commit with a large manifest leaves a mark, which
 * decideFold takes through isForced. Marks and running names sit in FoldTasks under one mutex, and
 * a task does not hold it while folding, since forced() locks it again from the task's own thread.
 */
#include "engine/lake/write/autofold_internal.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/write/compact.h"
#include "engine/lake/write/compact_internal.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/write/groupcommit_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

// The library's fold tasks, one a collection at most; the library's close
// stops them between passes and joins them.
class FoldTasks {
 public:
  explicit FoldTasks(State&) {}

  // Runs fn as the collection's task unless one runs or the library closes;
  // large marks the collection for a forced young fold first.
  void start(const std::string& name, bool large, std::function<void(const std::atomic<bool>& stopping)> fn) {
    // Ended tasks are gathered here and joined when the list is destroyed, after the lock is
    // released.
    std::list<task> ended;
    {
      std::lock_guard lk(mu_);
      // Marked before the check for a running task, so that a large manifest seen meanwhile is
      // kept for that task's next pass or for a later task.
      if (large) forced_.insert(name);
      if (stopping_ || !running_.insert(name).second) return;
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), tasks_, it);
        it = next;
      }
      task& t = tasks_.emplace_back();
      // List nodes keep their address when spliced or swapped, so the reference to t holds. The
      // thread may begin before start returns, but it touches t only under mu_, after the
      // assignment here is done.
      t.thread = std::jthread([this, name, fn = std::move(fn), &t] {
        fn(stopping_);
        std::lock_guard done(mu_);
        running_.erase(name);
        t.ended = true;
      });
    }
  }

  bool forced(const std::string& name) {
    std::lock_guard lk(mu_);
    return forced_.erase(name) > 0;
  }

  bool running(const std::string& name) {
    std::lock_guard lk(mu_);
    return running_.contains(name);
  }

  // The threads are joined as the local list is destroyed, outside the lock they need for their
  // last step. With stopping_ set under mu_, a concurrent start has either listed its task before
  // the swap or returns without one.
  void Stop() {
    std::list<task> all;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      all.swap(tasks_);
    }
  }

 private:
  struct task {
    std::jthread thread;
    bool ended = false;  // under mu_
  };

  std::mutex mu_;  // guards running_, forced_, tasks_ and every task's ended
  std::set<std::string, std::less<>> running_;
  std::set<std::string, std::less<>> forced_;
  std::list<task> tasks_;
  std::atomic<bool> stopping_{false};
};

// The counts of the collection's members; none when it has none or one is
// not held here, for a partial holder never folds.
std::optional<FoldCounts> countMembers(repo::Repo& r, std::string_view collection) {
  FoldCounts c;
  auto listing = collectionMembers(r, CollectionName(collection), false, true);
  if (!listing || !*listing || (*listing)->Members.empty()) return std::nullopt;
  for (const std::string& m : (*listing)->Members) {
    auto path = r.BlobPath(m);
    if (!path) return std::nullopt;
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(*path, ec));
    if (ec) return std::nullopt;
    // Members of 256 MiB or more count in neither group: sizes of 10, 40 and 300 MiB give one
    // young member and one segment.
    if (size < kYoungMember) {
      ++c.Young;
      c.YoungBytes += size;
    } else if (size < kLargeMember) {
      ++c.Segments;
    }
  }
  return c;
}

void foldTask(repo::Repo& r, const std::string& collection, std::int64_t threshold,
              const std::atomic<bool>& stopping) {
  // Each pass counts afresh, because a young fold may produce the segment that completes a set of
  // 32.
  for (int pass = 0; pass < kFoldPasses && !stopping; ++pass) {
    const auto counts = countMembers(r, collection);
    if (!counts) break;
    const FoldCounts& c = *counts;
    base::Result<std::int64_t> folded = 0;
    const auto start = std::chrono::steady_clock::now();
    switch (decideFold(c, threshold, [&] { return forced(r, CollectionName(collection)); })) {
      case FoldKind::kYoung:
        folded = docCompactTier(r, collection, 0, kYoungMember, threshold);
        break;
      case FoldKind::kSegments:
        folded = docCompactTier(r, collection, kYoungMember, kLargeMember, kSegmentsToFold);
        break;
      case FoldKind::kNone:
        return;
    }
    if (!folded) {
      r.Log()("auto-fold {}: {}", collection, folded.error().Text());
      break;
    }
    if (deltaSettings(r).PipeTrace) {
      const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      r.Log()("auto-fold {}: {} members folded in {} (young {}, segments {})", collection, *folded,
              base::FormatDuration(took), c.Young, c.Segments);
    }
    // The members changed since the count and the tier is now too small; another pass is left to a
    // later commit's task.
    if (*folded == 0) break;
  }
}

}  // namespace

// With a threshold of 64, 64 young members fold once they hold 24 MiB in all, 512 fold whatever
// their size, and the mark decides in between. isForced stands last because asking spends the
// mark.
FoldKind decideFold(const FoldCounts& c, std::int64_t threshold, const std::function<bool()>& isForced) {
  if (c.Young >= threshold && (c.YoungBytes >= kYoungForceBytes || c.Young >= 8 * threshold || isForced())) {
    return FoldKind::kYoung;
  }
  if (c.Segments >= kSegmentsToFold) return FoldKind::kSegments;
  return FoldKind::kNone;
}

bool forced(repo::Repo& r, std::string_view catalogName) {
  return StateOf(r)->Part<FoldTasks>().forced(std::string(catalogName));
}

bool autoFoldRunning(repo::Repo& r, std::string_view collection) { return autoFoldRunning(*StateOf(r), collection); }

bool autoFoldRunning(State& st, std::string_view collection) {
  return st.Part<FoldTasks>().running(CollectionName(collection));
}

void maybeAutoFold(repo::Repo& r, std::string_view collection, std::size_t members, std::int64_t manifestBytes) {
  auto st = StateOf(r);
  const std::int64_t threshold = st->Settings().FoldMembers;
  const bool large = manifestBytes >= kForceManifestBytes;
  if (static_cast<std::int64_t>(members) < threshold && !large) return;
  st->Part<FoldTasks>().start(CollectionName(collection), large,
                              [&r, coll = std::string(collection), threshold](const std::atomic<bool>& stopping) {
                                foldTask(r, coll, threshold, stopping);
                              });
}

DeltaSeams defaultDeltaSeams() { return DeltaSeams{.FoldCheck = maybeAutoFold}; }

}  // namespace kestrune::lake
