#include <fmt/format.h>

#include "base/file.h"
#include "engine/repo/replica.h"
#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using testing::H;
using testing::StoreTest;
using List = std::vector<std::string>;

class InventoryTest : public StoreTest {
 protected:
  // The node's rows as "hash|ts", by hash.
  std::vector<std::string> RowsOf(const std::string& node) {
    std::vector<std::string> out;
    auto rows =
        repo_->DB().Query("SELECT hash, ts FROM peer_blobs WHERE node_id = ? ORDER BY hash", node);
    EXPECT_TRUE(rows);
    while (rows->Next()) out.push_back(rows->Current().Text(0) + "|" + rows->Current().Text(1));
    return out;
  }
  void Reopen() {
    repo_.reset();
    auto r = Open(tmp_ + "/lib");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
  }
  const std::string node_ = H('9');
};

TEST_F(InventoryTest, AnUnchangedReportCostsNoCatalogueWork) {
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('a'), H('b')}));
  EXPECT_EQ(repo_->Peers().PeerBlobDigest(node_), BlobDigest(List{H('a'), H('b')}));
  EXPECT_EQ(Peer(*repo_).PeerBlobDigest(node_), BlobDigest(List{H('a'), H('b')}));
  EXPECT_EQ(RowsOf(node_).size(), 2u);

  const std::int64_t before = repo_->DB().Statements();
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('a'), H('b')}));
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('b'), H('a')}));
  EXPECT_EQ(repo_->DB().Statements(), before);

  // No node, nothing stored.
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs("", List{H('c')}));
  EXPECT_EQ(repo_->DB().Statements(), before);
  EXPECT_EQ(repo_->Peers().PeerBlobDigest(""), "");
}

// A changed report writes only the difference: kept hashes keep the time of
// their first report, a hash that comes back is new again.
TEST_F(InventoryTest, AChangedReportWritesOnlyTheDifference) {
  const std::string other = H('8');
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(other, List{H('a')}));
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('a'), H('b'), H('c')}));
  ASSERT_TRUE(repo_->DB().Exec("UPDATE peer_blobs SET ts = 1"));

  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('a'), H('c'), H('d'), H('d')}));
  auto rows = RowsOf(node_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], H('a') + "|1");
  EXPECT_EQ(rows[1], H('c') + "|1");
  EXPECT_TRUE(rows[2].starts_with(H('d') + "|")) << rows[2];
  EXPECT_NE(rows[2], H('d') + "|1");

  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('a'), H('b'), H('c'), H('d')}));
  rows = RowsOf(node_);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows[1], H('b') + "|1");

  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{}));
  EXPECT_TRUE(RowsOf(node_).empty());
  EXPECT_EQ(RowsOf(other), List{H('a') + "|1"});
}

// The digests live in memory: after a reopen the first report is compared
// with the rows, so only the difference is written.
TEST_F(InventoryTest, AfterReopenTheFirstReportIsComparedWithTheRows) {
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('a'), H('b')}));
  ASSERT_TRUE(repo_->DB().Exec("UPDATE peer_blobs SET ts = 1"));
  Reopen();
  EXPECT_EQ(repo_->Peers().PeerBlobDigest(node_), "");
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('a'), H('b'), H('c')}));
  auto rows = RowsOf(node_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], H('a') + "|1");
  EXPECT_EQ(rows[1], H('b') + "|1");
  EXPECT_EQ(repo_->Peers().PeerBlobDigest(node_), BlobDigest(List{H('a'), H('b'), H('c')}));
}

// A failed write leaves the rows and the digest as they were, so the same
// report is taken in full next time.
TEST_F(InventoryTest, AFailedWriteIsTriedAgainByTheSameReport) {
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('a')}));
  const std::string kept = repo_->Peers().PeerBlobDigest(node_);
  ASSERT_TRUE(repo_->DB().Exec("CREATE TRIGGER boom BEFORE INSERT ON peer_blobs WHEN NEW.hash = '" +
                               H('c') + "' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  auto res = repo_->Peers().StorePeerBlobs(node_, List{H('b'), H('c')});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("boom"), std::string::npos) << res.error().Text();
  EXPECT_EQ(RowsOf(node_).size(), 1u);
  EXPECT_TRUE(RowsOf(node_)[0].starts_with(H('a')));
  EXPECT_EQ(repo_->Peers().PeerBlobDigest(node_), kept);

  ASSERT_TRUE(repo_->DB().Exec("DROP TRIGGER boom"));
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, List{H('b'), H('c')}));
  ASSERT_EQ(RowsOf(node_).size(), 2u);
  EXPECT_EQ(repo_->Peers().PeerBlobDigest(node_), BlobDigest(List{H('b'), H('c')}));
}

// A report longer than one statement's worth is stored and taken back whole.
TEST_F(InventoryTest, ALongReportIsStoredAndRemovedWhole) {
  List many;
  for (int i = 0; i < 300; ++i) many.push_back(fmt::format("{:064x}", i));
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, many));
  EXPECT_EQ(RowsOf(node_).size(), 300u);
  const List few(many.begin() + 250, many.end());
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, few));
  auto rows = RowsOf(node_);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_TRUE(rows.front().starts_with(many[250] + "|")) << rows.front();
  EXPECT_TRUE(rows.back().starts_with(many[299] + "|")) << rows.back();
}

// Whatever else a peer sends is not taken for a blob; the digest is still
// that of the report, so an unchanged report is skipped as before.
TEST_F(InventoryTest, OnlyWellFormedHashesBecomeRows) {
  const List report = {H('a'),
                       "",
                       H('b').substr(1),
                       H('b') + "b",
                       H('A'),
                       std::string(63, 'c') + "g",
                       "' OR 1=1 --",
                       H('c')};
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(node_, report));
  auto rows = RowsOf(node_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with(H('a') + "|")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with(H('c') + "|")) << rows[1];
  EXPECT_EQ(repo_->Peers().PeerBlobDigest(node_), BlobDigest(report));
}

}  // namespace
}  // namespace kestrune::repo
