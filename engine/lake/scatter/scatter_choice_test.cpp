// Executor choice in explain mode: peers recorded with their blob lists,
// nothing dialled.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/testing/sql_fixture.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using repo::testing::H;

// Runs queries in explain mode against recorded peers and compares the text or the error. A test
// creates members, records which peers hold them, commits a table over them and then calls
// Explain. The repository and the member counter last for the whole test, so peers recorded early
// are still known to later queries; they stay out of those unless they hold a member.
class ScatterChoiceTest : public testing::SqlTest {
 protected:
  // n members of a table that only the named peers hold (this node too
  // when local), each member a file of its own.
  std::vector<std::string> Members(int n, bool local) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      // The running counter goes into the SELECT, so no two members of a test have the same
      // content, even across calls.
      out.push_back(Member(*repo_, fmt::format("SELECT {} AS k, {} AS v", members_, members_)));
      ++members_;
      // With its file gone this node no longer holds the member, while the hash stays usable in
      // tables and peer lists.
      if (!local) std::filesystem::remove(*repo_->BlobPath(out.back()));
    }
    return out;
  }
  // Records a peer and its blob list, the two things chooseExecutors reads about it. The default
  // keyHolder of -1 does not count as holding the key.
  void Peer(char id, const std::string& name, int port, const std::vector<std::string>& holds, int keyHolder = -1) {
    ASSERT_TRUE(repo_->Peers().RememberPeer(
        {.NodeID = H(id), .Host = "127.0.0.1", .Port = port, .Name = name, .WireTls = 1, .KeyHolder = keyHolder}));
    // This replaces a real exchange with the peer: the stored list is what makes it a holder.
    ASSERT_TRUE(repo_->Peers().StorePeerBlobs(H(id), holds));
  }
  base::Result<std::string> Explain(const std::string& sql, bool requirePeer = false) {
    const ScatterEnv env{.Repo = repo_.get(),
                         .Library = "corvale",
                         .Identity = {.NodeID = repo_->Config().NodeID, .NodeName = "lib"}};
    // Yields the plan text, or the error when no valid assignment exists.
    return ScatterRun(env, sql, "", true, true, false, {}, true, requirePeer);
  }

  int members_ = 0;
};

// Nine peers exceed the eight lines explainText allows. Every member has one holder, so the loads
// are fixed whatever the weights are.
TEST_F(ScatterChoiceTest, ManyExecutorsShareOneLineAndSkewIsSaid) {
  struct Case {
    std::string table;
    // Ids run from '1' to '9' and then from 'a' to 'i', so the second case does not overwrite the
    // peers of the first in the shared repository.
    char firstID;
    int last;
    bool skewed;
  } cases[] = {{"sales", '1', 7, true}, {"visits", 'a', 6, false}};
  for (const Case& c : cases) {
    std::vector<std::string> all;
    for (int p = 0; p < 9; ++p) {
      // Eight peers own 3 members and the ninth owns 7 or 6. This node holds none, so it is not
      // among the executors counted.
      const std::vector<std::string> own = Members(p == 8 ? c.last : 3, false);
      all.insert(all.end(), own.begin(), own.end());
      Peer(static_cast<char>(c.firstID + p), fmt::format("{}{}", c.table[0], p + 1), 40001 + p, own);
    }
    Table(*repo_, c.table + ".table", all);
    auto text = Explain("SELECT count(*) FROM " + c.table);
    ASSERT_TRUE(text) << text.error().Text();
    // Eight times 3 is 24, so the totals are 31 with a range of 3-7, and 30 with a range of 3-6.
    EXPECT_NE(text->find(fmt::format("\n  9 executors: {} scatter member(s) total, 3-{} each\n", 24 + c.last, c.last)),
              std::string::npos)
        << *text;
    if (c.skewed) {
      // The first of the least loaded, in the order the peers are listed.
      EXPECT_NE(text->find("\n  (skewed: s"), std::string::npos) << *text;
      // Of the two cases just this one is skewed: 7 is more than twice 3, but 6 is not.
      EXPECT_NE(text->find(" has 3, s9 has 7 — the query waits on the busiest)\n"), std::string::npos) << *text;
    } else {
      EXPECT_EQ(text->find("skewed"), std::string::npos) << *text;
    }
  }
}

TEST_F(ScatterChoiceTest, HoldersUsablePeersAndTheirFailures) {
  const std::vector<std::string> mine = Members(2, true);
  const std::vector<std::string> both = Members(4, true);
  const std::vector<std::string> onlyQ = Members(1, false);
  std::vector<std::string> qHolds = both;
  qHolds.push_back(onlyQ[0]);
  Peer('a', "q", 40001, qHolds);
  std::vector<std::string> sales = mine;
  sales.insert(sales.end(), both.begin(), both.end());
  sales.push_back(onlyQ[0]);
  Table(*repo_, "sales.table", sales);

  auto text = Explain("SELECT count(*) FROM sales");
  ASSERT_TRUE(text) << text.error().Text();
  // Two members are pinned here and one on q, then four are shared. Loads go from 2 and 1 to 2-2,
  // 3-2, 3-3 and 4-3, with ties going to this node.
  EXPECT_NE(text->find("\n  local: 4 scatter member(s)\n  q: 3 scatter member(s)\n"), std::string::npos) << *text;

  // Failed within the minute: it comes after the other holders, so a tie
  // no longer goes its way, and it keeps what only it holds.
  const std::vector<std::string> flex = Members(3, false);
  const std::vector<std::string> own = Members(1, false);
  std::vector<std::string> xHolds = flex;
  xHolds.push_back(own[0]);
  Peer('d', "x", 40002, xHolds);
  Peer('e', "y", 40003, flex);
  Table(*repo_, "flex.table", flex);
  Table(*repo_, "own.table", own);
  text = Explain("SELECT count(*) FROM flex");
  ASSERT_TRUE(text) << text.error().Text();
  // Three members over two equal holders split 2 to 1. Which peer is listed first is not fixed, so
  // the test reads it from the text and derives the rest.
  const bool xFirst = text->find("  x: 2 scatter member(s)") != std::string::npos;
  EXPECT_NE(text->find(xFirst ? "  y: 1 scatter member(s)" : "  y: 2 scatter member(s)"), std::string::npos) << *text;
  auto clock = std::make_shared<base::ManualClock>();
  // A manual clock holds time still, so the failure noted next stays recent until the test
  // advances it.
  detail::setHealthClock(*repo_, clock);
  const std::string first = xFirst ? H('d') : H('e');
  const std::string firstName = xFirst ? "x" : "y";
  const std::string otherName = xFirst ? "y" : "x";
  // The peer that won the tie is marked as failed, so the split must turn round: it gets 1 and the
  // other gets 2.
  notePeerTransportFailure(*repo_, first);
  text = Explain("SELECT count(*) FROM flex");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("  " + firstName + ": 1 scatter member(s)"), std::string::npos) << *text;
  EXPECT_NE(text->find("  " + otherName + ": 2 scatter member(s)"), std::string::npos) << *text;
  // x is the sole holder of own's member, so a recent failure may lower its place but must not
  // exclude it.
  notePeerTransportFailure(*repo_, H('d'));
  text = Explain("SELECT count(*) FROM own");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("  x: 1 scatter member(s)"), std::string::npos) << *text;
  // One second past the minute, the failure no longer counts.
  clock->Advance(std::chrono::seconds(61));
  EXPECT_FALSE(peerRecentlyFailed(*repo_, H('d')));

  // Peers that cannot be dialled, or are this node, never run anything.
  const std::vector<std::string> lost = Members(1, false);
  Peer('b', "closed", 0, lost);
  // This entry has a valid port and claims the member, so it is the matching node id that keeps it
  // out.
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = repo_->Config().NodeID, .Host = "127.0.0.1", .Port = 40009}));
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(repo_->Config().NodeID, lost));
  Table(*repo_, "lost.table", lost);
  auto none = Explain("SELECT count(*) FROM lost");
  ASSERT_FALSE(none);
  // No join and no encryption, so neither suffix of the message appears.
  EXPECT_EQ(none.error().Text(),
            fmt::format("member {} of \"lost.table\" has no reachable participant holding it", lost[0].substr(0, 10)));

  // requirePeer: work for this node alone is refused with its own kind.
  Table(*repo_, "mine.table", mine);
  auto alone = Explain("SELECT count(*) FROM mine", true);
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().Is(kErrNoPeerWouldRun)) << alone.error().Text();
  EXPECT_EQ(alone.error().Text(), "no peer would run any of this query");
  // The same demand passes for sales, because one of its members is held by q alone.
  EXPECT_TRUE(Explain("SELECT count(*) FROM sales", true));
}

// The peer holds the encrypted member but has no key, and it lacks the broadcast table; this node
// has small but not the member. Nobody qualifies, and the message carries both suffixes.
TEST_F(ScatterChoiceTest, AnEncryptedMemberNeedsAKeyHolderOverTheSecureWire) {
  const std::vector<std::string> secret = Members(1, false);
  const std::vector<std::string> small = Members(1, true);
  Peer('c', "plainholder", 40001, secret, 0);
  repo::TableEntry e = Entry("secret.table", secret);
  // The flag is set before the commit, so the planner sees the table as encrypted.
  e.Encrypted = true;
  Commit(*repo_, e);
  Table(*repo_, "small.table", small);
  auto got = Explain("SELECT s.k, count(*) FROM secret s JOIN small t ON s.k = t.k GROUP BY s.k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            fmt::format("member {} of \"secret.table\" has no reachable participant holding it — an executor also "
                        "needs the broadcast table(s) small, which could not be sent (see the broadcast: lines above) "
                        "AND the library key (encrypted table)",
                        secret[0].substr(0, 10)));
}

}  // namespace
}  // namespace kestrune::lake
