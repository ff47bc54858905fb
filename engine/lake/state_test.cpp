#include "engine/lake/state_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/lake/autofold_internal.h"
#include "engine/lake/coalesce_internal.h"
#include "engine/lake/collection_internal.h"
#include "engine/lake/delta.h"
#include "engine/lake/delta_internal.h"
#include "engine/lake/docput.h"
#include "engine/lake/hotasync.h"
#include "engine/lake/hotasync_internal.h"
#include "engine/lake/table_names.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (autoFoldRunning(r, coll) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(autoFoldRunning(r, coll));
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
    EXPECT_FALSE(autoFoldRunning(*r, "c"));
    EXPECT_FALSE(detail::hotHasWorker(*r));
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
  round(kTasks, 200);
  // A pool may still open one more database under load; a task left behind
  // by each store would be hundreds.
  EXPECT_LT(threadCount(), threads + 16);
  EXPECT_EQ(detail::liveStates(), states);
}

TEST_F(StateTest, TwoStoresKeepTheirOwnSettings) {
  auto other = NewStore("other");
  ASSERT_TRUE(other);
  // This store folds small members from eight on (eight times its threshold)
  // and adds a member's file at once; the other never folds and sends the
  // file's record with the commit.
  Set([](DeltaSettings& s) {
    s.FoldMembers = 1;
    s.FoldMemberAdd = false;
  });
  state_->SetSeams({.FoldCheck = maybeAutoFold});
  auto otherState = StateOf(*other);
  DeltaSettings lazy;
  lazy.FoldMembers = 1000;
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
