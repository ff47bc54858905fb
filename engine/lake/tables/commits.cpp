#include "engine/lake/tables/commits_internal.h"

#include <atomic>
#include <memory>

#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"
#include "engine/util/sqlite_commits.h"

namespace kestrune::lake {
namespace {

// The counter of the library's catalogue file, found once.
struct Commits {
  explicit Commits(State& st) : counter(util::CommitCounter(st.Store().DB())) {}
  std::shared_ptr<const std::atomic<std::uint64_t>> counter;
};

}  // namespace

std::uint64_t catalogCommits(repo::Repo& r) {
  return StateOf(r)->Part<Commits>().counter->load(std::memory_order_acquire);
}

}  // namespace kestrune::lake
