/*
 * Checks the down verdict on hand-made records, and the candidate order, dial walk and peer choice
 * on a store. The verdict takes the time as an argument, so its cases need no real clock. The
 * store cases share a fixture whose one peer has a failed, a proven and an untried address, and
 * the dial callbacks are lambdas, so no connection is made.
 */
#include "engine/lake/tables/dial.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lake/tables/dial_internal.h"
#include "engine/repo/testing/store.h"

namespace kestrune::lake {
namespace {

using repo::testing::H;
using ::testing::ElementsAre;

constexpr std::int64_t kMinuteMs = 60 * 1000;

TEST(PeerDown, CountsOnlyRecentRepeatedFailures) {
  // Taking now as minute 100, a failure at 95 after a success at 94 leaves a gap of 1 minute,
  // under the 2 required, so the address is not down. A success at 93 gives exactly 2, which is
  // enough.
  const std::int64_t now = 100 * kMinuteMs;
  struct Case {
    const char* what;
    repo::PeerAddr a;
    bool down;
  } cases[] = {
      {"3 failures 5 min ago, never a success", {.LastFail = now - 5 * kMinuteMs, .Fails = 3}, true},
      {"a success 1 min before the last failure", {.LastOk = now - 6 * kMinuteMs, .LastFail = now - 5 * kMinuteMs, .Fails = 3},
       false},
      {"a success 2 min before the last failure", {.LastOk = now - 7 * kMinuteMs, .LastFail = now - 5 * kMinuteMs, .Fails = 3},
       true},
      {"the last failure 11 min ago", {.LastFail = now - 11 * kMinuteMs, .Fails = 3}, false},
      {"two failures", {.LastFail = now - kMinuteMs, .Fails = 2}, false},
      {"a success after the failures", {.LastOk = now - kMinuteMs, .LastFail = now - 5 * kMinuteMs, .Fails = 3}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(peerDown(c.a, now), c.down) << c.what;
}

std::vector<std::string> Where(const std::vector<repo::PeerAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.Host + ":" + std::to_string(a.Port));
  return out;
}

class RankedDial : public repo::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = H('p'), .Host = "192.168.1.5", .Port = 7000, .Name = "pea"}));
    ASSERT_TRUE(repo_->Peers().AddPeerAddr(H('p'), "203.0.113.9", 7000, "hello"));
    ASSERT_TRUE(repo_->Peers().AddPeerAddr(H('p'), "100.64.0.7", 7000, "hello"));
    repo_->Peers().MarkAddrOK(H('p'), "100.64.0.7", 7000);
    // The success moved the peer there; its first address becomes the current one again.
    ASSERT_TRUE(repo_->DB().Exec("UPDATE known_peers SET host = '192.168.1.5' WHERE node_id = ?", H('p')));
    // Three failures reach the threshold, and with no success on record the 2-minute gap is not
    // asked for, so the address is down at once.
    for (int i = 0; i < 3; ++i) repo_->Peers().MarkAddrFail(H('p'), "192.168.1.5", 7000);
  }
  // Reads the peer anew on each call, since a successful dial changes its host. Index 0 is the
  // right one while the fixture's peer is the only one known.
  repo::PeerInfo Peer() { return repo_->Peers().KnownPeers(0)->at(0); }
};

TEST_F(RankedDial, CurrentAddressFirstWithItsRecord) {
  const auto addrs = candidateAddrs(*repo_, Peer());
  // The current address leads although it is down; ranking applies to the other two.
  EXPECT_THAT(Where(addrs), ElementsAre("192.168.1.5:7000", "100.64.0.7:7000", "203.0.113.9:7000"));
  EXPECT_EQ(addrs[0].Fails, 3);
  EXPECT_EQ(addrs[0].LearnedFrom, "hello");

  // A peer whose current address has no record still starts with it.
  const auto bare = candidateAddrs(*repo_, {.NodeID = H('q'), .Host = "", .Port = 0});
  EXPECT_THAT(Where(bare), ElementsAre(":0"));
}

TEST_F(RankedDial, TriesDownAddressesAndRecordsEveryOutcome) {
  ASSERT_TRUE(peerDown(candidateAddrs(*repo_, Peer())[0]));
  std::vector<std::string> tried;
  auto dial = [&tried](const std::string& host, int port) -> base::Result<void> {
    tried.push_back(host + ":" + std::to_string(port));
    if (host == "203.0.113.9") return base::Ok();
    return base::Errorf("{}: refused", host);
  };
  ASSERT_TRUE(WithRankedDial(*repo_, Peer(), dial));
  EXPECT_THAT(tried, ElementsAre("192.168.1.5:7000", "100.64.0.7:7000", "203.0.113.9:7000"));
  std::map<std::string, repo::PeerAddr> by;
  for (const auto& a : repo_->Peers().PeerAddrs(H('p'))) by[a.Host] = a;
  // Three failures from the setup and one from this walk.
  EXPECT_EQ(by["192.168.1.5"].Fails, 4);
  EXPECT_EQ(by["100.64.0.7"].Fails, 1);
  EXPECT_GT(by["100.64.0.7"].LastFail, 0);
  EXPECT_EQ(by["203.0.113.9"].Fails, 0);
  EXPECT_GT(by["203.0.113.9"].LastOk, 0);
  // The success also made the answering address the peer's current one, so the next walk starts
  // there and ends at 192.168.1.5.
  EXPECT_EQ(Peer().Host, "203.0.113.9");

  auto none = WithRankedDial(*repo_, Peer(), [](const std::string& host, int) -> base::Result<void> {
    return base::Errorf("{}: refused", host);
  });
  ASSERT_FALSE(none);
  // The last candidate's failure: the one that never answered.
  EXPECT_EQ(none.error().Text(), "192.168.1.5: refused");
}

TEST_F(RankedDial, ReachablePeersLeaveOutDownAndAddresslessOnes) {
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = H('f'), .Host = "10.0.0.2", .Port = 7000, .Name = "fresh"}));
  // One failure is below the threshold of 3, so the peer stays in, but a failure later than any
  // success puts it in the second group.
  repo_->Peers().MarkAddrFail(H('f'), "10.0.0.2", 7000);
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = H('g'), .Host = "10.0.0.3", .Port = 7000, .Name = "good"}));
  repo_->Peers().MarkAddrOK(H('g'), "10.0.0.3", 7000);
  // A port without a host is not enough; this peer is dropped before its address record is looked
  // at.
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = H('n'), .Host = "", .Port = 7000, .Name = "nowhere"}));
  std::vector<std::string> names;
  for (const auto& p : ReachablePeers(*repo_)) names.push_back(p.Name);
  // pea is down at its current address; fresh's last dial failed, so it comes after good.
  EXPECT_THAT(names, ElementsAre("good", "fresh"));
}

}  // namespace
}  // namespace kestrune::lake
