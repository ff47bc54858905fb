#pragma once
// The member batcher: with LIRSO_MEMBER_BATCH on, concurrent appends to one
// collection share delta members. A bounded number of writers each take as
// many queued puts as fit in one member, write it, commit it through the
// group commit and hand the one result to every put it carried.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

class memberBatcher {
 public:
  memberBatcher() = default;
  memberBatcher(const memberBatcher&) = delete;
  memberBatcher& operator=(const memberBatcher&) = delete;

  // The result of the commit that carried these rows.
  base::Result<repo::TableResult> put(repo::Repo& r, std::string_view collection, const std::vector<DeltaRow>& rows);
  // The puts not yet taken by a writer.
  std::size_t queued();

 private:
  struct batchWaiter {
    const std::vector<DeltaRow>* rows;
    std::optional<base::Result<repo::TableResult>> done;  // under mu_
  };
  // Writes the waiters' rows, joined in queue order, as one member and
  // commits it.
  base::Result<repo::TableResult> writeAndCommit(repo::Repo& r, std::string_view collection,
                                                 const std::vector<std::shared_ptr<batchWaiter>>& waiters);

  std::mutex mu_;  // queue_, active_ and every waiter's done
  std::condition_variable doneCv_;
  std::deque<std::shared_ptr<batchWaiter>> queue_;
  std::size_t active_ = 0;
};

// The batcher of the collection in this store, made on first use.
std::shared_ptr<memberBatcher> memberBatcherFor(repo::Repo& r, std::string_view collection);

}  // namespace kestrune::lake
