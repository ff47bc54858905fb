/*
 * Drives CommitTables against a real store and checks what each call leaves behind: the results,
 * the manifest blob, the elements of the newest txn, the catalogue and the store folder. Most
 * cases commit one version, keep its hash and use it as the expected Prev or the guarded Base of
 * the next. Failure cases compare OpsHigh before and after, since a refused call must not add an
 * operation. Two cases run writers on threads against the one store, and the timing output is
 * checked by running this same program again as a child.
 */
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <re2/re2.h>

#include "base/os_file.h"
#include "engine/repo/manifest.h"
#include "engine/repo/testing/store.h"
#include "tests/support/child_process.h"

namespace kestrune::repo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::H;
using testing::StoreTest;

// Sets the name and members alone. Guard stays off, so such an entry lands on whatever head the
// name has, and a test that wants the base check must set Guard and Base itself.
TableEntry Entry(std::string name, std::vector<std::string> members) {
  TableEntry e;
  e.Name = std::move(name);
  e.Members = std::move(members);
  return e;
}

class TableCommitTest : public StoreTest {
 protected:
  base::Result<std::vector<TableResult>> Commit(std::vector<TableEntry> entries) {
    return repo_->Files().CommitTables(entries);
  }

  // The members of the name's head manifest; empty when it has no head.
  std::vector<std::string> HeadMembers(const std::string& name) {
    // A name without a head is a normal answer here, which lets a writer start a table from an
    // empty list. A head whose blob cannot be read also gives an empty list, but fails the test as
    // well.
    auto head = repo_->Catalog().ResolveRef(name);
    if (!head) return {};
    auto bytes = repo_->ReadBlob(*head);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    if (!bytes) return {};
    return json::parse(*bytes)["members"].get<std::vector<std::string>>();
  }

  // Files the commit left in the store folder.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(repo_->Root())) {
      const std::string n = base::Utf8Path(e.path().filename());
      // The prefix is the one CommitTables gives its temporary manifests, so the two must change
      // together.
      if (n.starts_with(".commit-")) out.push_back(n);
    }
    return out;
  }

  // The element types of the newest operation, a txn.
  std::vector<std::string> LastTxnTypes() {
    // An empty version vector asks for the whole log, whose last entry is the newest. Each element
    // becomes one string, such as "meta_set owner=ana", "tag_add gold" or "file_add t.table"; a
    // rel_add has none of these fields and stays bare.
    auto log = repo_->OpsSince({});
    EXPECT_TRUE(log);
    std::vector<std::string> out;
    if (!log || log->empty()) return out;
    EXPECT_EQ(log->back().Type, "txn");
    const json body = json::parse(log->back().Body);
    for (const json& e : body["ops"]) {
      std::string s = e["type"];
      const json& b = e["body"];
      // The contains checks are needed because b is const, and operator[] on a const json object
      // must not be given an absent key. The value has to be a string: a null one would throw in
      // get.
      if (b.contains("key"))
        s += " " + b["key"].get<std::string>() + "=" + b["value"].get<std::string>();
      if (b.contains("tag")) s += " " + b["tag"].get<std::string>();
      if (e["type"] == "file_add") s += " " + b["name"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(TableCommitTest, AFirstCommitStoresTheManifestAndNamesIt) {
  TableEntry e = Entry("sales.table", {H('a'), H('b')});
  // Base is left empty, which matches a name that has no head yet.
  e.Guard = true;
  e.Schema = {{"id", "BIGINT"}, {"name", "VARCHAR"}};
  auto res = Commit({e});
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->size(), 1u);
  const TableResult& r = (*res)[0];
  EXPECT_EQ(r.Name, "sales.table");
  EXPECT_EQ(r.Prev, "");
  EXPECT_FALSE(r.Unchanged);

  // Encoding the entry a second time must give the stored bytes exactly, so this also relies on
  // the encoder being repeatable.
  const std::string want = *EncodeManifest(e);
  EXPECT_EQ(r.ManifestBytes, static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(*repo_->ReadBlob(r.Hash), want);
  auto rec = repo_->Catalog().FileRecord(r.Hash);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "sales.table");
  EXPECT_EQ(rec->Mime, "application/json");
  EXPECT_EQ(rec->Length, r.ManifestBytes);
  EXPECT_EQ(rec->PieceLength, 1 << 20);
  EXPECT_EQ(repo_->Catalog().GetMeta(r.Hash), (std::map<std::string, std::string>{
                                        {"members", "2"}, {"schema", "id BIGINT, name VARCHAR"}}));
  // A first version has nothing to inherit: no rel_add and no copied tags or meta, just the file
  // and the keys set from the entry itself.
  EXPECT_EQ(LastTxnTypes(), (std::vector<std::string>{"file_add sales.table", "meta_set members=2",
                                                      "meta_set schema=id BIGINT, name VARCHAR"}));
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM relations"), "0");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM piece_layers"), "0");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(TableCommitTest, AManifestWrittenTwiceIsTheSameBlob) {
  TableEntry e = Entry("t.table", {H('a')});
  // Fractions and large exponents have to be written the same way each time. One differing digit
  // would change the hash, and the second commit would become a new version.
  e.Stats = NumStats{{H('a'), {{"x", {0.1, 1e22}}}}};
  auto first = Commit({e});
  ASSERT_TRUE(first) << first.error().Text();
  const std::int64_t high = repo_->OpsHigh();

  auto again = Commit({e});
  ASSERT_TRUE(again) << again.error().Text();
  const TableResult& r = (*again)[0];
  EXPECT_TRUE(r.Unchanged);
  EXPECT_EQ(r.Hash, (*first)[0].Hash);
  EXPECT_EQ(r.Prev, "");
  EXPECT_EQ(r.ManifestBytes, 0);
  // An unchanged table appends nothing, so the newest operation number stands still.
  EXPECT_EQ(repo_->OpsHigh(), high);
  EXPECT_TRUE(Leftovers().empty());

  // Every entry unchanged is no failure; no entry at all is.
  auto both = Commit({e, e});
  ASSERT_TRUE(both);
  EXPECT_TRUE((*both)[0].Unchanged && (*both)[1].Unchanged);
  EXPECT_EQ(repo_->OpsHigh(), high);
  auto none = Commit({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "nothing to commit — no table changed");
}

TEST_F(TableCommitTest, AGuardedCommitAgainstAMovedHeadFailsAndARetryLands) {
  auto v1 = Commit({Entry("t.table", {H('a')})});
  ASSERT_TRUE(v1);
  const std::string base = (*v1)[0].Hash;
  // Unguarded, so it replaces v1 without naming it as its base.
  auto v2 = Commit({Entry("t.table", {H('a'), H('b')})});
  ASSERT_TRUE(v2);
  const std::string head = (*v2)[0].Hash;
  const std::int64_t high = repo_->OpsHigh();

  // Built on v1 while v2 landed; the entry before it in the call goes too.
  TableEntry stale = Entry("t.table", {H('a'), H('c')});
  stale.Guard = true;
  stale.Base = base;
  // The valid entry comes first on purpose: its elements are already gathered when the stale one
  // fails, and they must be dropped with it.
  auto res = Commit({Entry("other.table", {H('d')}), stale});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrStaleBase));
  EXPECT_EQ(res.error().Text(), "stale base: t.table moved from " + base.substr(0, 10) + " to " +
                                    head.substr(0, 10) + " while this commit was being built");
  EXPECT_EQ(repo_->OpsHigh(), high);
  EXPECT_FALSE(repo_->Catalog().ResolveRef("other.table"));
  EXPECT_TRUE(Leftovers().empty());

  // A guarded entry for a new name refuses a base that does not exist.
  TableEntry phantom = Entry("new.table", {});
  phantom.Guard = true;
  phantom.Base = H('e');
  auto p = Commit({phantom});
  ASSERT_FALSE(p);
  // The gap after "to" is the empty current head: the name resolves to nothing, so its first ten
  // characters are an empty string.
  EXPECT_EQ(p.error().Text(),
            "stale base: new.table moved from eeeeeeeeee to  while this commit "
            "was being built");

  stale.Base = head;
  auto retry = Commit({stale});
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_EQ((*retry)[0].Prev, head);
  // Members are stored as given, not merged with the head: the retry lists a and c, so the b added
  // by v2 is gone. Merging is up to the caller.
  EXPECT_EQ(HeadMembers("t.table"), (std::vector<std::string>{H('a'), H('c')}));
}

TEST_F(TableCommitTest, ANewVersionCarriesTagsAndMetaOverButCountsItsOwnMembers) {
  TableEntry e = Entry("t.table", {H('a'), H('b'), H('c')});
  e.Schema = {{"id", "BIGINT"}};
  auto v1 = Commit({e});
  ASSERT_TRUE(v1);
  const std::string h1 = (*v1)[0].Hash;
  // These operations attach to the hash of v1 and leave its manifest alone, so v1 is still the
  // head that the next commit builds on.
  ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", h1}, {"tag", "gold"}}));
  ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", h1}, {"tag", "audit"}}));
  ASSERT_TRUE(repo_->AppendOp("meta_set", {{"hash", h1}, {"key", "owner"}, {"value", "ana"}}));

  TableEntry next = Entry("t.table", {H('d')});
  next.Schema = {{"id", "BIGINT"}, {"v", "DOUBLE"}};
  auto v2 = Commit({next});
  ASSERT_TRUE(v2) << v2.error().Text();
  const std::string h2 = (*v2)[0].Hash;
  EXPECT_EQ((*v2)[0].Prev, h1);
  // Tags come back in sorted order, audit before gold, though gold was added first. The old
  // members=3 and the old schema are not copied, so each of those keys appears once, with its new
  // value.
  EXPECT_EQ(LastTxnTypes(),
            (std::vector<std::string>{"file_add t.table", "rel_add", "tag_add audit",
                                      "tag_add gold", "meta_set owner=ana", "meta_set members=1",
                                      "meta_set schema=id BIGINT, v DOUBLE"}));
  EXPECT_EQ(repo_->Catalog().GetTags(h2), (std::vector<std::string>{"audit", "gold"}));
  EXPECT_EQ(repo_->Catalog().GetMeta(h2),
            (std::map<std::string, std::string>{
                {"members", "1"}, {"owner", "ana"}, {"schema", "id BIGINT, v DOUBLE"}}));
  // The prev-version relation is what retires h1; its record is not removed.
  EXPECT_FALSE(repo_->Catalog().IsHead(h1));
  EXPECT_TRUE(repo_->Catalog().IsHead(h2));
  EXPECT_EQ(repo_->Catalog().ResolveRef("t.table").value_or(""), h2);

  // Without a schema of its own, the earlier one is carried over.
  auto v3 = Commit({Entry("t.table", {H('e')})});
  ASSERT_TRUE(v3);
  EXPECT_EQ(repo_->Catalog().GetMeta((*v3)[0].Hash),
            (std::map<std::string, std::string>{
                {"members", "1"}, {"owner", "ana"}, {"schema", "id BIGINT, v DOUBLE"}}));
}

TEST_F(TableCommitTest, SeveralTablesAreOneOperationWithTheirOwnOperationsAhead) {
  auto before = Commit({Entry("a.table", {H('1')})});
  ASSERT_TRUE(before);
  const std::string a1 = (*before)[0].Hash;
  const std::int64_t high = repo_->OpsHigh();

  TableEntry a = Entry("a.table", {H('1'), H('2')});
  // The elements in PreSubs are passed through as they are and come right before the file_add of
  // their own table, not at the front of the whole txn.
  a.PreSubs = {{{"type", "file_add"}, {"body", {{"hash", H('2')}, {"name", "m2.parquet"}}}}};
  TableEntry b = Entry("b.collection", {H('3')});
  b.PreSubs = {{{"type", "file_add"}, {"body", {{"hash", H('3')}, {"name", "m3.parquet"}}}}};
  // A second entry for a name already in the call builds on the same head.
  TableEntry a_again = Entry("a.table", {H('1'), H('4')});
  auto res = Commit({a, b, a_again});
  ASSERT_TRUE(res) << res.error().Text();
  // Three entries, one operation: the number rises by exactly one.
  EXPECT_EQ(repo_->OpsHigh(), high + 1);
  // The first and third entries both show a1 as Prev, because neither new manifest is in the
  // catalogue until the txn is applied.
  EXPECT_EQ((*res)[0].Prev, a1);
  EXPECT_EQ((*res)[1].Prev, "");
  EXPECT_EQ((*res)[2].Prev, a1);
  EXPECT_EQ(LastTxnTypes(),
            (std::vector<std::string>{"file_add m2.parquet", "file_add a.table", "rel_add",
                                      "meta_set members=2", "file_add m3.parquet",
                                      "file_add b.collection", "meta_set members=1",
                                      "file_add a.table", "rel_add", "meta_set members=2"}));
  EXPECT_TRUE(repo_->Catalog().FileRecord(H('2')));
  EXPECT_EQ(HeadMembers("b.collection"), std::vector<std::string>{H('3')});
  // Both new manifests of a.table replace the same version: two heads.
  auto heads = repo_->Catalog().ListFiles(false);
  ASSERT_TRUE(heads);
  int a_heads = 0;
  for (const auto& f : *heads) a_heads += f.Name == "a.table";
  EXPECT_EQ(a_heads, 2);
}

TEST_F(TableCommitTest, ALargeManifestCarriesItsPieceLayer) {
  std::vector<std::string> members;
  // 20000 names of 64 digits are at least 1,280,000 bytes, more than one piece of 1,048,576, so
  // the manifest needs a second piece.
  for (int i = 0; i < 20000; ++i) members.push_back(fmt::format("{:064x}", i));
  auto small = Commit({Entry("small.table", {H('1')})});
  ASSERT_TRUE(small);
  auto big = Commit({Entry("big.table", members)});
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_GT((*big)[0].ManifestBytes, 1 << 20);
  EXPECT_EQ(
      Value(*repo_, "SELECT count(*) FROM piece_layers WHERE hash = '" + (*small)[0].Hash + "'"),
      "0");
  // Two pieces with a 32-byte hash each.
  EXPECT_EQ(repo_->PieceLayer((*big)[0].Hash).value_or("").size(), 2u * 32u);
  EXPECT_EQ(HeadMembers("big.table").size(), members.size());
}

TEST_F(TableCommitTest, ABadExtraValueFailsTheCallAndRecordsNothing) {
  TableEntry e = Entry("t.table", {});
  // The encoder wants valid JSON text as an Extra value. It refuses this one before the entry's
  // temporary file is written, after fine.table has already been prepared.
  e.Extra["unionOf"] = "{not json";
  auto res = Commit({Entry("fine.table", {}), e});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "manifest key \"unionOf\": invalid JSON");
  EXPECT_EQ(repo_->OpsHigh(), 0);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(TableCommitTest, ConcurrentCommitsToDifferentTablesBothLand) {
  constexpr int kRounds = 15;
  auto writer = [&](const std::string& name) {
    std::string base;
    std::vector<std::string> members;
    for (int i = 0; i < kRounds; ++i) {
      // One letter and 63 hex digits make a 64-digit name: round 10 of a.table gives an a, 62
      // zeros and an a. The letter keeps the two writers' members apart.
      members.push_back(fmt::format("{}{:063x}", name[0], i));
      TableEntry e = Entry(name, members);
      e.Guard = true;
      e.Base = base;
      auto res = repo_->Files().CommitTables({e});
      ASSERT_TRUE(res) << res.error().Text();
      // Each round is guarded by the hash the last one returned. No one else writes this name, so
      // a stale base here would mean that the other table's commits had disturbed it.
      base = (*res)[0].Hash;
    }
  };
  {
    // The enclosing block matters: a jthread joins when it is destroyed, so both writers have
    // finished before the checks below read the heads.
    std::jthread a(writer, "a.table");
    std::jthread b(writer, "b.collection");
  }
  EXPECT_EQ(HeadMembers("a.table").size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(HeadMembers("b.collection").size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(repo_->Catalog().GetMeta(*repo_->Catalog().ResolveRef("b.collection"))->at("members"),
            std::to_string(kRounds));
}

TEST_F(TableCommitTest, GuardedWritersOfOneTableLoseNoMember) {
  constexpr int kEach = 8;
  std::atomic<int> stale{0};
  auto writer = [&](char tag) {
    for (int i = 0; i < kEach; ++i) {
      for (;;) {
        // The head must be taken before the members. If the other writer lands in between, the
        // members are newer than Base and the guard refuses the commit. In the opposite order, an
        // old list could pass with a new Base and drop the other writer's member.
        auto head = repo_->Catalog().ResolveRef("shared.table");
        std::vector<std::string> members = HeadMembers("shared.table");
        members.push_back(fmt::format("{}{:063x}", tag, i));
        TableEntry e = Entry("shared.table", members);
        e.Guard = true;
        e.Base = head ? *head : "";
        auto res = repo_->Files().CommitTables({e});
        if (res) break;
        // Only a stale base is worth another try; any other error ends this writer and fails the
        // test.
        ASSERT_TRUE(res.error().Is(ErrStaleBase)) << res.error().Text();
        ++stale;
      }
    }
  };
  {
    std::jthread a(writer, 'a');
    std::jthread b(writer, 'b');
  }
  auto members = HeadMembers("shared.table");
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members.size(), 2u * kEach);
  // On a sorted range std::unique returns the end only if no two neighbours are equal, so no retry
  // added a member twice.
  EXPECT_EQ(std::unique(members.begin(), members.end()), members.end());
  auto heads = repo_->Catalog().ListFiles(false);
  ASSERT_TRUE(heads);
  // A single head shows that the versions form one chain; two commits built on the same version
  // would have left two.
  EXPECT_EQ(heads->size(), 1u);
}

// Runs in a child process that has LIRSO_COMMIT_PHASES set, which is read once.
TEST_F(TableCommitTest, DISABLED_ChildPrintsCommitPhases) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Commit({Entry("t.table", {H('a')})}));
  // The same manifest again is unchanged and returns before the timing code, so the output must
  // hold one line, not two.
  ASSERT_TRUE(Commit({Entry("t.table", {H('a')})}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // FullMatch covers the whole output, so an extra line would fail. Prep is found by subtraction
  // and can round to -0.00, hence its optional minus sign.
  EXPECT_TRUE(RE2::FullMatch(
      err,
      R"(commit-phases lock=\d+\.\d\d prep=-?\d+\.\d\d import=\d+\.\d\d append=\d+\.\d\d ms\n)"))
      << err;
}

TEST_F(TableCommitTest, CommitPhasesAreTimedWhenAskedFor) {
  const std::string self = zelt::testkit::ThisProgram();
  ASSERT_FALSE(self.empty());
  // A fresh process is needed because the variable has to be set before its single read. The first
  // flag lets the DISABLED_ test run, and the filter keeps the child from running this test again.
  auto child = zelt::testkit::RunProgram(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=TableCommitTest.DISABLED_ChildPrintsCommitPhases"},
      {{"LIRSO_COMMIT_PHASES", "1"}});
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  // The exit status alone is not enough: by default a filter that matches no test also ends with
  // 0, so the output must say that one test passed.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace kestrune::repo
