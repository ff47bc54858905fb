/*
 * Checks the follow list and the follow pass against real stores in a temporary folder. The list
 * tests compare the file's exact bytes and the name matching; the pass tests compare log lines,
 * return values and byte counts with the blob files on disk.
 */
#include "engine/lake/tables/follow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "engine/lake/tables/follow_internal.h"
#include "engine/lake/tables/members.h"
#include "engine/lake/tables/sizes.h"
#include "engine/lake/tables/sizes_internal.h"
#include "engine/lake/testing/sql_fixture.h"

namespace kestrune::lake {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FollowTest : public testing::SqlTest {
 protected:
  // Dereferences the read result, so the file must exist by the time this is called.
  std::string FollowFile() { return *base::ReadFile(repo_->Root() + "/follow.json"); }
};

TEST_F(FollowTest, TheFileKeepsItsBytesAndOrder) {
  EXPECT_THAT(Followed(*repo_), IsEmpty());
  // Dropping a name when there is no file still writes one, with null for the list.
  ASSERT_TRUE(SetFollow(*repo_, "gone", false));
  EXPECT_EQ(FollowFile(), "{\n \"tables\": null\n}");
  // The second "A" replaces the first, so three calls leave two names.
  for (const char* name : {"A", "A", "B"}) ASSERT_TRUE(SetFollow(*repo_, name, true));
  EXPECT_THAT(Followed(*repo_), ElementsAre("A", "B"));
  // Following a listed name again moves it behind "B".
  ASSERT_TRUE(SetFollow(*repo_, "A", true));
  EXPECT_EQ(FollowFile(), "{\n \"tables\": [\n  \"B\",\n  \"A\"\n ]\n}");
  // Once a list has existed, emptying it leaves [] and not null.
  for (const char* name : {"A", "B"}) ASSERT_TRUE(SetFollow(*repo_, name, false));
  EXPECT_EQ(FollowFile(), "{\n \"tables\": []\n}");
  // The temporary file must be gone after the replacing writes.
  EXPECT_FALSE(base::FileExists(repo_->Root() + "/follow.json.tmp"));

  // A file cut short reads as no list, and the next change replaces it.
  ASSERT_TRUE(base::WriteFile(repo_->Root() + "/follow.json", "{\n \"tables\": [\n  \"B\""));
  EXPECT_THAT(Followed(*repo_), IsEmpty());
  ASSERT_TRUE(SetFollow(*repo_, "C", true));
  EXPECT_THAT(Followed(*repo_), ElementsAre("C"));
}

// The "main." prefix and one suffix make no difference, but another schema does: "crm.orders"
// matches the followed "crm.orders.table", while plain "orders" and "crm.A" match nothing.
TEST_F(FollowTest, IsFollowedByTheCatalogueNameRule) {
  for (const char* name : {"A", "crm.orders.table"}) ASSERT_TRUE(SetFollow(*repo_, name, true));
  struct Case {
    const char* name;
    bool followed;
  } cases[] = {
      {"A", true},           {"A.table", true},   {"A.collection", true}, {"main.A", true},
      {"main.A.table", true}, {"crm.orders", true}, {"crm.orders.collection", true},
      {"B", false},          {"orders", false},   {"crm.A", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFollowed(*repo_, c.name), c.followed) << c.name;
}

TEST_F(FollowTest, APassFetchesWarmsAndLogs) {
  auto b = NewStore("b");
  const std::string m1 = Member(*repo_, "SELECT range AS k FROM range(100)"), m2 = Member(*repo_, "SELECT 1 AS k");
  Table(*repo_, "T.table", {m1, m2});
  Replicate(*repo_, *b);
  Serve(*repo_, *b, 7001);
  // The unknown name is followed first, to show that its failure does not end the pass before "T".
  for (const char* name : {"nope", "T"}) ASSERT_TRUE(SetFollow(*b, name, true));

  std::vector<std::string> lines;
  const base::Logf log([&lines](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(FollowTickWithin({}, *b, log), 2);
  const std::int64_t bytes = std::filesystem::file_size(*b->BlobPath(m1)) + std::filesystem::file_size(*b->BlobPath(m2));
  EXPECT_THAT(lines, ElementsAre("follow nope: 0 of 0 fetched, stopped: no table named \"nope\"",
                                 "follow T: 2 new member(s) fetched",
                                 fmt::format("follow T: warmed 2 member(s), {}", human(bytes))));
  // The suffixed name finds the same table as "T" did, with the same two members and bytes.
  auto warmed = WarmTable(*b, "T.table");
  ASSERT_TRUE(warmed);
  EXPECT_EQ(*warmed, std::pair(std::int64_t{2}, bytes));

  // Nothing left to fetch: nothing to say about T.
  lines.clear();
  // With both members held, nothing is fetched, so "T" is neither warmed nor logged; "nope" fails
  // again and is logged again.
  EXPECT_EQ(FollowTickWithin({}, *b, log), 0);
  EXPECT_THAT(lines, ElementsAre("follow nope: 0 of 0 fetched, stopped: no table named \"nope\""));
  // A context that has already ended stops the loop before its first name, so even the failure of
  // "nope" goes unlogged.
  auto [ctx, cancel] = base::Context::WithCancel({});
  cancel();
  lines.clear();
  EXPECT_EQ(FollowTickWithin(ctx, *b, log), 0);
  EXPECT_THAT(lines, IsEmpty());
}

TEST_F(FollowTest, WarmingPassesOverWhatIsNotHere) {
  const std::string m = Member(*repo_, "SELECT 1 AS k");
  // The second member is named by the manifest but has no blob here, so one of the two is counted
  // and no error comes back.
  Table(*repo_, "T.table", {m, repo::testing::H('e')});
  auto warmed = WarmTable(*repo_, "T");
  ASSERT_TRUE(warmed);
  EXPECT_EQ(warmed->first, 1);
  EXPECT_EQ(warmed->second, static_cast<std::int64_t>(std::filesystem::file_size(*repo_->BlobPath(m))));
  auto none = WarmTable(*repo_, "U");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no table named \"U\"");
  // A file that cannot be opened gives an error, not zero bytes.
  EXPECT_FALSE(warmBlob(tmp_ + "/missing"));
}

}  // namespace
}  // namespace kestrune::lake
