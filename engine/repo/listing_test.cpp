/*
 * Checks the bulk-built listing index against real stores: the number of statements a build costs,
 * agreement with the per-file reads, the contents of each lookup, and failure when a query cannot
 * run. Files, tags, meta and relations are written through AppendOp, while peer_blobs and
 * partial_pieces rows are inserted with plain SQL. Because an index does not follow later writes,
 * a test that changes the store has to build again before it looks.
 */
#include "engine/repo/listing.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using json = nlohmann::json;
using testing::H;
using testing::StoreTest;

class ListingTest : public StoreTest {
 protected:
  // A failed ASSERT returns from this helper only. The calling test carries on with the failure
  // recorded.
  void Append(const std::string& type, const json& body) {
    auto op = repo_->AppendOp(type, body);
    ASSERT_TRUE(op) << op.error().Text();
  }
  static json FileAdd(const std::string& hash, const std::string& name) {
    return {{"hash", hash},
            {"name", name},
            {"length", 10},
            {"piece_length", 16384},
            {"mime", "text/plain"}};
  }
  // ASSERT macros need a void function, so a failed build is recorded with EXPECT and an empty
  // index is returned, on which the caller's lookups still work.
  ListingIndex Build() {
    auto idx = repo_->Catalog().Listing();
    EXPECT_TRUE(idx) << idx.error().Text();
    return idx ? std::move(*idx) : ListingIndex{};
  }
};

// n files, each with two tags and a meta entry, every other one an older
// version of the next, and a holder for each: written as one txn.
void Library(Repo& r, int n) {
  json ops = json::array();
  auto elem = [&](const char* type, json body) {
    ops.push_back({{"type", type}, {"body", std::move(body)}});
  };
  for (int i = 0; i < n; ++i) {
    // The number is padded to 64 hex digits, so i = 10 becomes 63 zeros and an "a".
    const std::string h = fmt::format("{:064x}", i);
    elem("file_add", {{"hash", h},
                      {"name", fmt::format("f{}.txt", i / 2)},
                      {"length", 1},
                      {"piece_length", 16384},
                      {"mime", "text/plain"}});
    // "b" is added before "a", so insertion order cannot pass for sorted order.
    elem("tag_add", {{"hash", h}, {"tag", "b"}});
    elem("tag_add", {{"hash", h}, {"tag", "a"}});
    elem("meta_set", {{"hash", h}, {"key", "n"}, {"value", std::to_string(i)}});
    // Each odd file supersedes the even one before it: 1 points to 0, 3 to 2. Both share a name,
    // since i / 2 gives f0.txt for 0 and 1.
    if (i % 2 == 1) {
      elem("rel_add",
           {{"from", h}, {"to", fmt::format("{:064x}", i - 1)}, {"rel", "prev-version"}});
    }
  }
  auto op = r.AppendOp("txn", {{"ops", ops}});
  ASSERT_TRUE(op) << op.error().Text();
  auto tx = r.DB().Begin();
  ASSERT_TRUE(tx);
  // The holder must be some node other than the store's own, or Listing would filter its rows out.
  // Using i as the timestamp lets the test tell which file a holder row belongs to.
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(tx->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)",
                         std::string(64, 'e'), fmt::format("{:064x}", i), i));
  }
  ASSERT_TRUE(tx->Commit());
}

TEST_F(ListingTest, AListingReadsTheCatalogueInFiveStatementsWhateverItsSize) {
  // The odd size leaves its last file without a newer version, while the even sizes pair every
  // file.
  for (int n : {3, 40, 600}) {
    auto r = NewStore("lib" + std::to_string(n));
    ASSERT_TRUE(r);
    Library(*r, n);
    // The counter is read after Library has written and compared before the per-file reads below,
    // as both run statements of their own.
    const std::int64_t before = r->DB().Statements();
    auto idx = r->Catalog().Listing();
    ASSERT_TRUE(idx) << idx.error().Text();
    EXPECT_EQ(r->DB().Statements() - before, 5) << n << " files";

    // Every lookup agrees with the per-file reads it replaces.
    for (int i = 0; i < n; ++i) {
      const std::string h = fmt::format("{:064x}", i);
      EXPECT_EQ(idx->Tags(h), r->Catalog().GetTags(h));
      EXPECT_EQ(idx->Meta(h), r->Catalog().GetMeta(h).value());
      EXPECT_EQ(idx->IsHead(h), r->Catalog().IsHead(h));
      // With n = 3, file 0 is superseded by 1, file 1 is a head because it is odd, and file 2 is a
      // head because nothing follows it.
      EXPECT_EQ(idx->IsHead(h), i % 2 == 1 || i == n - 1);
      ASSERT_EQ(idx->Holders(h).size(), 1u);
      EXPECT_EQ(idx->Holders(h)[0].Ts, i);
    }
  }
}

TEST_F(ListingTest, IndexContents) {
  const std::string self = repo_->Config().NodeID;
  // Only the first of these is passed to RememberPeer. The second appears in peer_blobs alone, so
  // the join finds no peer for it.
  const std::string known(64, '1'), unknown(64, '2');
  const std::string A = H('a'), B = H('b'), C = H('c'), D = H('d');
  Append("file_add", FileAdd(A, "plain.txt"));
  Append("file_add", FileAdd(B, "v1.txt"));
  Append("file_add", FileAdd(C, "v2.txt"));
  Append("rel_add", {{"from", C}, {"to", B}, {"rel", "prev-version"}});
  Append("file_add", FileAdd(D, "tagged.txt"));
  Append("tag_add", {{"hash", D}, {"tag", "z"}});
  Append("tag_add", {{"hash", D}, {"tag", "m"}});
  Append("tag_add", {{"hash", D}, {"tag", "gone"}});
  Append("tag_rm", {{"hash", D}, {"tag", "gone"}});
  Append("meta_set", {{"hash", D}, {"key", "k"}, {"value", "v"}});
  Append("meta_set", {{"hash", D}, {"key", "nothing"}, {"value", nullptr}});
  Append("meta_set", {{"hash", D}, {"key", "was"}, {"value", "x"}});
  Append("meta_del", {{"hash", D}, {"key", "was"}});
  ASSERT_TRUE(
      repo_->Peers().RememberPeer({.NodeID = known, .Host = "10.0.0.7", .Port = 7400, .Name = "kay"}));
  // C's rows go in oldest first, the reverse of the order expected back. This node's row has the
  // newest timestamp, 300, and would come first if it were not excluded. A is held by this node
  // only.
  for (auto [node, hash, ts] : std::vector<std::tuple<std::string, std::string, int>>{
           {known, C, 100}, {unknown, C, 200}, {self, C, 300}, {self, A, 50}}) {
    ASSERT_TRUE(repo_->DB().Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)",
                                 node, hash, ts));
  }
  // The piece numbers have a gap, so the expected 3 can only be a count of rows, not the highest
  // number plus one, which would be 6.
  for (int i : {0, 1, 5}) {
    ASSERT_TRUE(repo_->DB().Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, ?)", A, i));
  }

  ListingIndex idx = Build();
  // A file without tags or meta.
  EXPECT_TRUE(idx.Tags(A).empty());
  EXPECT_TRUE(idx.Meta(A).empty());
  // Live tags in order; a NULL meta value is left out, though the entry is live.
  EXPECT_EQ(idx.Tags(D), (std::vector<std::string>{"m", "z"}));
  EXPECT_EQ(idx.Meta(D), (std::map<std::string, std::string>{{"k", "v"}}));
  // GetMeta keeps the NULL entry, so here the two reads differ. They agree in the test above
  // because Library writes no NULL values.
  EXPECT_EQ(repo_->Catalog().GetMeta(D).value().count("nothing"), 1u);
  // A blob only this node holds has no holders; another node's holding is
  // listed whether or not that node is a known peer, newest first.
  EXPECT_TRUE(idx.Holders(A).empty());
  const auto& holders = idx.Holders(C);
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].NodeID, unknown);
  EXPECT_EQ(holders[0].Name, "");
  EXPECT_EQ(holders[0].Host, "");
  EXPECT_EQ(holders[0].Port, 0);
  EXPECT_EQ(holders[0].Ts, 200);
  EXPECT_EQ(holders[0].LastSeen, 0);
  EXPECT_EQ(holders[1].NodeID, known);
  EXPECT_EQ(holders[1].Name, "kay");
  EXPECT_EQ(holders[1].Host, "10.0.0.7");
  EXPECT_EQ(holders[1].Port, 7400);
  EXPECT_GT(holders[1].LastSeen, 0);
  // The newer version is a head, the older not.
  EXPECT_TRUE(idx.IsHead(C));
  EXPECT_FALSE(idx.IsHead(B));
  EXPECT_TRUE(idx.IsHead(A));
  EXPECT_EQ(idx.PartialPieces(A), 3);
  EXPECT_EQ(idx.PartialPieces(B), 0);

  // Removing the relation makes B a head again, and C stays one because nothing ever pointed to
  // it.
  Append("rel_rm", {{"from", C}, {"to", B}, {"rel", "prev-version"}});
  // This assignment replaces the maps that the reference holders points into, so holders must not
  // be used after it.
  idx = Build();
  EXPECT_TRUE(idx.IsHead(B));
  EXPECT_TRUE(idx.IsHead(C));
}

TEST(ListingIndex, AnEmptyIndexAnswersAsNoIndex) {
  // IsHead is the one lookup here that answers true when nothing is stored, because it tests for
  // absence from the superseded set.
  const ListingIndex none;
  EXPECT_TRUE(none.Tags(H('a')).empty());
  EXPECT_TRUE(none.Meta(H('a')).empty());
  EXPECT_TRUE(none.Holders(H('a')).empty());
  EXPECT_TRUE(none.IsHead(H('a')));
  EXPECT_EQ(none.PartialPieces(H('a')), 0);
}

TEST_F(ListingTest, AQueryThatCannotRunFailsTheBuild) {
  // The dropped table is the one read by the last statement of Listing. The four reads before it
  // succeed, yet the caller gets the error and no half-filled index.
  ASSERT_TRUE(repo_->DB().Exec("DROP TABLE partial_pieces"));
  auto idx = repo_->Catalog().Listing();
  ASSERT_FALSE(idx);
  EXPECT_NE(idx.error().Text().find("partial_pieces"), std::string::npos) << idx.error().Text();
}

}  // namespace
}  // namespace kestrune::repo
