/*
 * Checks the local append, the version vector and the reads by vector against a store. This node's
 * operations come from AppendOp, those of other nodes are made by Author and brought in with
 * IngestOps, and floors are written straight into vector_floor. Results are read back through
 * calls that build on one another: the vector gives the authors and their order, a page reads each
 * author's operations past the caller's number, and OpsSince is a page that refuses nothing.
 */
#include <chrono>

#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using testing::Author;
using testing::H;
using testing::Internals;
using testing::StoreTest;
using json = nlohmann::json;

class OpLogTest : public StoreTest {
 protected:
  // Three operations of x, then two of y.
  static std::vector<ops::Op> ThreeAndTwo(Author& x, Author& y) {
    std::vector<ops::Op> peer;
    for (int i = 0; i < 3; ++i)
      peer.push_back(x.Make(100 + i, "tag_add", {{"hash", H('x')}, {"tag", std::to_string(i)}}));
    for (int i = 0; i < 2; ++i)
      peer.push_back(y.Make(200 + i, "tag_add", {{"hash", H('y')}, {"tag", std::to_string(i)}}));
    return peer;
  }
  // Two operations of this node.
  void AppendTwo() {
    // ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test as well.
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", H('m')}, {"tag", std::to_string(i)}}));
  }
};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(OpLogTest, FirstAppendIsSequenceOneSignedStoredAndApplied) {
  // The keys are given out of order so that the stored body shows the sorting.
  auto op = repo_->AppendOp("tag_add", {{"tag", "<x&y>"}, {"hash", H('a')}});
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ(op->NodeID, repo_->Config().NodeID);
  EXPECT_EQ(op->Pubkey, repo_->Config().PublicKey);
  EXPECT_EQ(op->Seq, 1);
  EXPECT_EQ(op->Type, "tag_add");
  // Sorted keys, compact, with <, > and & escaped.
  EXPECT_EQ(op->Body, R"({"hash":")" + H('a') + R"(","tag":"\u003cx\u0026y\u003e"})");
  EXPECT_TRUE(ops::Valid(*op));

  auto back = repo_->OpsSince({});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], *op);
  EXPECT_EQ(*repo_->Vector(), (ops::VersionVector{{repo_->Config().NodeID, 1}}));
  EXPECT_EQ(repo_->OpsHigh(), 1);
  EXPECT_EQ(Value(*repo_, "SELECT tag FROM tags WHERE deleted = 0"), "<x&y>");
}

TEST_F(OpLogTest, TimesStrictlyIncreaseEvenWhenTheClockStepsBack) {
  auto a = repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "1"}});
  auto b = repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "2"}});
  ASSERT_TRUE(a && b);
  // Both appends may fall in the same millisecond; the second then takes the first one's time plus
  // one.
  EXPECT_GE(b->TS, a->TS + 1);
  EXPECT_EQ(b->Seq, 2);

  // A stored time an hour ahead, as after the clock was set back.
  const std::int64_t ahead = NowMs() + 3600000;
  ASSERT_TRUE(repo_->DB().Exec("UPDATE ops SET ts = ? WHERE seq = 2", ahead));
  auto c = repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "3"}});
  ASSERT_TRUE(c);
  // The clock reads less than the last stored time, so that time plus 1 ms is used.
  EXPECT_EQ(c->TS, ahead + 1);
  EXPECT_EQ(c->Seq, 3);
}

TEST_F(OpLogTest, AFailedApplyLeavesNothingOfTheOperation) {
  ASSERT_TRUE(repo_->AppendOp("file_add", {{"hash", H('a')}, {"name", "kept.txt"}}));
  ASSERT_TRUE(repo_->DB().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON tags BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The file_add comes before the refused tag_add, so a change has already been made when the
  // trigger fires and has to be undone together with the log row.
  auto op = repo_->AppendOp(
      "txn",
      {{"ops", json::array({
                   {{"type", "file_add"}, {"body", {{"hash", H('b')}, {"name", "gone.txt"}}}},
                   {{"type", "tag_add"}, {"body", {{"hash", H('b')}, {"tag", "t"}}}},
               })}});
  ASSERT_FALSE(op);
  EXPECT_NE(op.error().Text().find("refused"), std::string::npos) << op.error().Text();
  EXPECT_EQ(repo_->OpsHigh(), 1);
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM files"), "1");
  EXPECT_EQ(Search(*repo_, "gone"), std::vector<std::string>{});
  EXPECT_EQ(Search(*repo_, "kept"), std::vector<std::string>{H('a')});

  // The lock and the append lock were released: the next append goes through.
  ASSERT_TRUE(repo_->DB().Exec("DROP TRIGGER refuse"));
  auto next = repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "t"}});
  ASSERT_TRUE(next) << next.error().Text();
  // The failed append had taken 2 inside its transaction; the rollback frees it, so the sequence
  // has no gap.
  EXPECT_EQ(next->Seq, 2);
}

TEST_F(OpLogTest, AnUnreadablePrivateKeyFailsWithoutQuotingIt) {
  Internals::Config(*repo_).PrivateKey = "secret-not-hex";
  auto op = repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "t"}});
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Text(), "private key in config.json is not hexadecimal");
  EXPECT_EQ(repo_->OpsHigh(), 0);
}

TEST_F(OpLogTest, OpsSinceGroupsByNodeAndSequence) {
  Author x, y;
  std::vector<ops::Op> peer = ThreeAndTwo(x, y);
  // Arriving interleaved.
  std::vector<ops::Op> mixed{peer[3], peer[0], peer[4], peer[1], peer[2]};
  // Err tests true when the ingest succeeded. The mix still keeps each author's own sequence: y1,
  // x1, y2, x2, x3.
  ASSERT_TRUE(repo_->IngestOps(mixed).Err);
  ASSERT_NO_FATAL_FAILURE(AppendTwo());

  auto vec = repo_->Vector();
  ASSERT_TRUE(vec);
  EXPECT_EQ(*vec, (ops::VersionVector{{x.ID(), 3}, {y.ID(), 2}, {repo_->Config().NodeID, 2}}));

  auto none = repo_->OpsSince(*vec);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto all = repo_->OpsSince({});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 7u);
  for (std::size_t i = 1; i < all->size(); ++i) {
    const auto& a = (*all)[i - 1];
    const auto& b = (*all)[i];
    EXPECT_TRUE(a.NodeID < b.NodeID || (a.NodeID == b.NodeID && a.Seq + 1 == b.Seq)) << i;
  }

  // x is held up to 2, so only its 3 is new; this node's 5 lies above the 2 stored and gives
  // nothing; the unknown node is ignored; y is not named, so it counts from 0.
  auto some = repo_->OpsSince({{x.ID(), 2}, {repo_->Config().NodeID, 5}, {"unknown", 9}});
  ASSERT_TRUE(some);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& op : *some) got.emplace_back(op.NodeID, op.Seq);
  std::vector<std::pair<std::string, std::int64_t>> want{{x.ID(), 3}, {y.ID(), 1}, {y.ID(), 2}};
  // Which of x and y has the smaller ID is not assumed, so want is sorted into the order the
  // vector gives.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A page is the start of OpsSince up to the first operation refused, which
// ends the reading; the total counts every operation OpsSince would give.
TEST_F(OpLogTest, OpsSincePageReadsUpToTheFirstRefusalAndCountsTheRest) {
  Author x, y;
  std::vector<ops::Op> peer = ThreeAndTwo(x, y);
  ASSERT_TRUE(repo_->IngestOps(peer).Err);
  ASSERT_NO_FATAL_FAILURE(AppendTwo());
  const ops::VersionVector partial{{x.ID(), 2}, {repo_->Config().NodeID, 5}};

  // The empty vector asks for all 7 operations and partial for 3: the last of x and both of y. The
  // counts cover a refusal at the first operation, one at the last, and none at all.
  struct Case {
    ops::VersionVector theirs;
    std::size_t accepted;
  } cases[] = {
      {{}, 0}, {{}, 2}, {{}, 3}, {{}, 6}, {{}, 7}, {{}, 100}, {partial, 0}, {partial, 1}, {partial, 3},
  };
  for (const auto& c : cases) {
    auto all = repo_->OpsSince(c.theirs);
    ASSERT_TRUE(all);
    std::size_t asked = 0;
    // The refused operation is counted in asked as well: with 2 accepted of 7, the page holds 2,
    // asked is 3 and Total is 7. With 7 or more accepted nothing is refused and asked stays 7.
    auto page = repo_->OpsSincePage(c.theirs, [&](const ops::Op&) { return asked++ < c.accepted; });
    ASSERT_TRUE(page) << page.error().Text();
    const std::size_t want = std::min(c.accepted, all->size());
    EXPECT_EQ(page->Total, all->size()) << c.accepted;
    EXPECT_EQ(asked, std::min(c.accepted + 1, all->size())) << c.accepted;
    ASSERT_EQ(page->Ops.size(), want) << c.accepted;
    for (std::size_t i = 0; i < want; ++i) {
      EXPECT_EQ(ops::EncodeOp(page->Ops[i]), ops::EncodeOp((*all)[i])) << c.accepted << " " << i;
    }
  }
}

TEST_F(OpLogTest, VectorFloorRaisesTheVectorAndHidesWhatItCovers) {
  Author x, z;
  ASSERT_TRUE(repo_->DB().Exec("INSERT INTO vector_floor (node_id, seq) VALUES (?, 10), (?, 1)",
                               z.ID(), x.ID()));
  // The operation of x starts at 2 because its floor covers 1; the vector takes the larger of
  // floor and log.
  ASSERT_TRUE(
      repo_->IngestOps(std::vector{x.MakeSeq(2, 5, "tag_add", {{"hash", H('a')}, {"tag", "t"}})})
          .Err);

  auto vec = repo_->Vector();
  ASSERT_TRUE(vec);
  EXPECT_EQ(*vec, (ops::VersionVector{{x.ID(), 2}, {z.ID(), 10}}));
  auto since = repo_->OpsSince({{z.ID(), 4}});
  ASSERT_TRUE(since);
  // The floor of z, 10, is above the 4 asked from, but it has no stored operations behind it, so
  // only the one of x is given.
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ((*since)[0].NodeID, x.ID());
}

TEST_F(OpLogTest, VectorIsRecomputedOnceTheLogGrows) {
  auto empty = repo_->Vector();
  // This first call fills the cache for an empty log; the append raises OpsHigh, so the cached
  // vector no longer answers.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "t"}}));
  EXPECT_EQ(*repo_->Vector(), (ops::VersionVector{{repo_->Config().NodeID, 1}}));
  // The caller's copy is its own.
  auto v = *repo_->Vector();
  v["changed"] = 1;
  EXPECT_EQ(repo_->Vector()->size(), 1u);
}

// A store rebuilt from a snapshot under the same identity carries on after
// its floor, so its new operations are not taken for ones its peers hold.
TEST_F(OpLogTest, AppendContinuesAfterTheFloorOfItsOwnNode) {
  ASSERT_TRUE(repo_->DB().Exec("INSERT INTO vector_floor (node_id, seq) VALUES (?, 7)",
                               repo_->Config().NodeID));
  auto op = repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "t"}});
  ASSERT_TRUE(op);
  // No operation is stored yet, so heldHigh gives the larger of 0 and 7, and the append takes the
  // next number.
  EXPECT_EQ(op->Seq, 8);
}

}  // namespace
}  // namespace kestrune::repo
