#include "engine/lake/collection_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lake/testing/catalog_fixture.h"

namespace kestrune::lake {
namespace {

using repo::testing::H;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Collections : public testing::CatalogTest {
 protected:
  // Commits one more version of the collection, newer than the last.
  std::string Version(const std::string& name, std::vector<std::string> members, bool compacted = false) {
    NextMilli();
    repo::TableEntry e = Entry(name + ".collection", std::move(members));
    e.Base = repo_->ResolveRef(e.Name).value_or("");
    e.Compacted = compacted;
    return Commit(*repo_, e);
  }
};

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
    EXPECT_EQ((*got)->Members, c.members);
    EXPECT_EQ((*got)->LatestHash, c.latest);
  }
  // None of the members is held here.
  auto held = collectionMembers(*repo_, "notes", true, false);
  ASSERT_TRUE(held && *held);
  EXPECT_THAT((*held)->Members, IsEmpty());

  auto none = collectionMembers(*repo_, "nothing", false, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A second call takes what each version lists from the cache: spoiling the
  // blobs on disk changes nothing.
  auto versions = repo_->ListFilesNamed("notes.collection");
  ASSERT_TRUE(versions);
  for (const auto& f : *versions) {
    ASSERT_TRUE(base::WriteFile(*repo_->BlobPath(f.Hash), "spoiled", 0644));
  }
  auto again = collectionMembers(*repo_, "notes", false, false);
  ASSERT_TRUE(again && *again);
  EXPECT_THAT((*again)->Members, ElementsAre(H('2'), H('3')));
}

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

}  // namespace
}  // namespace kestrune::lake
