/*
 * Commits collection versions into a test repo and checks which members the listing functions give
 * back for them. The fixture's helper builds a straight history, each commit standing on the one
 * before, while the case with two heads takes its second from another store by replication.
 * Several checks depend on state that outlives a single call: the cached listing of a version, the
 * list shared within one catalogue generation, and the memory of a failed fetch. The order of
 * commits, reads and resets inside a case therefore matters.
 */
#include "engine/lake/tables/collection_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/tables/manifest_fetch_internal.h"
#include "engine/lake/testing/catalog_fixture.h"
#include "tests/support/closed_port.h"

namespace kestrune::lake {
namespace {

using repo::testing::H;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class Collections : public testing::CatalogTest {
 protected:
  // Commits one more version of the collection, newer than the last.
  std::string Version(const std::string& name, std::vector<std::string> members, bool compacted = false) {
    // Two commits in the same millisecond could tie, and then which version is newest would not be
    // settled.
    NextMilli();
    repo::TableEntry e = Entry(name + ".collection", std::move(members));
    // Standing on the current ref makes this a successor, not a second head. The first version of
    // a name finds no ref and gets an empty base.
    e.Base = repo_->Catalog().ResolveRef(e.Name).value_or("");
    e.Compacted = compacted;
    return Commit(*repo_, e);
  }
};

// For notes the walk back ends at the compacted second version, so H('1') from the first drops
// out. Plain has no compacted version, so both of its versions count.
TEST_F(Collections, TheNewestCompactedVersionBoundsTheMembers) {
  Version("notes", {H('1')});
  Version("notes", {H('2')}, true);
  const std::string newest = Version("notes", {H('2'), H('3')});
  Version("plain", {H('1')});
  const std::string plain = Version("plain", {H('2')});

  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::string latest;
  } cases[] = {
      {"notes", {H('2'), H('3')}, newest},
      {"plain", {H('2'), H('1')}, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = collectionMembers(*repo_, c.name, false, false);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(*got);
    // Vector equality checks order as well: the newer version's H('2') precedes H('1') in plain,
    // and H('2'), listed by two versions of notes, appears once.
    EXPECT_EQ((*got)->Members, c.members);
    EXPECT_EQ((*got)->LatestHash, c.latest);
  }
  // None of the members is held here.
  auto held = collectionMembers(*repo_, "notes", true, false);
  // The filter empties the list but the collection still counts as found, unlike the unknown name
  // below, which gives no value at all.
  ASSERT_TRUE(held && *held);
  EXPECT_THAT((*held)->Members, IsEmpty());

  auto none = collectionMembers(*repo_, "nothing", false, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A second call takes what each version lists from the cache: spoiling the
  // blobs on disk changes nothing.
  auto versions = repo_->Catalog().ListFilesNamed("notes.collection");
  ASSERT_TRUE(versions);
  for (const auto& f : *versions) {
    ASSERT_TRUE(base::WriteFile(*repo_->BlobPath(f.Hash), "spoiled", 0644));
  }
  auto again = collectionMembers(*repo_, "notes", false, false);
  ASSERT_TRUE(again && *again);
  EXPECT_THAT((*again)->Members, ElementsAre(H('2'), H('3')));
}

TEST_F(Collections, OneGenerationSharesOneListing) {
  Version("notes", {H('1')});
  auto a = sharedMembers(*repo_, "notes");
  auto b = sharedMembers(*repo_, "notes.collection");
  ASSERT_TRUE(a && *a && b);
  // Comparing pointers shows that both spellings of the name, with and without the suffix, reach
  // one list object.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_THAT((*a)->Members, ElementsAre(H('1')));

  // A commit starts the next generation; the list handed out before stays as it was.
  const std::string newest = Version("notes", {H('1'), H('2')});
  auto c = sharedMembers(*repo_, "notes");
  ASSERT_TRUE(c && *c);
  // Because a still owns the old list, its address cannot have been reused, so a different pointer
  // does mean a new list.
  EXPECT_NE(c->get(), a->get());
  EXPECT_THAT((*c)->Members, ElementsAre(H('1'), H('2')));
  EXPECT_EQ((*c)->LatestHash, newest);
  EXPECT_THAT((*a)->Members, ElementsAre(H('1')));

  auto none = sharedMembers(*repo_, "nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The version with the stripe field and the one whose members is a string contribute nothing, so
// H('7') stays out. In the third, the number and the null are dropped and the string beside them
// is kept.
TEST_F(Collections, StripeVersionsAndOtherShapesAreSkipped) {
  AddRaw(*repo_, "odd.collection", R"({"lirsoStripe":1,"members":[")" + H('7') + R"("]})");
  NextMilli();
  AddRaw(*repo_, "odd.collection", R"({"members":"none"})");
  NextMilli();
  AddRaw(*repo_, "odd.collection", R"({"members":[")" + H('8') + R"(",5,null]})");
  auto got = collectionMembers(*repo_, "odd", false, false);
  ASSERT_TRUE(got && *got);
  EXPECT_THAT((*got)->Members, ElementsAre(H('8')));
}

TEST_F(Collections, ReadsAndWritesRefuseAHeadWhoseManifestNoPeerGives) {
  // Two heads: one this node wrote and one bee wrote meanwhile.
  Version("notes", {H('b')});
  auto bee = NewStore("bee");
  const std::string away = Commit(*bee, Entry("notes.collection", {H('a')}));
  Replicate(*bee, *repo_);
  // Known where nothing answers: the peer wire is refused.
  const int closed = zelt::testkit::ClosedPort();
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = bee->Config().NodeID, .Host = "127.0.0.1", .Port = closed, .Name = "bee"}));
  const std::string want = fmt::format(
      "collection \"notes.collection\": the manifest of head {}… (127.0.0.1:{}: ", away.substr(0, 10), closed);

  std::string refused;
  for (const char* when : {"the first read", "a read within the miss window"}) {
    SCOPED_TRACE(when);
    auto read = readableMembers(*repo_, "notes", false);
    ASSERT_FALSE(read);
    refused = read.error().Text();
    // Searching from position 0 makes this a prefix test; the reason for the failed dial, between
    // prefix and ending, is left open.
    EXPECT_EQ(refused.rfind(want, 0), 0u) << refused;
    EXPECT_TRUE(refused.ends_with(
        ") is not held here and could not be fetched, and a read or write without it would leave that head's "
        "documents out"))
        << refused;
    // The listing other callers take has this node's head alone.
    auto listed = collectionMembers(*repo_, "notes", false, true);
    ASSERT_TRUE(listed && *listed);
    EXPECT_THAT((*listed)->Members, ElementsAre(H('b')));
  }
  auto count = DocCount(*repo_, "notes", nlohmann::json::object());
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), refused);
  // A put would commit a head without bee's members over bee's head.
  auto put = DocPut(*repo_, "notes", nlohmann::json::parse(R"([{"_id": "x"}])"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), refused);
  // Still the two heads from before: the refused put committed no third version.
  EXPECT_EQ(repo_->Catalog().ListFilesNamed("notes.collection")->size(), 2u);

  // Once bee is in reach both heads are read.
  detail::resetManifestMisses(*repo_);
  fetcher_ = std::make_shared<testing::CopyingFetcher>();
  fetcher_->Hold("127.0.0.1", closed, *bee);
  SetBlobFetcher(*repo_, fetcher_);
  auto whole = readableMembers(*repo_, "notes", false);
  ASSERT_TRUE(whole) << whole.error().Text();
  ASSERT_TRUE(*whole);
  EXPECT_THAT((*whole)->Members, UnorderedElementsAre(H('a'), H('b')));
}

}  // namespace
}  // namespace kestrune::lake
