#include "engine/lake/tables/state_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/lake/write/autofold_internal.h"
#include "engine/lake/write/coalesce_internal.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/read/hotasync.h"
#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/repo/repo.h"
#include "tests/support/wait.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using zelt::testkit::WaitUntil;

// The threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class StateTest : public testing::DeltaTest {
 protected:
  static std::size_t Members(repo::Repo& r, const std::string& coll) {
    auto cm = collectionMembers(r, CollectionName(coll), false, true);
    return cm && *cm ? (*cm)->Members.size() : 0;
  }

  static void Put(repo::Repo& r, const std::string& coll, const std::string& id) {
    auto put = DocPut(r, coll, json::array({{{"_id", id}, {"v", id}}}));
    ASSERT_TRUE(put) << put.error().Text();
  }

  static void WaitFolds(repo::Repo& r, const std::string& coll) {
    EXPECT_TRUE(WaitUntil([&] { return !autoFoldRunning(r, coll); }, std::chrono::seconds(60)));
  }

  // The passes r's coalescer makes over entries for the tables, queued in
  // order while its task is held in a commit of "blocker".
  static std::vector<std::vector<std::string>> Passes(repo::Repo& r, const std::vector<std::string>& tables) {
    std::mutex mu;
    std::vector<std::vector<std::string>> passes;
    std::promise<void> open;
    const std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> blocked = false;
    detail::setCoalescePassHook(r, [&](const std::vector<std::string>& names) {
      {
        std::lock_guard lk(mu);
        passes.push_back(names);
      }
      if (names.front() == "blocker.table") {
        blocked = true;
        opened.wait();
      }
    });
    const auto commit = [&r](const std::string& table) {
      const repo::TableEntry e = Entry(table, {});
      auto res = coalescedCommit(r, e);
      EXPECT_TRUE(res) << res.error().Text();
    };
    std::jthread blocker(commit, "blocker.table");
    EXPECT_TRUE(WaitUntil([&] { return blocked.load(); }, std::chrono::seconds(10)));
    {
      std::vector<std::jthread> callers;
      for (std::size_t i = 0; i < tables.size(); ++i) {
        callers.emplace_back(commit, tables[i]);
        EXPECT_TRUE(WaitUntil([&] { return detail::coalescePending(r) == i + 1; }, std::chrono::seconds(10)));
      }
      open.set_value();
    }
    blocker.join();
    detail::setCoalescePassHook(r, nullptr);
    passes.erase(passes.begin());  // the blocker's
    return passes;
  }

  // Puts two documents into a fresh store, starts a fold of them, fills the
  // hot cache and closes the store with the fold possibly still running.
  void Cycle(int i) {
    auto r = NewStore("cycle" + std::to_string(i));
    ASSERT_TRUE(r);
    auto st = StateOf(*r);
    DeltaSettings s;
    s.FoldMembers = 2;
    st->SetSettings(s);
    Put(*r, "c", "a");
    Put(*r, "c", "b");
    maybeAutoFold(*r, "c", 2, kForceManifestBytes);
    hotFill(*r, "c", {{"z", R"({"_id":"z"})"}}, "sig");
    HotFlush(*r);
    EXPECT_EQ(hotMemGet(*r, "c", "z", "sig"), R"({"_id":"z"})");
    ASSERT_TRUE(r->Close());
    EXPECT_TRUE(st->Closed());
    EXPECT_FALSE(autoFoldRunning(*st, "c"));
    EXPECT_FALSE(detail::hotHasWorker(*st));
  }
};

TEST_F(StateTest, ClosedStoresLeaveNoTaskAndNoState) {
  constexpr int kTasks = 8;
  const auto round = [&](int first, int count) {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = first + t; i < first + count; i += kTasks) Cycle(i);
      });
    }
  };
  // A first round starts what the process keeps for itself: DuckDB's pools.
  round(0, kTasks);
  const std::size_t threads = threadCount();
  const std::size_t states = detail::liveStates();
  // A pool may still open one more database under load, up to a few more
  // threads; a task left behind by each store would be at least one a store.
  constexpr int kStores = 200;
  constexpr std::size_t kSlack = 16;
  static_assert(kStores > 2 * kSlack);
  round(kTasks, kStores);
  EXPECT_LT(threadCount(), threads + kSlack);
  EXPECT_EQ(detail::liveStates(), states);
}

TEST_F(StateTest, TwoStoresKeepTheirOwnSettings) {
  auto other = NewStore("other");
  ASSERT_TRUE(other);
  // This store folds small members from eight on (eight times its threshold),
  // adds a member's file at once and commits one table a pass; the other
  // never folds, sends the file's record with the commit and commits up to
  // three tables a pass.
  Set([](DeltaSettings& s) {
    s.FoldMembers = 1;
    s.FoldMemberAdd = false;
    s.CoalesceMax = 1;
  });
  state_->SetSeams({.FoldCheck = maybeAutoFold});
  auto otherState = StateOf(*other);
  DeltaSettings lazy;
  lazy.FoldMembers = 1000;
  lazy.CoalesceMax = 3;
  otherState->SetSettings(lazy);
  otherState->SetSeams({.FoldCheck = maybeAutoFold});

  std::mutex mu;
  std::vector<std::string> passes;  // the tables of this store's coalescer passes
  detail::setCoalescePassHook(*repo_, [&](const std::vector<std::string>& names) {
    std::lock_guard lk(mu);
    passes.insert(passes.end(), names.begin(), names.end());
  });
  {
    std::jthread mine([&] {
      for (int i = 0; i < 10; ++i) Put(*repo_, "mine", std::to_string(i));
    });
    std::jthread theirs([&] {
      for (int i = 0; i < 10; ++i) Put(*other, "theirs", std::to_string(i));
    });
  }
  // A fold task that counted the members before the last commits may have
  // passed them by; one more check after the last settles it.
  WaitFolds(*repo_, "mine");
  maybeAutoFold(*repo_, "mine", 10, 0);
  maybeAutoFold(*other, "theirs", 10, 0);
  WaitFolds(*repo_, "mine");
  WaitFolds(*other, "theirs");
  EXPECT_LT(Members(*repo_, "mine"), 10u);
  EXPECT_EQ(Members(*other, "theirs"), 10u);
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(passes, ::testing::Each(::testing::Eq("mine.collection")));
  }

  auto direct = writeDeltaMember(*repo_, "mine", {{.ID = "x", .Ts = 1, .Doc = "{}"}});
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_FALSE(direct->memberSub.has_value());
  auto carried = writeDeltaMember(*other, "theirs", {{.ID = "x", .Ts = 1, .Doc = "{}"}});
  ASSERT_TRUE(carried) << carried.error().Text();
  EXPECT_TRUE(carried->memberSub.has_value());
  detail::setCoalescePassHook(*repo_, nullptr);

  // Both coalescers held at once, each over four tables.
  const std::vector<std::string> tables{"a.table", "b.table", "c.table", "d.table"};
  std::vector<std::vector<std::string>> mine, theirs;
  {
    std::jthread a([&] { mine = Passes(*repo_, tables); });
    std::jthread b([&] { theirs = Passes(*other, tables); });
  }
  using ::testing::ElementsAre;
  EXPECT_THAT(mine, ElementsAre(ElementsAre("a.table"), ElementsAre("b.table"), ElementsAre("c.table"),
                                ElementsAre("d.table")));
  EXPECT_THAT(theirs, ElementsAre(ElementsAre("a.table", "b.table", "c.table"), ElementsAre("d.table")));
}

TEST_F(StateTest, AClosedStoreGivesAClosedStateThatStartsNoTask) {
  auto r = NewStore("closed");
  ASSERT_TRUE(r);
  Put(*r, "c", "a");
  Put(*r, "c", "b");
  ASSERT_TRUE(r->Close());
  const std::size_t threads = threadCount();
  const std::size_t states = detail::liveStates();
  auto st = StateOf(*r);
  EXPECT_TRUE(st->Closed());
  // A fold, a hot-cache fill and a commit on the closed store leave no task
  // behind (an open state's hot worker would idle for seconds, its
  // coalescer until the store goes).
  maybeAutoFold(*r, "c", 2, kForceManifestBytes);
  hotFill(*r, "c", {{"z", R"({"_id":"z"})"}}, "sig");
  EXPECT_FALSE(coalescedCommit(*r, Entry("c.table", {})));
  EXPECT_TRUE(StateOf(*r)->Closed());
  EXPECT_TRUE(WaitUntil([&] { return threadCount() <= threads; }, std::chrono::seconds(2)));
  EXPECT_EQ(detail::liveStates(), states);
}

TEST_F(StateTest, TheWriteClockIsTheLibrarys) {
  auto other = NewStore("other");
  ASSERT_TRUE(other);
  const std::int64_t far = takeWriteTime(*repo_, "c", 100000);
  // A reservation in one library leaves the other's clock where it was.
  EXPECT_EQ(lastWriteTime(*other, "c"), 0);
  EXPECT_LT(takeWriteTime(*other, "c"), far + 100000 - 1);
  EXPECT_EQ(takeWriteTime(*repo_, "c"), far + 100000);
}

}  // namespace
}  // namespace kestrune::lake
