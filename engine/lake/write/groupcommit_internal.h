#pragma once
// Group commit: per store and collection, the first waiting writer leads and
// commits every member queued so far in one manifest entry, through the
// library's coalescer, handing the one result to every writer of the batch.
// A fold holds the collection's commits back with pauseCommits.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// The seams a library has until a test sets its own: the automatic fold
// after each commit, which the fold defines.
DeltaSeams defaultDeltaSeams();

class groupCommit {
 public:
  groupCommit() = default;
  groupCommit(const groupCommit&) = delete;
  groupCommit& operator=(const groupCommit&) = delete;

  // Commits the member with whatever else is queued; returns when that
  // commit has ended. A moved head is rebuilt and retried up to 20 times.
  base::Result<repo::TableResult> commit(repo::Repo& r, std::string_view collection, const memberWrite& w);
  // The queued writers, plus one while a writer leads.
  std::size_t backlog();
  // Runs fn with every batch of this collection held back.
  void pause(const std::function<void()>& fn);

 private:
  struct groupResult {
    base::Result<repo::TableResult> res;
  };
  struct groupWaiter {
    const memberWrite* w;
    std::optional<groupResult> done;  // under mu_
  };
  base::Result<repo::TableResult> commitBatch(repo::Repo& r, std::string_view collection,
                                              const std::vector<std::shared_ptr<groupWaiter>>& batch);

  std::mutex mu_;  // leading_, queue_ and every waiter's done
  std::condition_variable doneCv_;
  bool leading_ = false;
  std::vector<std::shared_ptr<groupWaiter>> queue_;
  std::shared_mutex pause_;  // shared by a batch, exclusive by pause
  std::optional<deltaHead> head_;  // read and written by the leader alone
};

// The group commit of the collection in this store, made on first use and
// dropped when the store closes.
std::shared_ptr<groupCommit> groupCommitter(repo::Repo& r, std::string_view collection);
// Runs fn while no batch of the collection builds or commits.
void pauseCommits(repo::Repo& r, std::string_view collection, const std::function<void()>& fn);

}  // namespace kestrune::lake
