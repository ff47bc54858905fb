/*
 * Builds forks by letting two stores append from one shared head, then checks which heads,
 * versions and members stay live after a merge, a compaction or a pruning. Replicate carries
 * operations only and CopyBlobs carries the blobs, so a test that leaves out the second gets a
 * head it knows of but cannot read. NextMilli between commits keeps their timestamps apart, since
 * the choice of the winning head and the order of pruning rest on them.
 */
#include "engine/lake/write/heads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/lake/write/compact.h"
#include "engine/lake/write/compact_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/write/heads_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr int kPeerPort = 7001;

class HeadsTest : public testing::DeltaTest {
 protected:
  void Put(repo::Repo& r, const std::string& docs) {
    auto put = DocPut(r, "f", json::parse(docs));
    ASSERT_TRUE(put) << put.error().Text();
    // Without the step two puts could share a timestamp, and which head is newest would be open.
    NextMilli();
  }

  // The documents of "f" as "id:v" texts, sorted.
  static std::vector<std::string> Docs(repo::Repo& r) {
    auto found = DocFind(r, "f", json::object(), 0);
    EXPECT_TRUE(found) << found.error().Text();
    std::vector<std::string> out;
    for (const std::string& text : found.value_or(std::vector<std::string>{})) {
      const json d = json::parse(text);
      // A document without v gives "a:", one with v 0 gives "x:0", so a lost update can be told
      // from a lost document.
      out.push_back(d["_id"].get<std::string>() + ":" + (d.contains("v") ? d["v"].dump() : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> Heads(repo::Repo& r) {
    auto heads = liveHeadHashes(r, "f.collection");
    EXPECT_TRUE(heads) << heads.error().Text();
    return heads.value_or(std::vector<std::string>{});
  }
  // Counts the head as well as the older versions not yet tombstoned.
  static std::size_t Versions(repo::Repo& r, const std::string& name = "f.collection") {
    return r.Catalog().ListFilesNamed(name)->size();
  }
  static std::string HeadOf(repo::Repo& r) { return *r.Catalog().ResolveRef("f.collection"); }
  // Reads the manifest from the store's own blobs, so head must be one that r holds.
  static std::vector<std::string> MembersOf(repo::Repo& r, const std::string& head) {
    return json::parse(*r.ReadBlob(head))["members"].get<std::vector<std::string>>();
  }
  // False both for a tombstoned file and for a hash the catalogue has no record of.
  static bool Live(repo::Repo& r, const std::string& hash) {
    auto rec = r.Catalog().FileRecord(hash);
    return rec && !rec->Deleted;
  }

  // Copies every blob from holds that to lacks.
  static void CopyBlobs(repo::Repo& from, repo::Repo& to) {
    auto files = from.Catalog().ListFiles(true);
    ASSERT_TRUE(files) << files.error().Text();
    for (const repo::FileRec& f : *files) {
      // A file's record can be here without its blob, since operations travel separately.
      if (!from.HasBlobLocal(f.Hash)) continue;
      auto ok = to.ImportBlob(f.Hash, *from.BlobPath(f.Hash));
      ASSERT_TRUE(ok) << ok.error().Text();
    }
  }
  // Both stores' operations and blobs, as sync rounds and fetches would leave them.
  static void Exchange(repo::Repo& a, repo::Repo& b) {
    Replicate(a, b);
    Replicate(b, a);
    CopyBlobs(a, b);
    CopyBlobs(b, a);
  }

  // Stores a and b that share a head holding "x", then appended "a" and
  // "b" from it (b last unless aLast).
  std::pair<std::unique_ptr<repo::Repo>, std::unique_ptr<repo::Repo>> Fork(const std::string& tag,
                                                                            bool aLast = false) {
    auto a = NewStore(tag + "-a"), b = NewStore(tag + "-b");
    // Put and exchanged before the split, so that both appends start from the same head. Nothing
    // is exchanged after them; callers decide what each side learns of the other.
    Put(*a, R"([{"_id": "x", "v": 0}])");
    Exchange(*a, *b);
    if (aLast) {
      Put(*b, R"([{"_id": "b"}])");
      Put(*a, R"([{"_id": "a"}])");
    } else {
      Put(*a, R"([{"_id": "a"}])");
      Put(*b, R"([{"_id": "b"}])");
    }
    return {std::move(a), std::move(b)};
  }
};

TEST_F(HeadsTest, EitherSideOfAForkCompactsItIntoOneHeadWithBothDocuments) {
  // Each store in turn compacts, so the compacting side holds once the losing and once the winning
  // head as its own.
  for (bool onA : {true, false}) {
    SCOPED_TRACE(onA ? "compacted on a" : "compacted on b");
    auto [a, b] = Fork(onA ? "on-a" : "on-b");
    Exchange(*a, *b);
    ASSERT_EQ(Heads(*a).size(), 2u);
    ASSERT_EQ(Heads(*b).size(), 2u);
    repo::Repo& here = onA ? *a : *b;
    repo::Repo& there = onA ? *b : *a;

    const CompactPruneResult res = CompactCollectionPrune(here, "f");
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    // The shared member and each side's delta fold into one base.
    EXPECT_EQ(res.Folded, 3);
    // The same three members that were folded: the shared one and the two deltas, none of them
    // named by the new head.
    EXPECT_EQ(res.Pruned, 3);
    EXPECT_EQ(Heads(here).size(), 1u);
    // The shared version, both forked heads and the merged head are all gone; only the fold's
    // version is left.
    EXPECT_EQ(Versions(here), 1u);
    EXPECT_THAT(Docs(here), ElementsAre("a:", "b:", "x:0"));

    Exchange(here, there);
    // The healed state spreads by plain replication; the other store runs no compaction of its
    // own.
    EXPECT_EQ(Heads(there), Heads(here));
    EXPECT_THAT(Docs(there), ElementsAre("a:", "b:", "x:0"));
  }
}

TEST_F(HeadsTest, TheNewestHeadWinsAndTheLosersAreTombstoned) {
  auto [a, b] = Fork("merge");
  Exchange(*a, *b);
  const std::vector<std::string> heads = Heads(*a);
  ASSERT_EQ(heads.size(), 2u);
  const std::string winner = HeadOf(*a);  // b's, appended last
  ASSERT_EQ(winner, HeadOf(*b));
  const std::string loser = heads[0] == winner ? heads[1] : heads[0];
  const std::vector<std::string> won = MembersOf(*a, winner), lost = MembersOf(*a, loser);

  auto merged = mergeCollectionHeads(*a, "f");
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(*merged, 1);
  const std::string head = HeadOf(*a);
  // The winner lists shared and b, the loser shared and a, so the merged list is shared, b, a.
  std::vector<std::string> want = won;
  want.push_back(lost.back());  // the loser's own delta; the shared one is the winner's already
  EXPECT_EQ(MembersOf(*a, head), want);
  EXPECT_THAT(Heads(*a), ElementsAre(head));
  EXPECT_FALSE(Live(*a, loser));
  // The winner is now an ancestor of the merged head: still live, but no longer a head itself.
  EXPECT_TRUE(Live(*a, winner));
  EXPECT_THAT(Docs(*a), ElementsAre("a:", "b:", "x:0"));

  // With one head left, a second merge finds nothing to do and commits nothing.
  merged = mergeCollectionHeads(*a, "f");
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(*merged, 0);
}

TEST_F(HeadsTest, AForkedHeadOlderThanACompactionSurvivesAncestorPruningUntilHealed) {
  auto a = NewStore("a"), b = NewStore("b");
  Put(*a, R"([{"_id": "x", "v": 0}, {"_id": "z"}])");
  Exchange(*a, *b);
  // The member holding the first x and z, which a's fold, a's append and b's fork all build on.
  const std::string shared = MembersOf(*a, HeadOf(*a))[0];
  Put(*b, R"([{"_id": "b"}])");
  const std::string forked = HeadOf(*b);
  Put(*a, R"([{"_id": "x", "v": 1}])");
  const std::string update = MembersOf(*a, HeadOf(*a)).back();
  // Makes a compacted version that is newer than b's append, which puts the fork below the pruning
  // floor.
  ASSERT_TRUE(DocCompact(*a, "f"));
  Exchange(*a, *b);
  ASSERT_EQ(Heads(*a).size(), 2u);
  // The older branch is out of reads while the fork lasts.
  EXPECT_THAT(Docs(*a), ElementsAre("x:1", "z:"));

  // Three versions are older than the fold: the shared head, b's append and a's append. Only b's
  // is a live head, so it is the one spared and the count is 2.
  const AncestorPrune pruned = PruneCollectionAncestors(*a, "f");
  ASSERT_TRUE(pruned.Err) << pruned.Err.error().Text();
  EXPECT_EQ(pruned.Pruned, 2);  // the shared head and a's append
  EXPECT_TRUE(Live(*a, forked));
  EXPECT_THAT(Heads(*a), UnorderedElementsAre(HeadOf(*a), forked));
  EXPECT_TRUE(Live(*a, shared)) << "the forked head still names it";
  EXPECT_FALSE(Live(*a, update)) << "only pruned versions named it";

  // Healed, the fork's documents are read again, and the update the fold
  // holds still beats the older branch's copy of x.
  auto merged = mergeCollectionHeads(*a, "f");
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(*merged, 1);
  // The merged head lists the old x from the shared member beside the fold's newer one, so v 1
  // shows that the later _ts decides.
  EXPECT_THAT(Docs(*a), ElementsAre("b:", "x:1", "z:"));
}

TEST_F(HeadsTest, AHeadNoNodeCanSupplyStaysLive) {
  for (bool unrecoverableLast : {false, true}) {
    SCOPED_TRACE(unrecoverableLast ? "it is the newest head" : "it is older than this node's head");
    auto [a, b] = Fork(unrecoverableLast ? "newest" : "older", unrecoverableLast);
    // The head whose manifest b will know of but not hold.
    const std::string away = HeadOf(*a);
    Replicate(*a, *b);  // a's operations, none of its blobs
    ASSERT_EQ(Heads(*b).size(), 2u);
    auto merged = mergeCollectionHeads(*b, "f");
    ASSERT_TRUE(merged) << merged.error().Text();
    // Only one of the two heads can be read, which is too few to merge but no failure.
    EXPECT_EQ(*merged, 0);

    CompactPruneResult res = CompactCollectionPrune(*b, "f");
    if (unrecoverableLast) {
      // When the missing head is the newest, a new commit would take it as its ancestor and it
      // would stop being a live head, so the compaction refuses.
      ASSERT_FALSE(res.Err);
      EXPECT_EQ(res.Err.error().Text(), "head " + away.substr(0, 10) +
                                            " of \"f\" is held by no node reachable from here (no reachable peer to "
                                            "ask); compacting over it would hide its documents");
      // A fold of its own would commit over that head just the same.
      auto full = DocCompact(*b, "f");
      ASSERT_FALSE(full);
      EXPECT_EQ(full.error().Text(), res.Err.error().Text());
      auto tier = docCompactTier(*b, "f", 0, kLargeMember, 2);
      ASSERT_FALSE(tier);
      EXPECT_EQ(tier.error().Text(), res.Err.error().Text());
      EXPECT_EQ(Heads(*b).size(), 2u);
      // The shared version, b's append and a's head: none of the three refused compactions changed
      // anything.
      EXPECT_EQ(Versions(*b), 3u);
      continue;
    }
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    // b's own two members, x and b, are folded, since its own head is the newest and can be read.
    EXPECT_EQ(res.Folded, 2);
    EXPECT_EQ(res.Pruned, 0) << "a's head may name any member";
    EXPECT_TRUE(Live(*b, away));
    EXPECT_THAT(Heads(*b), UnorderedElementsAre(HeadOf(*b), away));
    // b's older versions are pruned even so, because that only needs them not to be heads. What
    // remains is the new head and a's.
    EXPECT_EQ(Versions(*b), 2u);
    EXPECT_THAT(Docs(*b), ElementsAre("b:", "x:0"));

    // Once a is in reach again, the next compaction takes its head in.
    Serve(*a, *b, kPeerPort);
    res = CompactCollectionPrune(*b, "f");
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    // The three are b's fold from the first run, the shared member and a's delta, the last two
    // brought in through a's head.
    EXPECT_EQ(res.Folded, 3);
    EXPECT_EQ(res.Pruned, 3);
    EXPECT_EQ(Heads(*b).size(), 1u);
    EXPECT_THAT(Docs(*b), ElementsAre("a:", "b:", "x:0"));
  }
}

TEST_F(HeadsTest, HealingRefusals) {
  // Two writers of "f" whose heads only their operations reached b.
  auto a = NewStore("a"), c = NewStore("c"), b = NewStore("b");
  // a and c never exchange anything, so neither put builds on the other and b sees two unrelated
  // heads.
  Put(*a, R"([{"_id": "a"}])");
  Put(*c, R"([{"_id": "c"}])");
  Replicate(*a, *b);
  Replicate(*c, *b);
  auto merged = mergeCollectionHeads(*b, "f");
  ASSERT_FALSE(merged);
  // No readable head at all is an error, where exactly one gives 0.
  EXPECT_EQ(merged.error().Text(), "no forked head of f is held by this node or any peer");

  // A second head that is no manifest.
  Put(*repo_, R"([{"_id": "a"}])");
  // The blob is held, so it counts as recoverable, and the merge fails only when it tries to parse
  // it.
  const std::string junk = AddRaw(*repo_, "f.collection", "not a manifest");
  const CompactPruneResult res = CompactCollectionPrune(*repo_, "f");
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(res.Err.error().Text(), "merging forked heads: forked head " + junk.substr(0, 10) + " is not a manifest");
  // The merge comes before the fold, so its failure leaves the members as they were.
  EXPECT_EQ(res.Folded, 0);
}

TEST_F(HeadsTest, AncestorPruningDropsWhatTheHeadSupersedes) {
  struct Case {
    const char* name;
    bool unreadable;  // a live version of the name that is no manifest
  } cases[] = {{"every version readable", false}, {"one version unreadable", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a collection of its own, because both run in the same store.
    const std::string coll = c.unreadable ? "blind" : "clear";
    const std::string name = CollectionName(coll);
    const std::string junk = c.unreadable ? AddRaw(*repo_, name, "not a manifest") : "";
    const std::string m1 = AddRaw(*repo_, coll + "-m1", "m1"), m2 = AddRaw(*repo_, coll + "-m2", "m2"),
                      m3 = AddRaw(*repo_, coll + "-m3", "m3"), fold = AddRaw(*repo_, coll + "-f", "f");
    // The trail is {m1}, {m1, m2}, a compacted {f}, and the head {f, m3}.
    Commit(*repo_, Entry(name, {m1}));
    NextMilli();
    Commit(*repo_, Entry(name, {m1, m2}));
    NextMilli();
    repo::TableEntry folded = Entry(name, {fold});
    folded.Compacted = true;
    Commit(*repo_, folded);
    NextMilli();
    const std::string head = Commit(*repo_, Entry(name, {fold, m3}));

    const AncestorPrune res = PruneCollectionAncestors(*repo_, coll);
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    // The first two are older than the compacted version, and the compacted one goes because the
    // head names its only member. The unreadable version does not change this count.
    EXPECT_EQ(res.Pruned, 3);
    // The unreadable version is never pruned itself, so it remains beside the head.
    EXPECT_EQ(Versions(*repo_, name), c.unreadable ? 2u : 1u);
    EXPECT_TRUE(Live(*repo_, head) && Live(*repo_, fold) && Live(*repo_, m3));
    // Only pruned versions named m1 and m2, unless the unreadable one does.
    EXPECT_EQ(Live(*repo_, m1), c.unreadable);
    EXPECT_EQ(Live(*repo_, m2), c.unreadable);
  }

  // A version naming a member the head lacks, with no compaction: kept.
  const std::string k1 = AddRaw(*repo_, "k1", "k1"), k2 = AddRaw(*repo_, "k2", "k2");
  Commit(*repo_, Entry("kept.collection", {k1}));
  NextMilli();
  Commit(*repo_, Entry("kept.collection", {k2}));
  const AncestorPrune none = PruneCollectionAncestors(*repo_, "kept");
  ASSERT_TRUE(none.Err) << none.Err.error().Text();
  // With nothing compacted the floor is 0, and the head {k2} does not cover {k1}.
  EXPECT_EQ(none.Pruned, 0);
  EXPECT_EQ(Versions(*repo_, "kept.collection"), 2u);
}

TEST_F(HeadsTest, TrailPruningGoesOldestFirstAndSparesOtherHeads) {
  auto other = NewStore("other");
  const std::string name = "t.collection";
  // Committed in another store, so it has no link to the chain below and arrives as a second head.
  const std::string fork = Commit(*other, Entry(name, {AddRaw(*other, "o", "o")}));
  // This makes the fork the oldest version, the first to go if heads were not taken out before the
  // limit applies.
  NextMilli();
  std::vector<std::string> chain;
  for (int i = 0; i < 4; ++i) {
    chain.push_back(Commit(*repo_, Entry(name, {AddRaw(*repo_, "m" + std::to_string(i), std::to_string(i))})));
    NextMilli();
  }
  Replicate(*other, *repo_);
  ASSERT_EQ(Versions(*repo_, name), 5u);

  auto n = pruneTableHistory(*repo_, name, 2);
  ASSERT_TRUE(n) << n.error().Text();
  // The limit counts removable versions only: the fork is passed over and the chain's two oldest
  // go.
  EXPECT_EQ(*n, 2);
  EXPECT_FALSE(Live(*repo_, chain[0]) || Live(*repo_, chain[1]));
  EXPECT_TRUE(Live(*repo_, chain[2]));
  // Without a limit only chain[2] is left to remove, as chain[3] is the head and the fork is
  // spared.
  n = pruneTableHistory(*repo_, name, 0);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(Live(*repo_, chain[2]));
  EXPECT_TRUE(Live(*repo_, chain[3]) && Live(*repo_, fork));

  // A name with no versions is an error, not a count of 0.
  n = pruneTableHistory(*repo_, "none.collection", 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "no head manifest for \"none.collection\"");
}

}  // namespace
}  // namespace kestrune::lake
