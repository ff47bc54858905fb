/*
 * Drives the invite store through Issue, readIssued and Redeem, checking both what they return and
 * the exact text left in .lirso/invites.json. Fixture tests begin with an empty store folder.
 * Where they pass the manual clock, a token's age changes only when a test advances the clock or
 * writes an older stamp itself. One test covers the separate published mark, and the last runs
 * without a store folder to pin the resulting error.
 */
#include <sys/stat.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/manual_clock.h"
#include "engine/invite/invite.h"
#include "engine/util/hex.h"
#include "tests/support/temp_dir.h"

namespace kestrune::invite {
namespace {

using namespace std::chrono_literals;

// Milliseconds are the unit of the "at" field, so expected file texts can be built from the same
// clock that Issue reads.
std::int64_t Ms(base::Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

class IssuedTest : public ::testing::Test {
 protected:
  // Issue does not create .lirso itself and fails without it, so the folder must exist before a
  // test body runs.
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(dir_.Join(".lirso"))); }
  std::string File() const { return dir_.Join(".lirso/invites.json"); }

  zelt::testkit::TempDir dir_{"invite"};
  base::ManualClock clock_;
};

TEST_F(IssuedTest, AFirstIssueCreatesTheFileAtMode0600WithOneEntry) {
  auto token = Issue(dir_.Path(), clock_);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_TRUE(util::IsLowerHex(*token, 32)) << *token;
  EXPECT_TRUE(zelt::testkit::OwnerOnly(File()));
  // Compared byte for byte: this pins the field order and the absence of spaces, and shows that an
  // unused token carries no "used" key at all.
  EXPECT_EQ(*base::ReadFile(File()), R"([{"secret":")" + *token + R"(","at":)" + std::to_string(Ms(clock_.Now())) + "}]");
  auto list = readIssued(dir_.Path(), clock_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Secret, *token);
  EXPECT_FALSE(list[0].Used);
  // The clock stands still between the two issues, so the tokens have to differ by more than their
  // time.
  EXPECT_NE(*Issue(dir_.Path(), clock_), *token);
}

TEST_F(IssuedTest, AnIssueTightensALooserFile) {
  ASSERT_TRUE(base::WriteFile(File(), "[]", 0644));
  // A strict umask could already have narrowed 0644, and then the test would prove nothing.
  ASSERT_FALSE(zelt::testkit::OwnerOnly(File()));
  ASSERT_TRUE(Issue(dir_.Path(), clock_));
  EXPECT_TRUE(zelt::testkit::OwnerOnly(File()));
}

TEST_F(IssuedTest, TokensOlderThanADayAreDroppedAtTheNextIssue) {
  const std::int64_t now = Ms(clock_.Now());
  // One stamp lies an hour beyond the day (90,000,000 ms) and the other an hour within it
  // (82,800,000 ms).
  const std::string old = std::to_string(now - 25 * 3600 * 1000), young = std::to_string(now - 23 * 3600 * 1000);
  const std::string before = R"([{"secret":"old","at":)" + old + R"(},{"secret":"young","at":)" + young +
                             R"(,"used":true}])";
  ASSERT_TRUE(base::WriteFile(File(), before, 0600));
  auto kept = readIssued(dir_.Path(), clock_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Secret, "young");
  EXPECT_TRUE(kept[0].Used);
  EXPECT_EQ(*base::ReadFile(File()), before) << "reading never rewrites the file";

  // The rewrite drops "old", carries "young" over with its used mark, and appends the new token
  // last.
  auto token = Issue(dir_.Path(), clock_);
  ASSERT_TRUE(token);
  EXPECT_EQ(*base::ReadFile(File()), R"([{"secret":"young","at":)" + young + R"(,"used":true},{"secret":")" + *token +
                                         R"(","at":)" + std::to_string(now) + "}]");
}

TEST_F(IssuedTest, MalformedFilesReadAsNoTokens) {
  for (const char* text : {"", "not json", R"({"secret":"a","at":1})", R"([{"secret":"a","at":"soon"}])",
                           R"([{"secret":1}])", R"(["a"])", R"([{"at":1}]trailing)"}) {
    ASSERT_TRUE(base::WriteFile(File(), text, 0600));
    EXPECT_TRUE(readIssued(dir_.Path(), clock_).empty()) << text;
  }
  // The last malformed text is still in the file: Issue starts from an empty list and replaces it
  // instead of failing.
  ASSERT_TRUE(Issue(dir_.Path(), clock_));
  EXPECT_EQ(readIssued(dir_.Path(), clock_).size(), 1u);
}

TEST_F(IssuedTest, ConcurrentIssuesLoseNoToken) {
  std::vector<std::string> got[2];
  {
    // Each thread fills only its own vector, and both are joined at the end of this block, before
    // the vectors are read.
    std::jthread a([&] {
      for (int i = 0; i < 50; ++i) got[0].push_back(Issue(dir_.Path()).value_or(""));
    });
    std::jthread b([&] {
      for (int i = 0; i < 50; ++i) got[1].push_back(Issue(dir_.Path()).value_or(""));
    });
  }
  std::set<std::string> issued_tokens(got[0].begin(), got[0].end());
  issued_tokens.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(issued_tokens.size(), 100u);
  // A single failed issue would still give 100 members, 99 tokens and "", so the count alone is
  // not enough.
  EXPECT_FALSE(issued_tokens.contains(""));
  std::set<std::string> recorded;
  for (const issued& e : readIssued(dir_.Path())) recorded.insert(e.Secret);
  EXPECT_EQ(recorded, issued_tokens);
}

TEST_F(IssuedTest, AnIssuedTokenAdmitsOnceWithinADay) {
  auto stale = Issue(dir_.Path(), clock_);
  ASSERT_TRUE(stale);
  clock_.Advance(23h);
  auto token = Issue(dir_.Path(), clock_);
  ASSERT_TRUE(token);
  auto fresh = Issue(dir_.Path(), clock_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Redeem(dir_.Path(), *token, clock_), Redeemed::kAdmitted);
  // The first token is now 25 hours old, the other two 2 hours.
  clock_.Advance(2h);
  struct {
    const char* what;
    std::string token;
    Redeemed want;
  } cases[] = {
      {"taken once already", *token, Redeemed::kUsed},
      {"older than a day", *stale, Redeemed::kUnknown},
      {"never issued here", std::string(32, 'a'), Redeemed::kUnknown},
      {"a prefix of an issued one", fresh->substr(0, 31), Redeemed::kUnknown},
      {"none", "", Redeemed::kUnknown},
      {"younger than a day", *fresh, Redeemed::kAdmitted},
      {"that one again", *fresh, Redeemed::kUsed},
  };
  // The rows share one store and run in order: the row that admits fresh must come before the one
  // that finds it used.
  for (const auto& c : cases) EXPECT_EQ(Redeem(dir_.Path(), c.token, clock_), c.want) << c.what;
  auto kept = readIssued(dir_.Path(), clock_);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].Used && kept[1].Used) << "the marks are written to the file";
  EXPECT_TRUE(zelt::testkit::OwnerOnly(File()));
}

TEST_F(IssuedTest, APublishedLibraryIsMarkedUntilWithdrawn) {
  EXPECT_FALSE(Published(dir_.Path()));
  ASSERT_TRUE(MarkPublished(dir_.Path(), R"({"library":"corvale"})"));
  EXPECT_TRUE(Published(dir_.Path()));
  EXPECT_EQ(*base::ReadFile(dir_.Join(".lirso/published.json")), R"({"library":"corvale"})");
  ASSERT_TRUE(MarkWithdrawn(dir_.Path()));
  EXPECT_FALSE(Published(dir_.Path()));
  EXPECT_TRUE(MarkWithdrawn(dir_.Path())) << "withdrawing what is not published is no failure";
}

TEST(Issued, WithoutAStoreFolderAnIssueFails) {
  zelt::testkit::TempDir dir("invite");
  auto r = Issue(dir.Path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "recording an invite token: open " + dir.Path() + "/.lirso: No such file or directory");
  EXPECT_FALSE(base::FileExists(dir.Join(".lirso/invites.json")));
}

}  // namespace
}  // namespace kestrune::invite
