/*
 * Checks the automatic fold at three levels: the decision alone, the setting read from the
 * environment, and whole tasks over a real store. AutoFoldTest lowers the threshold to 4 so that a
 * few single-document puts reach it. Its tests start tasks through maybeAutoFold, directly or as
 * the store's fold check, and wait for autoFoldRunning to turn false before they count members.
 * Reading the forced mark clears it, so a case reads it once, after its task.
 */
#include "engine/lake/write/autofold_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/write/compact.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/repo/repo.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kMiB = 1 << 20;

// The threshold is 64 throughout, so the count trigger lies at 8 * 64 = 512 and the size trigger
// at 24 MiB; the first case holds only 6.25 MiB and is left to the mark.
TEST(AutoFoldDecision, Triggers) {
  struct Case {
    const char* name;
    FoldCounts counts;
    bool forcedMark;
    FoldKind want;
    bool asksForced;
  } cases[] = {
      {"64 small members, no trigger", {64, 64 * 100 * 1024, 0}, false, FoldKind::kNone, true},
      {"the same, forced by a large manifest", {64, 64 * 100 * 1024, 0}, true, FoldKind::kYoung, true},
      {"512 young members whatever their size", {512, 512, 0}, false, FoldKind::kYoung, false},
      {"64 young members of 30 MiB in all", {64, 30 * kMiB, 0}, false, FoldKind::kYoung, false},
      {"30 young below the threshold, 40 segments", {30, kMiB, 40}, true, FoldKind::kSegments, false},
      {"50 young below the threshold, 20 segments", {50, kMiB, 20}, true, FoldKind::kNone, false},
      {"63 young members forced", {63, kMiB, 0}, true, FoldKind::kNone, false},
  };
  for (const Case& c : cases) {
    // Records whether the mark was consulted: in a real store that clears it, so a needless
    // question would lose a forced fold.
    bool asked = false;
    const FoldKind got = decideFold(c.counts, 64, [&] {
      asked = true;
      return c.forcedMark;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(asked, c.asksForced) << c.name;
  }
}

TEST(AutoFoldSetting, OnlyAWholeNumberAboveZeroCounts) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{"4", 4}, {"0", 64}, {"-3", 64}, {"many", 64}, {"", 64}};
  for (const Case& c : cases) {
    zelt::testkit::ScopedEnv env("LIRSO_COLL_FOLD_MEMBERS", c.value);
    EXPECT_EQ(deltaSettingsFromEnv().FoldMembers, c.want) << c.value;
  }
  // Runs after the scoped values are gone, and so expects the variable to be unset in the test's
  // own environment.
  EXPECT_EQ(deltaSettingsFromEnv().FoldMembers, 64);
}

class AutoFoldTest : public testing::DeltaTest {
 protected:
  void SetUp() override {
    testing::DeltaTest::SetUp();
    // With 4, a young fold needs four members and either 24 MiB, 8 * 4 = 32 members or the mark.
    Set([](DeltaSettings& s) { s.FoldMembers = 4; });
  }
  void TearDown() override {
    WaitIdle("f");
    testing::DeltaTest::TearDown();
  }

  void Put(const std::string& coll, const std::string& id) {
    auto put = DocPut(*repo_, coll, json::array({{{"_id", id}, {"v", id}}}));
    ASSERT_TRUE(put) << put.error().Text();
  }
  // An unknown collection and a failed listing both count as 0.
  std::size_t MemberCount(const std::string& coll) {
    auto cm = collectionMembers(*repo_, CollectionName(coll), false, true);
    return cm && *cm ? (*cm)->Members.size() : 0;
  }
  std::size_t DocCount(const std::string& coll) {
    auto found = DocFind(*repo_, coll, json::object(), 0);
    EXPECT_TRUE(found) << found.error().Text();
    return found ? found->size() : 0;
  }
  void WaitIdle(const std::string& coll) {
    // The deadline turns a task that never ends into a failed expectation instead of a hanging
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (autoFoldRunning(*repo_, coll) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(autoFoldRunning(*repo_, coll));
  }
};

// The task itself over a real store of four single-document members.
TEST_F(AutoFoldTest, ATaskFoldsOnlyWhenATriggerHolds) {
  struct Case {
    const char* name;
    std::size_t members;
    std::int64_t manifestBytes;
    bool dropBlob;
    bool folds;
  } cases[] = {
      {"below the threshold with a small manifest", 3, 10 * 1024, false, false},
      {"at the threshold, no trigger", 4, 10 * 1024, false, false},
      {"a large manifest forces the fold", 4, 300 * 1024, false, true},
      {"a partial holder never folds", 4, 300 * 1024, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A collection of its own for each case keeps members and marks from leaking into the next.
    const std::string coll = "f" + std::to_string(++n);
    for (int i = 0; i < 4; ++i) Put(coll, std::to_string(i));
    if (c.dropBlob) {
      auto cm = collectionMembers(*repo_, CollectionName(coll), false, true);
      std::filesystem::remove(*repo_->BlobPath((*cm)->Members[1]));
    }
    // The member count and manifest size are the case's claims, not measurements: the first case
    // says 3 though four members are stored, so no task starts.
    maybeAutoFold(*repo_, coll, c.members, c.manifestBytes);
    WaitIdle(coll);
    // A forced fold finds all four members in the young tier and none to keep, so it becomes a
    // full fold that leaves one.
    EXPECT_EQ(MemberCount(coll), c.folds ? 1u : 4u) << c.name;
    // The mark waits for a task that gets as far as reading it.
    EXPECT_EQ(forced(*repo_, CollectionName(coll)), c.dropBlob) << c.name;
    // With a member's blob deleted, the documents can no longer all be read.
    if (!c.dropBlob) {
      EXPECT_EQ(DocCount(coll), 4u) << c.name;
    }
  }
}

TEST_F(AutoFoldTest, SinglePutsFoldAfterTheirCommits) {
  state_->SetSeams({.FoldCheck = maybeAutoFold});
  std::vector<json> want;
  for (int i = 0; i < 40; ++i) {
    Put("f", std::to_string(i));
    want.push_back({{"_id", std::to_string(i)}, {"v", std::to_string(i)}});
  }
  WaitIdle("f");
  // The 32-member trigger is reached during the puts. How far the folds get depends on timing, so
  // only a drop below 40 is certain.
  EXPECT_LT(MemberCount("f"), 40u);
  auto found = DocFind(*repo_, "f", json::object(), 0);
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<json> got;
  for (const std::string& d : *found) got.push_back(json::parse(d));
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
}

TEST_F(AutoFoldTest, ClosingTheStoreWaitsForTheTask) {
  for (int i = 0; i < 4; ++i) Put("f", std::to_string(i));
  std::atomic<bool> inFold{false};
  // The hook fires after the fold's COPY and before its commit, so the close below meets a task in
  // the middle of a pass.
  setFoldHook(*repo_, [&] { inFold = true; });
  maybeAutoFold(*repo_, "f", 4, 300 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!inFold && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(inFold);
  ASSERT_TRUE(repo_->Close());
  EXPECT_FALSE(autoFoldRunning(*repo_, "f"));
}

}  // namespace
}  // namespace kestrune::lake
