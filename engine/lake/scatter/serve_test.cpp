// The serving hooks called as the peer server calls them.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/lake/scatter/serve.h"
#include "engine/lake/testing/sql_fixture.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using repo::testing::H;

// A store with a plain table, an encrypted one and a single remembered peer, so a test can pick
// the proven id that a hook should take or turn away.
class ServeTest : public testing::SqlTest {
 protected:
  // SqlTest::SetUp comes first, as repo_ is used right after it. The hooks may go in before the
  // tables exist, since OnQuery lists tables and peers anew on each call.
  void SetUp() override {
    SqlTest::SetUp();
    ServePartials(*repo_, hooks_);
    member_ = Member(*repo_, "SELECT 1 AS k");
    Table(*repo_, "plain.table", {member_});
    secret_ = Member(*repo_, "SELECT 2 AS k");
    repo::TableEntry e = Entry("secret.table", {secret_});
    // The marker alone is enough here: both refusals tested for this table are made before its key
    // is resolved.
    e.Encrypted = true;
    Commit(*repo_, e);
    ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = H('a'), .Host = "10.1.2.3", .Port = 47800, .WireTls = 1}));
  }
  sync::ServerHooks hooks_;
  std::string member_;
  std::string secret_;
};

TEST_F(ServeTest, PartialsRunOverHeldMembersAndRefuseWhatNamesFilesOrStrangers) {
  auto ok = hooks_.OnQuery("SELECT count(*) AS n FROM plain", {{.View = "plain", .Hashes = {member_}}}, 0, "");
  ASSERT_TRUE(ok) << ok.error().Msg;
  EXPECT_TRUE(std::filesystem::exists(ok->Path));
  // The file stands in a private folder of its own under tmp/serving, so two steps up from it is
  // the serving root.
  EXPECT_EQ(std::filesystem::path(ok->Path).parent_path().parent_path().string(), repo_->Root() + "/tmp/serving");

  struct Case {
    const char* name;
    sync::ViewSpec view;
    std::string proven;
    std::string want;
  } cases[] = {
      {"a path",
       {.View = "plain", .Paths = {"/etc/passwd"}},
       "",
       "view \"plain\": members are named by hash, never by path"},
      {"a source that is no known peer",
       {.View = "plain", .Hashes = {H('b')}, .From = {{H('b'), "10.9.9.9:47800"}}},
       H('a'),
       fmt::format("view \"plain\": member {}… is to come from \"10.9.9.9:47800\", which is no known peer",
                   H('b').substr(0, 10))},
      {"an encrypted view on a plain session",
       {.View = "secret", .Hashes = {secret_}},
       "",
       "encrypted table \"secret.table\" is served only over the secure wire"},
      {"an encrypted view to a node that is no known peer",
       {.View = "secret", .Hashes = {secret_}},
       H('d'),
       fmt::format("encrypted table \"secret.table\" is served only to a known peer, which {}… is not",
                   H('d').substr(0, 10))},
  };
  for (const Case& c : cases) {
    auto got = hooks_.OnQuery("SELECT count(*) FROM plain", {c.view}, 0, c.proven);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Msg, c.want) << c.name;
    EXPECT_FALSE(got.error().Retryable) << c.name;
  }
  // A view's name is held to a view name's characters.
  auto odd = hooks_.OnQuery("SELECT count(*) AS n FROM \"a_b\"", {{.View = "a\"b", .Hashes = {member_}}}, 0, "");
  // OnQuery renames the view with ViewNameOf, so a"b is run as a_b, the name the query reads.
  EXPECT_TRUE(odd) << odd.error().Msg;
}

// The cases follow the order of OnPull's checks: the hash's form, then a proven id, then that id
// among the known peers.
TEST_F(ServeTest, PullsAreTakenOnlyFromAKnownProvenPeer) {
  struct Case {
    std::string hash;
    std::string proven;
    std::string want;
  } cases[] = {
      {"../x", H('a'), "pull: \"../x\" is no blob hash"},
      {H('c'), "", "pull refused: the pusher proved no node id on the secure wire"},
      {H('c'), H('d'), fmt::format("pull refused: {}… is no known peer", H('d').substr(0, 10))},
  };
  for (const Case& c : cases) {
    auto got = hooks_.OnPull(c.hash, "127.0.0.1", 1, c.proven);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A blob held already ends the pull before a fetch, so the unusable port 1 does no harm.
  EXPECT_TRUE(hooks_.OnPull(member_, "127.0.0.1", 1, H('a'))) << "held already: nothing to fetch";
}

}  // namespace
}  // namespace kestrune::lake
