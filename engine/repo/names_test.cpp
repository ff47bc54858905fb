/*
 * Runs the name functions and the catalogue reads against a store filled through AppendOp, so the
 * rows read are those that applying operations wrote. The fixture's helpers add files, link a
 * newer version to an older one and remove files; the tests then compare what references,
 * listings, tags and meta give. The order of the Add calls matters: AppendOp stamps each operation
 * later than the one before, and newest first follows those times. One test drops tables to see
 * what failed reads give.
 */
#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using json = nlohmann::json;
using testing::H;
using testing::StoreTest;

// DatabaseOf has to agree with SplitName in each case. For "x.table.table" SplitName cuts one
// suffix and splits "x.table" into "x" and "table", while NormalizeName cuts two and puts one
// back, giving "x.table".
TEST(Names, SplitAndNormalize) {
  struct Case {
    std::string name, db, table, normal;
  } cases[] = {
      {"sales", "main", "sales", "sales"},
      {"sales.table", "main", "sales", "sales.table"},
      {"main.sales.table", "main", "sales", "sales.table"},
      {"lab.sales.collection", "lab", "sales", "lab.sales.collection"},
      {"lab.sales.table", "lab", "sales", "lab.sales.table"},
      {"a.b.c.table", "a", "b.c", "a.b.c.table"},
      {".sales", "", "sales", "sales"},
      {".sales.table", "", "sales", "sales.table"},
      {"x.table.table", "x", "table", "x.table"},
      {"main.notes", "main", "notes", "notes"},
      {"x.collection.table", "x", "collection", "x.table"},
      {"", "main", "", ""},
  };
  for (const auto& c : cases) {
    auto [db, table] = SplitName(c.name);
    EXPECT_EQ(db, c.db) << c.name;
    EXPECT_EQ(table, c.table) << c.name;
    EXPECT_EQ(DatabaseOf(c.name), c.db) << c.name;
    EXPECT_EQ(NormalizeName(c.name), c.normal) << c.name;
  }
}

class NamesTest : public StoreTest {
 protected:
  void Add(const std::string& hash, const std::string& name) {
    ASSERT_TRUE(repo_->AppendOp("file_add", {{"hash", hash}, {"name", name}}));
  }
  // The newer version is from and the one it replaces is to, which stops being a head.
  void Link(const std::string& from, const std::string& to) {
    ASSERT_TRUE(repo_->AppendOp("rel_add", {{"from", from}, {"to", to}, {"rel", "prev-version"}}));
  }
  void Remove(const std::string& hash) {
    ASSERT_TRUE(repo_->Files().TombstoneFiles(std::vector<std::string>{hash}));
  }
  // A function that returns a value cannot use ASSERT, so a failed listing is recorded by EXPECT
  // and then compared as an empty list.
  static std::vector<std::string> Hashes(const base::Result<std::vector<FileRec>>& recs) {
    EXPECT_TRUE(recs);
    std::vector<std::string> out;
    if (recs) {
      for (const auto& r : *recs) out.push_back(r.Hash);
    }
    return out;
  }
};

TEST_F(NamesTest, ResolvingReferences) {
  // Both hashes share their first six digits, so "abcdef" is ambiguous and one digit more settles
  // it.
  const std::string p0 = "abcdef" + std::string(58, '0');
  const std::string p1 = "abcdef" + std::string(58, '1');
  const std::string gone = H('9');
  const std::string old = H('2'), cur = H('3');
  const std::string by_name = H('4'), upper = H('5'), prefix_name = H('6');
  Add(p0, "zero");
  Add(p1, "one");
  Add(gone, "gone");
  Remove(gone);
  Add(old, "doc");
  Add(cur, "doc");
  Link(cur, old);
  // Three names that look like hashes: five digits are too short for a prefix, capitals are not
  // taken as hex, and "fedcba" is a valid prefix that no hash here has, so each is found by name.
  Add(by_name, "abcde");
  Add(upper, "ABCDEF" + std::string(58, '0'));
  Add(prefix_name, "fedcba");

  // An empty err marks a reference that resolves. The removed file is found by its hash but not by
  // its name.
  struct Case {
    std::string ref, want, err;
  } cases[] = {
      {p0, p0, ""},
      {gone, gone, ""},
      {H('7'), "", "no file with hash " + H('7')},
      {"abcdef", "", "ambiguous hash prefix abcdef"},
      {"abcdef0", p0, ""},
      {"abcdef1111", p1, ""},
      {"abcde", by_name, ""},
      {"ABCDEF" + std::string(58, '0'), upper, ""},
      {"fedcba", prefix_name, ""},
      {"doc", cur, ""},
      {"gone", "", "no file matching \"gone\""},
      {"say \"hi\"\n", "", "no file matching \"say \\\"hi\\\"\\n\""},
  };
  for (const auto& c : cases) {
    auto got = repo_->Catalog().ResolveRef(c.ref);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_EQ(got.error().Text(), c.err);
      EXPECT_TRUE(got.error().Is(kErrUnresolvedRef)) << c.ref;
    }
  }

  // With the newest version removed, the name gives the newest live one,
  // which is no head: the relation to it is still live.
  Remove(cur);
  EXPECT_EQ(repo_->Catalog().ResolveRef("doc").value_or(""), old);
  EXPECT_FALSE(repo_->Catalog().IsHead(old));
}

TEST_F(NamesTest, ResolvingByNamePrefersTheNewestHead) {
  const std::string a = H('a'), b = H('b'), c = H('c');
  Add(a, "f");
  Add(b, "f");
  Add(c, "f");
  // c replaces a; b is an unrelated head of the same name, older than c.
  Link(c, a);
  EXPECT_EQ(repo_->Catalog().ResolveRef("f").value_or(""), c);
  // Now c is superseded as well and b is the only head left, so b wins although c is newer.
  Link(b, c);
  EXPECT_EQ(repo_->Catalog().ResolveRef("f").value_or(""), b);
}

TEST_F(NamesTest, ListingLiveFilesAndHeads) {
  const std::string a1 = H('1'), a2 = H('2'), b = H('3'), fork = H('4'), gone = H('5');
  Add(b, "b");
  Add(a1, "a");
  Add(a2, "a");
  Link(a2, a1);
  Add(fork, "a");
  Add(gone, "a");
  Remove(gone);

  // Names sort first, so b comes last although it was added first; within "a" the newest leads.
  // Without all versions a1 is missing, because a2 replaces it.
  EXPECT_EQ(Hashes(repo_->Catalog().ListFiles(false)), (std::vector<std::string>{fork, a2, b}));
  EXPECT_EQ(Hashes(repo_->Catalog().ListFiles(true)), (std::vector<std::string>{fork, a2, a1, b}));
  EXPECT_EQ(Hashes(repo_->Catalog().ListFilesNamed("a")), (std::vector<std::string>{fork, a2, a1}));
  EXPECT_TRUE(Hashes(repo_->Catalog().ListFilesNamed("A")).empty());
  auto recs = repo_->Catalog().ListFiles(false);
  ASSERT_TRUE(recs);
  for (const auto& r : *recs) {
    EXPECT_FALSE(r.Deleted);
    EXPECT_GT(r.Ts, 0);
  }
  // A relation from a removed file still supersedes its target.
  Remove(a2);
  EXPECT_EQ(Hashes(repo_->Catalog().ListFiles(false)), (std::vector<std::string>{fork, b}));
}

TEST_F(NamesTest, TagsAndMetaAreTheLiveOnes) {
  const std::string h = H('a');
  Add(h, "x");
  for (const char* t : {"zeta", "Alpha", "beta", "dropped"}) {
    ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", h}, {"tag", t}}));
  }
  ASSERT_TRUE(repo_->AppendOp("tag_rm", {{"hash", h}, {"tag", "dropped"}}));
  ASSERT_TRUE(repo_->AppendOp("meta_set", {{"hash", h}, {"key", "k"}, {"value", "v"}}));
  // A value that is not text is stored as its JSON text, 5 as "5"; the key set without a value
  // below is kept too and reads as empty.
  ASSERT_TRUE(repo_->AppendOp("meta_set", {{"hash", h}, {"key", "n"}, {"value", 5}}));
  ASSERT_TRUE(repo_->AppendOp("meta_set", {{"hash", h}, {"key", "null"}}));
  ASSERT_TRUE(repo_->AppendOp("meta_set", {{"hash", h}, {"key", "del"}, {"value", "x"}}));
  ASSERT_TRUE(repo_->AppendOp("meta_del", {{"hash", h}, {"key", "del"}}));

  EXPECT_EQ(repo_->Catalog().GetTags(h), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_EQ(repo_->Catalog().GetMeta(h),
            (std::map<std::string, std::string>{{"k", "v"}, {"n", "5"}, {"null", ""}}));
  EXPECT_TRUE(repo_->Catalog().GetTags(H('b')).empty());
  // A hash without meta gives an empty map, not nullopt, which is kept for a failed read.
  EXPECT_EQ(repo_->Catalog().GetMeta(H('b')), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(repo_->Catalog().IsHead(h));
}

TEST_F(NamesTest, AFailedReadIsNotAnEmptyAnswer) {
  auto broken = NewStore("broken");
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->AppendOp("file_add", {{"hash", H('a')}, {"name", "x"}}));
  ASSERT_TRUE(
      broken->AppendOp("rel_add", {{"from", H('b')}, {"to", H('a')}, {"rel", "prev-version"}}));
  // The files table stays, so the reads below fail on the dropped tables and not for want of the
  // file.
  ASSERT_TRUE(broken->DB().Exec("DROP TABLE meta; DROP TABLE tags; DROP TABLE relations"));
  EXPECT_EQ(broken->Catalog().GetMeta(H('a')), std::nullopt);
  EXPECT_TRUE(broken->Catalog().GetTags(H('a')).empty());
  EXPECT_TRUE(broken->Catalog().IsHead(H('a')));
  // The head lookup cannot run; that is a failure of its own, not "no file".
  auto ref = broken->Catalog().ResolveRef("x");
  // "x" is too short for a hash prefix, so it goes straight to the lookup by head, which needs the
  // dropped relations table.
  ASSERT_FALSE(ref);
  EXPECT_FALSE(ref.error().Is(kErrUnresolvedRef)) << ref.error().Text();
}

TEST_F(NamesTest, CollectionNamesAreListedOnceWithoutTheirSuffix) {
  Add(H('1'), "notes.collection");
  Add(H('2'), "notes.collection");
  Link(H('2'), H('1'));
  Add(H('3'), "Upper.COLLECTION");
  Add(H('4'), ".collection");
  Add(H('5'), "gone.collection");
  Remove(H('5'));
  Add(H('6'), "sales.table");
  Add(H('7'), "collection");
  auto names = repo_->Catalog().CollectionNames();
  ASSERT_TRUE(names) << names.error().Text();
  // "collection" has no dot and does not match, while ".collection" matches and leaves an empty
  // name. The two versions of notes are listed once, and the suffix in capitals matches but is not
  // cut.
  EXPECT_EQ(*names, (std::vector<std::string>{"", "Upper.COLLECTION", "notes"}));
}

}  // namespace
}  // namespace kestrune::repo
