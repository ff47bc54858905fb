/*
 * Folds a collection's small member files into larger ones on a background thread. maybeAutoFold
 * decides from the caller's numbers whether to start a task; the task then counts the files
 * itself, asks decideFold which tier is due and compacts it, for a few passes. The sets under
 * setsMu allow one task per store folder and collection, while a StoreFolds per open store lets
 * its close wait for running tasks. Where both locks are held, the store's mu is taken before
 * setsMu, and that order must be kept.
 */
#include "engine/lake/autofold.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/gofmt.h"
#include "engine/lake/collection.h"
#include "engine/lake/compact.h"
#include "engine/lake/delta.h"
#include "engine/lake/table_names.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using Key = std::pair<std::string, std::string>;  // store folder, catalogue name

// The fold tasks of one open store, which its close stops and waits for.
struct StoreFolds {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // under mu
  // Atomic because a running task reads it between passes without holding mu.
  std::atomic<bool> stopping{false};
};

std::mutex setsMu;  // guards the maps and sets below
// A key is here from the moment a caller claims the fold until its task has ended.
std::set<Key> runningFolds;
std::set<Key> forcedFolds;
// Keyed by address, so the entry must go when the store closes; another store could later be
// opened at the same address and would find one that is already stopping.
std::map<const repo::Repo*, std::shared_ptr<StoreFolds>> stores;
std::atomic<std::int64_t> thresholdOverride{0};

Key keyOf(repo::Repo& r, std::string_view collection) { return {r.Root(), CollectionName(collection)}; }

std::shared_ptr<StoreFolds> storeFolds(repo::Repo& r) {
  std::shared_ptr<StoreFolds> folds;
  {
    std::lock_guard lk(setsMu);
    auto& slot = stores[&r];
    // Only the caller that creates the entry goes on to register the close hook, so a store has
    // one hook however many folds it starts.
    if (slot) return slot;
    slot = folds = std::make_shared<StoreFolds>();
  }
  const repo::Repo* key = &r;
  r.OnClose([key, folds] {
    // Set before the wait, so a running task ends after its current pass instead of going through
    // all of them.
    folds->stopping = true;
    std::unique_lock lk(folds->mu);
    folds->idle.wait(lk, [&] { return folds->running == 0; });
    lk.unlock();
    std::lock_guard sets(setsMu);
    stores.erase(key);
  });
  return folds;
}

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
    // Members of kLargeMember bytes or more are counted in neither class and are left alone.
    if (size < kYoungMember) {
      ++c.Young;
      c.YoungBytes += size;
    } else if (size < kLargeMember) {
      ++c.Segments;
    }
  }
  return c;
}

void foldTask(repo::Repo& r, const std::string& collection, const std::shared_ptr<StoreFolds>& folds) {
  const std::int64_t threshold = foldThreshold();
  // Counts are taken anew in each pass, since folding young members can produce segments that are
  // due themselves.
  for (int pass = 0; pass < kFoldPasses && !folds->stopping; ++pass) {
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
      fmt::print(stderr, "auto-fold {}: {}\n", collection, folded.error().Text());
      break;
    }
    if (deltaSettings().PipeTrace) {
      const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      fmt::print(stderr, "auto-fold {}: {} members folded in {} (young {}, segments {})\n", collection, *folded,
                 base::FormatDuration(took), c.Young, c.Segments);
    }
    // Without progress the next pass would see the same files again.
    if (*folded == 0) break;
  }
}

}  // namespace

// Reaching the threshold is not enough for young members: there must also be enough bytes, eight
// times the count, or a forced mark. With a threshold of 64, 64 tiny members wait, while 512 fold
// whatever their size. isForced comes last because asking uses up the mark; it stays in place
// while the count is too low or another reason already suffices.
FoldKind decideFold(const FoldCounts& c, std::int64_t threshold, const std::function<bool()>& isForced) {
  if (c.Young >= threshold && (c.YoungBytes >= kYoungForceBytes || c.Young >= 8 * threshold || isForced())) {
    return FoldKind::kYoung;
  }
  if (c.Segments >= kSegmentsToFold) return FoldKind::kSegments;
  return FoldKind::kNone;
}

std::int64_t foldThresholdFromEnv() { return base::EnvPositiveInt("LIRSO_COLL_FOLD_MEMBERS", 64); }

std::int64_t foldThreshold() {
  if (const std::int64_t n = thresholdOverride.load(); n > 0) return n;
  // Read once, on the first call without an override; later changes to the environment have no
  // effect.
  static const std::int64_t fromEnv = foldThresholdFromEnv();
  return fromEnv;
}

// Zero or less removes the override.
void setFoldThreshold(std::int64_t n) { thresholdOverride = n; }

// Asking consumes the mark, so a second call returns false until a large manifest sets it again.
bool forced(repo::Repo& r, std::string_view catalogName) {
  std::lock_guard lk(setsMu);
  return forcedFolds.erase({r.Root(), std::string(catalogName)}) > 0;
}

bool autoFoldRunning(repo::Repo& r, std::string_view collection) {
  std::lock_guard lk(setsMu);
  return runningFolds.contains(keyOf(r, collection));
}

void maybeAutoFold(repo::Repo& r, std::string_view collection, std::size_t members, std::int64_t manifestBytes) {
  const bool large = manifestBytes >= kForceManifestBytes;
  if (static_cast<std::int64_t>(members) < foldThreshold() && !large) return;
  const Key key = keyOf(r, collection);
  {
    std::lock_guard lk(setsMu);
    // Marked before the check for a running fold, so a task already under way can pick it up in
    // its next pass.
    if (large) forcedFolds.insert(key);
    // The insert tests and claims in one step, so of two callers at once only one starts a task.
    if (!runningFolds.insert(key).second) return;
  }
  auto folds = storeFolds(r);
  {
    std::lock_guard lk(folds->mu);
    // Checked under the same lock that raises running: either close sees this task and waits, or
    // the task sees the close and gives its claim back.
    if (folds->stopping) {
      std::lock_guard sets(setsMu);
      runningFolds.erase(key);
      return;
    }
    ++folds->running;
  }
  // The thread may hold r by reference because close waits until running is 0. The shared folds
  // keeps the mutex and condition alive after close has erased the map entry.
  std::thread([&r, coll = std::string(collection), key, folds] {
    foldTask(r, coll, folds);
    {
      std::lock_guard sets(setsMu);
      // The claim goes before running drops, so once close stops waiting no key of this store is
      // left behind.
      runningFolds.erase(key);
    }
    std::lock_guard lk(folds->mu);
    --folds->running;
    folds->idle.notify_all();
  }).detach();
}

}  // namespace kestrune::lake
