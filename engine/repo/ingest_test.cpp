#include <functional>

#include "base/file.h"
#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using testing::Author;
using testing::H;
using testing::StoreTest;
using json = nlohmann::json;

class IngestTest : public StoreTest {
 protected:
  std::string FileHash(int i) {
    return util::ToHex(std::string(28, 'f') + std::to_string(1000 + i));
  }
  ops::Op AddDoc(Author& a, int i) {
    return a.Make(1000 + i, "file_add",
                  {{"hash", FileHash(i)}, {"name", "doc" + std::to_string(i) + ".txt"}});
  }
};

// Batches of 256 valid operations, each its own transaction with its own
// full-text rows when the transaction's budget is spent after one: a failure
// in the second keeps the first and nothing of the second, and the operation
// with a bad signature counts toward no batch.
TEST_F(IngestTest, BatchesOf256CommitOneByOne) {
  testing::Internals::SetIngestWork(*repo_, std::chrono::nanoseconds::zero());
  Author x;
  std::vector<ops::Op> list;
  for (int i = 1; i <= 600; ++i) list.push_back(AddDoc(x, i));
  ops::Op forged = list[20];
  forged.Body = R"({"hash":"x","name":"forged"})";
  list.insert(list.begin() + 10, forged);

  ASSERT_TRUE(
      repo_->DB().Exec("CREATE TRIGGER boom BEFORE INSERT ON ops WHEN NEW.seq = 300 BEGIN SELECT "
                       "RAISE(ABORT, 'boom'); END"));
  auto res = repo_->IngestOps(list);
  ASSERT_FALSE(res.Err);
  EXPECT_NE(res.Err.error().Text().find("boom"), std::string::npos) << res.Err.error().Text();
  EXPECT_EQ(res.Applied, 256);
  EXPECT_EQ(res.Rejected, 1);
  EXPECT_EQ(*repo_->Vector(), (ops::VersionVector{{x.ID(), 256}}));
  EXPECT_EQ(Search(*repo_, "doc256"), std::vector<std::string>{FileHash(256)});
  EXPECT_TRUE(Search(*repo_, "doc257").empty());
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM files"), "256");
  EXPECT_TRUE(Search(*repo_, "forged").empty());

  ASSERT_TRUE(repo_->DB().Exec("DROP TRIGGER boom"));
  res = repo_->IngestOps(list);
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Applied, 344);
  EXPECT_EQ(res.Rejected, 1);
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts"), "600");

  res = repo_->IngestOps(list);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Applied, 0);
  EXPECT_EQ(res.Rejected, 1);
  EXPECT_EQ(repo_->OpsHigh(), 600);
}

// While no local writer waits and the budget lasts, batches share one
// transaction: a failure in the third takes the first two with it, and the
// next ingest brings them all.
TEST_F(IngestTest, BatchesShareATransactionWhileTheBudgetLasts) {
  testing::Internals::SetIngestWork(*repo_, std::chrono::hours(1));
  Author x;
  std::vector<ops::Op> list;
  for (int i = 1; i <= 700; ++i) list.push_back(AddDoc(x, i));
  ASSERT_TRUE(
      repo_->DB().Exec("CREATE TRIGGER boom BEFORE INSERT ON ops WHEN NEW.seq = 600 BEGIN SELECT "
                       "RAISE(ABORT, 'boom'); END"));
  auto res = repo_->IngestOps(list);
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(res.Applied, 0);
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM ops"), "0");
  EXPECT_TRUE(Search(*repo_, "doc1").empty());

  ASSERT_TRUE(repo_->DB().Exec("DROP TRIGGER boom"));
  res = repo_->IngestOps(list);
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Applied, 700);
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts"), "700");
  EXPECT_EQ(Search(*repo_, "doc700"), std::vector<std::string>{FileHash(700)});
}

// An operation that does not follow what is held of its author waits to be
// offered again, so the vector never claims operations this node lacks.
TEST_F(IngestTest, AnAuthorsOperationIsTakenOnlyAfterTheOnesBeforeIt) {
  Author x, y;
  const auto x1 = x.Make(1, "tag_add", {{"hash", H('a')}, {"tag", "1"}});
  const auto x2 = x.Make(2, "tag_add", {{"hash", H('a')}, {"tag", "2"}});
  const auto x3 = x.Make(3, "tag_add", {{"hash", H('a')}, {"tag", "3"}});
  auto res = repo_->IngestOps(std::vector{x1, x3});
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Applied, 1);
  EXPECT_EQ(res.Rejected, 0);
  EXPECT_EQ(*repo_->Vector(), (ops::VersionVector{{x.ID(), 1}}));
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM ops WHERE seq = 3"), "0");
  auto since = repo_->OpsSince({});
  ASSERT_TRUE(since);
  EXPECT_EQ(since->size(), 1u);

  res = repo_->IngestOps(std::vector{x3, x2});
  EXPECT_EQ(res.Applied, 1);
  res = repo_->IngestOps(std::vector{x3});
  EXPECT_EQ(res.Applied, 1);
  EXPECT_EQ(*repo_->Vector(), (ops::VersionVector{{x.ID(), 3}}));
  EXPECT_EQ(Value(*repo_, "SELECT group_concat(tag) FROM (SELECT tag FROM tags ORDER BY tag)"),
            "1,2,3");

  // The floor counts as held: below it nothing is taken, and after it only the next.
  ASSERT_TRUE(repo_->DB().Exec("INSERT INTO vector_floor (node_id, seq) VALUES (?, 10)", y.ID()));
  res = repo_->IngestOps(
      std::vector{y.MakeSeq(5, 5, "tag_add", {{"hash", H('b')}, {"tag", "5"}}),
                  y.MakeSeq(12, 12, "tag_add", {{"hash", H('b')}, {"tag", "12"}}),
                  y.MakeSeq(11, 11, "tag_add", {{"hash", H('b')}, {"tag", "11"}})});
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Applied, 1);
  EXPECT_EQ(Value(*repo_, "SELECT group_concat(tag) FROM tags WHERE hash = '" + H('b') + "'"),
            "11");
  EXPECT_EQ(repo_->Vector()->at(y.ID()), 11);
}

// The signatures are checked on several threads: a bad one deep in a long
// list, past the first batch, is rejected alone. Its author's later
// operations wait for it; everyone else's go in.
TEST_F(IngestTest, ABadSignatureDeepInAListRejectsThatOperationAlone) {
  Author x, y;
  std::vector<ops::Op> list;
  for (int i = 1; i <= 700; ++i) list.push_back(AddDoc(i % 2 == 1 ? x : y, i));
  const ops::Op genuine = list[401];  // y's 201st
  ASSERT_EQ(genuine.NodeID, y.ID());
  ASSERT_EQ(genuine.Seq, 201);
  list[401].Sig[0] = list[401].Sig[0] == 'a' ? 'b' : 'a';

  auto res = repo_->IngestOps(list);
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Rejected, 1);
  EXPECT_EQ(res.Applied, 550);
  EXPECT_EQ(*repo_->Vector(), (ops::VersionVector{{x.ID(), 350}, {y.ID(), 200}}));
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts"), "550");
  EXPECT_EQ(Search(*repo_, "doc401"), std::vector<std::string>{FileHash(401)});
  EXPECT_TRUE(Search(*repo_, "doc402").empty());

  list[401] = genuine;
  res = repo_->IngestOps(list);
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Rejected, 0);
  EXPECT_EQ(res.Applied, 150);
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM files"), "700");
}

// Plain operations of one batch are written together, table by table; a
// list ingested at once must leave what the same operations leave ingested
// one at a time. The cases hang on order: ties of time and author, where the
// first write stands, on both sides of operations that are not written
// together (a txn, a store-share, an unknown type, a body that is no object).
TEST_F(IngestTest, ABatchLeavesWhatItsOperationsLeaveOneByOne) {
  auto [lo, hi] = testing::OrderedAuthors();
  const json txn_tag_rm = {
      {"ops", json::array({{{"type", "tag_rm"}, {"body", {{"hash", H('b')}, {"tag", "t"}}}}})}};
  const std::vector<ops::Op> list{
      lo.Make(10, "file_rm", {{"hash", H('a')}}),
      lo.Make(10, "file_add", {{"hash", H('a')}, {"name", "a.txt"}}),
      lo.Make(10, "file_add", {{"hash", H('a')}, {"name", "renamed.txt"}}),
      lo.Make(20, "tag_add", {{"hash", H('b')}, {"tag", "t"}}),
      lo.Make(20, "txn", txn_tag_rm),
      lo.Make(20, "tag_rm", {{"hash", H('b')}, {"tag", "u"}}),
      hi.Make(20, "store-share", {{"root", "/srv"}, {"by", "hi"}}),
      lo.Make(20, "tag_add", {{"hash", H('b')}, {"tag", "u"}}),
      lo.Make(20, "meta_set", {{"hash", H('b')}, {"key", "k"}, {"value", 1}}),
      hi.Make(20, "meta_set", {{"hash", H('b')}, {"key", "k"}, {"value", 2}}),
      lo.Make(20, "meta_set", {{"hash", H('b')}, {"key", "k"}, {"value", 3}}),
      hi.Make(30, "file_rm", {{"hash", H('c')}}),
      lo.Make(25, "file_add", {{"hash", H('c')}, {"name", "c.txt"}, {"length", 7}}),
      lo.Make(40, "file_add", {{"hash", H('d')}, {"name", "d.txt"}}),
      lo.Make(41, "something_new", {{"hash", H('d')}}),
      lo.Make(41, "file_add", {{"hash", H('d')}, {"name", "d2.txt"}}),
      hi.Make(50, "tag_add", json::array({1})),
      hi.Make(50, "rel_add", {{"from", H('a')}, {"to", H('d')}, {"rel", "prev-version"}}),
      lo.Make(50, "rel_rm", {{"from", H('a')}, {"to", H('d')}, {"rel", "prev-version"}}),
  };
  auto at_once = NewStore("at_once");
  ASSERT_TRUE(at_once);
  auto res = at_once->IngestOps(list);
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Applied, static_cast<std::int64_t>(list.size()));
  for (const ops::Op& op : list) {
    res = repo_->IngestOps(std::vector{op});
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    EXPECT_EQ(res.Applied, 1) << op.Type << " " << op.Body;
  }
  EXPECT_EQ(Dump(*at_once), Dump(*repo_));

  const struct {
    std::string sql, want;
  } wants[] = {
      {"SELECT deleted || name FROM files WHERE hash = '" + H('a') + "'", "1a.txt"},
      {"SELECT group_concat(tag || deleted) FROM (SELECT * FROM tags ORDER BY tag)", "t0,u1"},
      {"SELECT value FROM meta", "2"},
      {"SELECT deleted || name || length FROM files WHERE hash = '" + H('c') + "'", "1c.txt7"},
      {"SELECT name FROM files WHERE hash = '" + H('d') + "'", "d2.txt"},
      {"SELECT ts FROM peer_blobs WHERE hash = '" + H('d') + "'", "40"},
      {"SELECT deleted FROM relations", "0"},
      {"SELECT by_name FROM shared_stores", "hi"},
  };
  for (const auto& w : wants) EXPECT_EQ(Value(*at_once, w.sql), w.want) << w.sql;
}

class ReplayTest : public IngestTest {
 protected:
  // Builds a catalogue from local and peers' operations of every kind.
  void Build() {
    auto [lo, hi] = testing::OrderedAuthors();
    ASSERT_TRUE(repo_->AppendOp(
        "txn",
        {{"ops",
          json::array({
              {{"type", "file_add"},
               {"body", {{"hash", H('a')}, {"name", "notes.md"}, {"mime", "text/markdown"}}}},
              {{"type", "tag_add"}, {"body", {{"hash", H('a')}, {"tag", "urgent"}}}},
              {{"type", "meta_set"},
               {"body", {{"hash", H('a')}, {"key", "owner"}, {"value", {{"name", "ada"}}}}}},
          })}}));
    std::vector<ops::Op> peer{
        lo.Make(100, "file_add", {{"hash", H('b')}, {"name", "b.txt"}}),
        hi.Make(100, "file_rm", {{"hash", H('b')}}),
        hi.Make(101, "rel_add", {{"from", H('a')}, {"to", H('b')}, {"rel", "prev-version"}}),
        lo.Make(200, "store-share", {{"root", "/srv"}, {"by", "lo"}}),
        hi.Make(102, "file_rm", {{"hash", H('c')}}),
        lo.Make(50, "file_add", {{"hash", H('c')}, {"name", "c.txt"}}),
    };
    ASSERT_TRUE(repo_->IngestOps(peer).Err);
    ASSERT_TRUE(repo_->AppendOp("tag_rm", {{"hash", H('a')}, {"tag", "urgent"}}));
    ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "later"}}));
  }

  void EditConfig(const std::function<void(json&)>& edit) {
    const std::string path = tmp_ + "/lib/.lirso/config.json";
    json doc = json::parse(*base::ReadFile(path));
    edit(doc);
    ASSERT_TRUE(base::WriteFile(path, doc.dump(2), 0600));
  }

  void Reopen() {
    repo_.reset();
    auto r = Open(tmp_ + "/lib");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
  }

  void Spoil() {
    ASSERT_TRUE(repo_->DB().Exec(
        "DELETE FROM files WHERE hash = ?; UPDATE meta SET value = 'junk'; "
        "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES (?, 'stray', 0, 1, 'x');",
        H('a'), H('a')));
  }
};

TEST_F(ReplayTest, OpeningAStoreOfOlderApplyRulesRebuildsItOnce) {
  Build();
  const std::string want = Dump(*repo_);
  ASSERT_NE(want.find("ada"), std::string::npos);
  Spoil();
  EditConfig([](json& doc) { doc.erase("appliedOpsVersion"); });
  Reopen();
  EXPECT_EQ(Dump(*repo_), want);
  EXPECT_EQ(repo_->Config().AppliedOpsVersion, 3);
  EXPECT_EQ(repo_->rawString("library"), "corvale");
  EXPECT_EQ(json::parse(*base::ReadFile(tmp_ + "/lib/.lirso/config.json"))["appliedOpsVersion"], 3);
  EXPECT_EQ(Search(*repo_, "later"), std::vector<std::string>{H('a')});
  EXPECT_TRUE(Search(*repo_, "urgent").empty());

  // At version 3 the next open leaves the tables alone.
  Spoil();
  Reopen();
  EXPECT_NE(Dump(*repo_), want);

  EditConfig([](json& doc) { doc["appliedOpsVersion"] = 2; });
  Reopen();
  EXPECT_EQ(Dump(*repo_), want);
}

// Full-text rows get new row ids in a replay; map entries left from before
// would make a later refresh delete another file's new row.
TEST_F(ReplayTest, ReplayRebuildsTheFullTextMapWithTheIndex) {
  ASSERT_TRUE(repo_->AppendOp("file_add", {{"hash", H('b')}, {"name", "bravo.txt"}}));
  ASSERT_TRUE(repo_->AppendOp("file_add", {{"hash", H('a')}, {"name", "alpha.txt"}}));
  ASSERT_EQ(Value(*repo_, "SELECT fts_rowid FROM fts_map WHERE hash = '" + H('b') + "'"), "1");

  ASSERT_TRUE(repo_->ReplayOps());
  EXPECT_EQ(Search(*repo_, "alpha"), std::vector<std::string>{H('a')});
  EXPECT_EQ(Search(*repo_, "bravo"), std::vector<std::string>{H('b')});
  ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "t"}}));
  ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", H('b')}, {"tag", "t"}}));
  EXPECT_EQ(Search(*repo_, "t"), (std::vector<std::string>{H('a'), H('b')}));
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts_map JOIN fts ON fts.rowid = fts_map.fts_rowid"),
            "2");
}

}  // namespace
}  // namespace kestrune::repo
