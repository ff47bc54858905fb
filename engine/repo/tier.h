#pragma once
// The object-store blob tier: copies of the library's blobs in one bucket of
// an S3-compatible store, so that local copies can be dropped to stay under a
// disk budget and fetched back when they are read.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace kestrune::s3lite {
struct Opened;
}

namespace kestrune::repo {

class Repo;
class BlobTierLink;
namespace testing {
class Internals;
}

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
// clock. Made by BlobTierLink::StartBlobTier; must be closed (or destroyed) before its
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
  friend class BlobTierLink;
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

// The tier attached to a store: its root, its client, its upload records and
// the running worker. Owned by the store (Repo::Tier); safe to use from
// several tasks at once.
class BlobTierLink {
 public:
  BlobTierLink(const BlobTierLink&) = delete;
  BlobTierLink& operator=(const BlobTierLink&) = delete;

  // The tier's root, and whether one is attached.
  std::pair<std::string, bool> BlobTierRoot();
  // Attaches the tier at root ("s3://bucket/prefix") in place of any earlier
  // one, forgetting every upload record.
  base::Result<void> AttachBlobTier(std::string_view root);
  // Detaches the tier, forgetting every upload record; a running worker runs on.
  base::Result<void> DetachBlobTier();
  // Starts the tier's worker with a local budget in bytes (below 1:
  // unbounded), timed on clock (null: the system's); none when no tier is
  // attached.
  base::Result<std::unique_ptr<BlobTier>> StartBlobTier(std::int64_t budget, base::Logf log = {},
                                                        std::shared_ptr<base::Clock> clock = nullptr);
  // The tier's state; "no blob tier attached" without one.
  base::Result<repo::BlobTierStatus> BlobTierStatus();

 private:
  friend class Repo;
  friend class BlobTier;
  friend class Catalog;
  friend class CatalogSnapshots;
  friend class FileWriter;
  friend class testing::Internals;
  explicit BlobTierLink(Repo& repo) : repo_(repo) {}

  // Whether an uploaded object of hash is recorded.
  bool has(std::string_view hash) const;
  // The uploaded hashes; none when no tier is attached.
  std::optional<std::set<std::string>> uploadedSet();
  // The attached tier's client, opened once (LIRSO_S3_ENDPOINT, LIRSO_S3_REGION).
  std::shared_ptr<const s3lite::Opened> conn();
  // The lock a fetch of hash holds, the same for every fetch of it.
  std::shared_ptr<std::mutex> fetchLock(std::string_view hash);
  // Whether this is the first failure to make hash present, to be logged once.
  bool firstFailure(std::string_view hash);
  // Whether the file has the pieces root hash, at the piece length of its record.
  base::Result<void> verifyBlobFile(const std::string& path, std::string_view hash);
  // Offers hash to the running worker, or adds to its counters; nothing without one.
  void enqueue(std::string_view hash);
  void note(std::int64_t fetched, std::int64_t evicted);
  // The total size and count of the regular files under the blob folder.
  std::pair<std::int64_t, std::int64_t> localBlobUsage() const;
  // Records that hash is in the tier with size bytes; a failure is ignored.
  void recordUpload(std::string_view hash, std::int64_t size);

  Repo& repo_;
  std::mutex mu_;  // guards client_, worker_, fetching_ and said_
  std::shared_ptr<const s3lite::Opened> client_;  // with its key prefix
  BlobTier* worker_ = nullptr;                     // the running worker
  // hash → the lock its fetch holds
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> fetching_;
  std::set<std::string, std::less<>> said_;  // hashes whose fetch failure was logged
};

}  // namespace kestrune::repo
