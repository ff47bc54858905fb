/*
 * Exercises a store's list of roots and the sharing of roots between nodes, on real stores
 * supplied by the fixture. Two kinds of state are checked apart: the local store_roots table,
 * changed by adding, flagging and removing, and the shared_stores table, which follows published
 * operations. Where several nodes take part, one store publishes, Sync carries its operations
 * over, and Shared turns the receiver's view into text to compare. Times are overwritten by SQL
 * where order or exact JSON matters, so those results do not hang on the clock.
 */
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using testing::StoreTest;

class RootsTest : public StoreTest {
 protected:
  // A failed read is recorded and the test goes on with an empty list, so assert the size before
  // indexing the result with [].
  std::vector<StoreRoot> Roots() {
    auto r = repo_->Roots().StoreRoots();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<StoreRoot>{};
  }
  // The shared stores r knows of other than self's, as "root by name" texts.
  static std::vector<std::string> Shared(Repo& r, const std::string& self) {
    auto s = r.Roots().SharedStores(self);
    EXPECT_TRUE(s) << s.error().Text();
    std::vector<std::string> out;
    for (const auto& x : *s) out.push_back(x.Root + " " + x.ByName);
    return out;
  }
  // Carries every operation from one store to another.
  static void Sync(Repo& from, Repo& to) {
    // The empty vector asks for the whole history. A second Sync from the same store therefore
    // sends the earlier operations again, and the receiver has to accept them.
    auto ops = from.OpsSince({});
    ASSERT_TRUE(ops) << ops.error().Text();
    auto res = to.IngestOps(*ops);
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
  }
};

TEST_F(RootsTest, AddingTwiceKeepsTheFirstTimeAndFlag) {
  ASSERT_TRUE(repo_->Roots().AddStoreRoot("/data/lake"));
  ASSERT_TRUE(repo_->Roots().SetStoreShared("/data/lake", true));
  const StoreRoot first = Roots().at(0);
  EXPECT_GT(first.Added, 0);
  EXPECT_TRUE(first.Shared);
  // The clock would not give 5, so reading 5 back after the second add shows that the stored time
  // was kept.
  ASSERT_TRUE(repo_->DB().Exec("UPDATE store_roots SET added = 5"));
  ASSERT_TRUE(repo_->Roots().AddStoreRoot("/data/lake"));
  ASSERT_EQ(Roots().size(), 1u);
  EXPECT_EQ(Roots()[0].Added, 5);
  EXPECT_TRUE(Roots()[0].Shared);
  EXPECT_EQ(nlohmann::ordered_json(Roots()[0]).dump(),
            R"({"root":"/data/lake","added":5,"shared":true})");

  EXPECT_FALSE(repo_->Roots().AddStoreRoot(""));
}

TEST_F(RootsTest, RootsAreListedNewestFirstAndRemoved) {
  for (const char* root : {"s3://a", "s3://b", "/mnt/c"}) ASSERT_TRUE(repo_->Roots().AddStoreRoot(root));
  // Times 30, 10 and 20 give a, c, b as newest first. That is neither insertion order, its reverse
  // nor name order, so a wrong sort shows.
  ASSERT_TRUE(
      repo_->DB().Exec("UPDATE store_roots SET added = CASE root WHEN 's3://a' THEN 30 "
                      "WHEN 's3://b' THEN 10 ELSE 20 END"));
  std::vector<std::string> got;
  for (const auto& r : Roots()) got.push_back(r.Root);
  EXPECT_EQ(got, (std::vector<std::string>{"s3://a", "/mnt/c", "s3://b"}));

  ASSERT_TRUE(repo_->Roots().RemoveStoreRoot("/mnt/c"));
  ASSERT_TRUE(repo_->Roots().RemoveStoreRoot("/never/added"));
  // Flagging an unknown root succeeds but must not insert a row: three roots less one leaves two,
  // none of them shared.
  ASSERT_TRUE(repo_->Roots().SetStoreShared("/never/added", true));
  EXPECT_EQ(Roots().size(), 2u);
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM store_roots WHERE shared = 1"), "0");
}

TEST_F(RootsTest, PublishedRootsReachOtherNodesKeyedByPublisher) {
  auto a = NewStore("a");
  auto b = NewStore("b");
  ASSERT_TRUE(a && b);
  // Sharing a root that was never added here changes nothing locally, but
  // the publish still announces it.
  ASSERT_TRUE(a->Roots().SetStoreShared("s3://shared", true));
  EXPECT_TRUE(a->Roots().StoreRoots()->empty());
  ASSERT_TRUE(a->Roots().PublishStoreShare("s3://shared", "node-a", true));
  ASSERT_TRUE(b->Roots().PublishStoreShare("s3://shared", "node-b", true));
  ASSERT_TRUE(b->Roots().PublishStoreShare("/nfs/b", "node-b", true));
  Sync(*a, *repo_);
  Sync(*b, *repo_);
  // Both nodes offer the same root, so ts 1 and 2 fix which offer is later; node-b's is expected
  // first.
  ASSERT_TRUE(
      repo_->DB().Exec("UPDATE shared_stores SET ts = CASE by_name WHEN 'node-a' THEN 1 "
                      "ELSE 2 END WHERE root = 's3://shared'"));
  EXPECT_EQ(
      Shared(*repo_, repo_->Config().NodeID),
      (std::vector<std::string>{"/nfs/b node-b", "s3://shared node-b", "s3://shared node-a"}));

  // One publisher withdrawing leaves the other's offer standing.
  ASSERT_TRUE(b->Roots().PublishStoreShare("s3://shared", "node-b", false));
  Sync(*b, *repo_);
  EXPECT_EQ(Shared(*repo_, repo_->Config().NodeID),
            (std::vector<std::string>{"/nfs/b node-b", "s3://shared node-a"}));

  // A node's own roots are left out of what it lists for itself.
  EXPECT_EQ(Shared(*b, b->Config().NodeID), std::vector<std::string>{});
  // An empty self leaves nobody out, so b's remaining offer appears; its other one was withdrawn
  // above.
  EXPECT_EQ(Shared(*b, ""), (std::vector<std::string>{"/nfs/b node-b"}));

  auto s = repo_->Roots().SharedStores("");
  ASSERT_TRUE(s);
  const SharedStore& last = s->back();
  EXPECT_EQ(nlohmann::ordered_json(last).dump(),
            R"({"root":"s3://shared","byNode":")" + a->Config().NodeID +
                R"(","byName":"node-a","ts":1})");
}

TEST_F(RootsTest, RemovingASharedRootLocallyDoesNotWithdrawIt) {
  auto a = NewStore("a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Roots().AddStoreRoot("s3://x"));
  ASSERT_TRUE(a->Roots().SetStoreShared("s3://x", true));
  ASSERT_TRUE(a->Roots().PublishStoreShare("s3://x", "node-a", true));
  ASSERT_TRUE(a->Roots().RemoveStoreRoot("s3://x"));
  Sync(*a, *repo_);
  EXPECT_EQ(Shared(*repo_, repo_->Config().NodeID), (std::vector<std::string>{"s3://x node-a"}));
  // Withdrawing works although the root has already left a's own list.
  ASSERT_TRUE(a->Roots().PublishStoreShare("s3://x", "node-a", false));
  Sync(*a, *repo_);
  EXPECT_EQ(Shared(*repo_, repo_->Config().NodeID), std::vector<std::string>{});
}

TEST_F(RootsTest, OnlyPublishingIsAnOperation) {
  const std::int64_t before = repo_->OpsHigh();
  ASSERT_TRUE(repo_->Roots().AddStoreRoot("/r"));
  ASSERT_TRUE(repo_->Roots().SetStoreShared("/r", true));
  ASSERT_TRUE(repo_->Roots().RemoveStoreRoot("/r"));
  EXPECT_EQ(repo_->OpsHigh(), before);
  // Even withdrawing a root that was not published before records one operation.
  ASSERT_TRUE(repo_->Roots().PublishStoreShare("/r", "me", false));
  EXPECT_EQ(repo_->OpsHigh(), before + 1);
  auto ops = repo_->OpsSince({});
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->back().Type, "store-share");
  EXPECT_EQ(ops->back().Body, R"({"by":"me","deleted":true,"root":"/r"})");
  EXPECT_FALSE(repo_->Roots().PublishStoreShare("", "me", true));
}

}  // namespace
}  // namespace kestrune::repo
