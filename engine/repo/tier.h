#pragma once
// The object-store blob tier: copies of the library's blobs in one bucket of
// an S3-compatible store, so that local copies can be dropped to stay under a
// disk budget and fetched back when they are read.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kestrune::repo {

class Repo;

// The tier's state as the node shows it.
struct BlobTierStatus {
  std::string Root;
  std::int64_t Objects = 0;     // uploaded objects recorded
  std::int64_t Pending = 0;     // live files with no uploaded object
  std::int64_t LocalBytes = 0;  // regular files of the blob folder
  std::int64_t LocalBlobs = 0;
  std::int64_t Evicted = 0;     // uploaded objects with no local copy
  std::int64_t Budget = 0;      // of the running worker; 0 without one
  std::int64_t Uploaded = 0;    // this run's counters of the running worker
  std::int64_t EvictedRun = 0;
  std::int64_t FetchedRun = 0;
  std::string LastFailure{};    // any one current upload failure
};

// Keys root, objects, pending, localBytes, localBlobs, evicted, budget,
// uploadedThisRun, evictedThisRun, fetchedThisRun, and lastFailure when set.
void to_json(nlohmann::ordered_json& j, const BlobTierStatus& s);

// The worker that uploads new blobs, backfills old ones every 5 minutes and,
// with a budget, drops uploaded local copies every 2 minutes, all timed on its
// clock. Made by Repo::StartBlobTier; must be closed (or destroyed) before its
// store closes.
class BlobTier {
 public:
  ~BlobTier();
  BlobTier(const BlobTier&) = delete;
  BlobTier& operator=(const BlobTier&) = delete;

  // Stops the worker and waits until its task has ended; an upload under way
  // is cancelled. A second call does nothing.
  void Close();
  // Offers hash for upload without waiting; dropped when the queue is full
  // (the next backfill finds it).
  void Enqueue(std::string_view hash);
  // Deletes uploaded local copies, oldest file record first and only those at
  // least 10 minutes old, until the blob folder is within budget; a dry run
  // only counts. Gives the number of copies and the bytes freed.
  base::Result<std::pair<std::int64_t, std::int64_t>> Evict(std::int64_t budget, bool dry_run);

 private:
  friend class Repo;
  BlobTier(Repo& repo, std::int64_t budget, base::Logf log, std::shared_ptr<base::Clock> clock);

  void run();
  void backfill();
  // Whether the blob is in the tier afterwards.
  bool upload(const std::string& hash);

  Repo& repo_;
  const std::int64_t budget_;
  const base::Logf log_;
  const std::shared_ptr<base::Clock> clock_;
  base::Context ctx_;  // cancelled by Close
  base::Context::CancelFunc cancel_;

  std::mutex queueMu;  // guards queue, stopping and wake_
  std::deque<std::string> queue;
  bool stopping = false;
  base::Context::CancelFunc wake_;  // ends the worker's wait for its next timer

  std::mutex mu;  // guards failed and the counters
  std::map<std::string, std::string, std::less<>> failed;  // hash → last upload failure
  std::int64_t uploaded = 0, evicted = 0, fetched = 0;

  std::jthread task_;
};

}  // namespace kestrune::repo
