/*
 * Lets concurrent puts to one collection share members. A put queues its rows and either becomes a
 * writer, which drains the queue batch by batch, or waits until some writer has filled in its
 * result. writeAndCommit turns one batch into one member and one group commit, and each put in the
 * batch gets a copy of that result, errors included.
 */
#include "engine/lake/write/memberbatch_internal.h"

#include <map>
#include <string>
#include <utility>

#include "engine/lake/write/delta_internal.h"
#include "engine/lake/write/groupcommit_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"

namespace kestrune::lake {
namespace {

// The library's member batchers by collection.
struct MemberBatchers {
  explicit MemberBatchers(State&) {}
  std::mutex mu;  // guards byName
  std::map<std::string, std::shared_ptr<memberBatcher>, std::less<>> byName;
};

}  // namespace

std::shared_ptr<memberBatcher> memberBatcherFor(repo::Repo& r, std::string_view collection) {
  auto st = StateOf(r);
  auto& all = st->Part<MemberBatchers>();
  std::lock_guard lk(all.mu);
  auto& b = all.byName[CollectionName(collection)];
  if (!b) b = std::make_shared<memberBatcher>();
  return b;
}

std::size_t memberBatcher::queued() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

base::Result<repo::TableResult> memberBatcher::put(repo::Repo& r, std::string_view collection,
                                                   const std::vector<DeltaRow>& rows) {
  const DeltaSettings s = deltaSettings(r);
  // The waiter holds a pointer to the caller's rows, which stays valid because put does not return
  // before done is set.
  auto self = std::make_shared<batchWaiter>(batchWaiter{&rows, std::nullopt});
  std::unique_lock lk(mu_);
  queue_.push_back(self);
  // With no writer active the commit backlog is not consulted, so it cannot keep a put waiting
  // without a writer. A writer leaves only after seeing the queue empty under mu_, so whatever is
  // queued beside it gets taken.
  const bool writer = active_ < static_cast<std::size_t>(s.MemberWriters) &&
                      (active_ == 0 || groupCommitter(r, collection)->backlog() < static_cast<std::size_t>(s.MemberBacklog));
  if (writer) {
    ++active_;
    while (!queue_.empty()) {
      std::vector<std::shared_ptr<batchWaiter>> taken{queue_.front()};
      std::size_t total = queue_.front()->rows->size();
      queue_.pop_front();
      // The front put is taken whatever its size; the limit only stops others from joining it.
      while (!queue_.empty() && total + queue_.front()->rows->size() <= static_cast<std::size_t>(s.MemberRows)) {
        total += queue_.front()->rows->size();
        taken.push_back(queue_.front());
        queue_.pop_front();
      }
      // Writing and committing run unlocked, so that other puts can queue or become writers
      // meanwhile.
      lk.unlock();
      auto res = writeAndCommit(r, collection, taken);
      lk.lock();
      for (const auto& w : taken) w->done = res;
      doneCv_.notify_all();
    }
    --active_;
  }
  doneCv_.wait(lk, [&] { return self->done.has_value(); });
  return std::move(*self->done);
}

base::Result<repo::TableResult> memberBatcher::writeAndCommit(
    repo::Repo& r, std::string_view collection, const std::vector<std::shared_ptr<batchWaiter>>& waiters) {
  std::vector<DeltaRow> joined;
  // A lone put is written from its own rows, without a copy.
  const std::vector<DeltaRow>* rows = waiters.front()->rows;
  if (waiters.size() > 1) {
    for (const auto& w : waiters) joined.insert(joined.end(), w->rows->begin(), w->rows->end());
    rows = &joined;
  }
  auto w = writeDeltaMember(r, collection, *rows);
  if (!w) return std::unexpected(w.error());
  return groupCommitter(r, collection)->commit(r, collection, *w);
}

}  // namespace kestrune::lake
