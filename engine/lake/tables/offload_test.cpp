/*
 * Checks Offload on a repository with one table of three small members, one remembered peer and
 * one stranger. The tests record a holding, read back the time stored with it and set a manual
 * clock relative to that time, so the freshness limit is met to the millisecond without waiting.
 * One test evicts files, the other runs cases in which no file may go.
 */
#include "engine/lake/tables/offload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/manual_clock.h"
#include "engine/lake/tables/offload_internal.h"
#include "engine/lake/testing/sql_fixture.h"

namespace kestrune::lake {
namespace {

using std::chrono::milliseconds;

class OffloadTest : public testing::SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    // The offset i gives the members different rows (0 to 49, 1 to 50, 2 to 51), hence three
    // different blobs.
    for (int i = 0; i < 3; ++i) members_.push_back(Member(*repo_, fmt::format("SELECT range + {} AS k FROM range(50)", i)));
    Table(*repo_, "T.table", members_);
    ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = peer_.ID(), .Host = "127.0.0.1", .Port = 7001}));
  }
  // peer_ said it holds the hashes; when that was recorded.
  std::int64_t Holds(const repo::testing::Author& who, const std::vector<std::string>& hashes) {
    EXPECT_TRUE(repo_->Peers().StorePeerBlobs(who.ID(), hashes));
    // hashes must not be empty, and the time returned is that of the first holder listed, so a
    // case must not leave its holding behind for the next.
    return repo_->Catalog().BlobHolders(hashes.front()).front().Ts;
  }
  std::int64_t Size(const std::string& h) { return std::filesystem::file_size(*repo_->BlobPath(h)); }
  static std::shared_ptr<base::Clock> At(std::int64_t ms) {
    return std::make_shared<base::ManualClock>(base::Time(milliseconds(ms)));
  }

  repo::testing::Author peer_, stranger_;
  std::vector<std::string> members_;
};

TEST_F(OffloadTest, EvictsOlderMembersAKnownPeerHolds) {
  const std::int64_t ts = Holds(peer_, members_);
  // Sizes are taken first because the files are gone after Offload.
  const std::int64_t freed = Size(members_[0]) + Size(members_[1]);
  // Exactly kHolderFreshMs after the holding was recorded: the limit itself still vouches.
  const OffloadResult got = Offload(*repo_, "T", 1, At(ts + kHolderFreshMs));
  ASSERT_TRUE(got.Err) << got.Err.error().Text();
  EXPECT_EQ(got.Members, 3);
  EXPECT_EQ(got.Kept, 1);
  EXPECT_EQ(got.Evicted, 2);
  EXPECT_EQ(got.Unverified, 0);
  EXPECT_EQ(got.BytesFreed, freed);
  EXPECT_FALSE(repo_->HasBlobLocal(members_[0]) || repo_->HasBlobLocal(members_[1]));
  EXPECT_TRUE(repo_->HasBlobLocal(members_[2]));
  // What is gone is not counted again.
  const OffloadResult again = Offload(*repo_, "T.table", 0, At(ts));
  // keep 0 makes all three members candidates, but the two already deleted fail HasBlobLocal and
  // are skipped before a counter moves.
  EXPECT_EQ(again.Evicted, 1);
  EXPECT_EQ(again.Kept, 0);
}

TEST_F(OffloadTest, OnlyAFreshHoldingOfAKnownPeerVouches) {
  // None of the cases evicts, so the three blobs are still there for the next one.
  struct Case {
    const char* what;
    bool known;
    std::int64_t after;  // ms after the holding was recorded
    std::int64_t keep;
    std::int64_t evicted, unverified, kept;
  } cases[] = {
      {"6 h and 1 ms", true, kHolderFreshMs + 1, 0, 0, 3, 0},
      {"a node that is no known peer", false, 0, 0, 0, 3, 0},
      {"keep every member", true, 0, 3, 0, 0, 3},
      {"keep more than there are", true, 0, 7, 0, 0, 3},
      {"a negative keep", true, kHolderFreshMs + 1, -2, 0, 3, 0},
  };
  for (const Case& c : cases) {
    const std::int64_t ts = Holds(c.known ? peer_ : stranger_, members_);
    const OffloadResult got = Offload(*repo_, "T", c.keep, At(ts + c.after));
    ASSERT_TRUE(got.Err) << c.what;
    EXPECT_EQ(got.Evicted, c.evicted) << c.what;
    EXPECT_EQ(got.Unverified, c.unverified) << c.what;
    EXPECT_EQ(got.Kept, c.kept) << c.what;
    EXPECT_EQ(got.BytesFreed, 0) << c.what;
    // An empty list withdraws the holding. Otherwise the fresh one of peer_ from the first case
    // would vouch in the stranger's case.
    ASSERT_TRUE(repo_->Peers().StorePeerBlobs(c.known ? peer_.ID() : stranger_.ID(), std::vector<std::string>{}));
  }
  const OffloadResult none = Offload(*repo_, "U", 0);
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(none.Err.error().Text(), "no table named \"U\" here");
}

}  // namespace
}  // namespace kestrune::lake
