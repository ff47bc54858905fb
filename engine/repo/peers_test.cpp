/*
 * Runs the peer book against a store from the StoreTest fixture, and checks the address classes
 * and ranking as plain functions. The store tests write through RememberPeer, AddPeerAddr and the
 * two Mark calls, then read back through KnownPeer, KnownPeers and PeerAddrs, or by direct SQL
 * where the getters would hide the stored form. Together they pin down which call may change which
 * column: hellos refresh facts, successful dials move the address, and neither erases the other's
 * work. The ranking tests use made-up times, so they do not depend on the clock.
 */
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/repo/repo_internal.h"
#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using testing::StoreTest;

// Node ids in these tests are one character repeated 64 times, so another character gives another
// node.
const std::string kNode = std::string(64, 'a');

// The helpers read back through the public getters, so each use also tests the reading side.
class PeersTest : public StoreTest {
 protected:
  // The peer as KnownPeer reads it, checked to be the row the listing holds.
  PeerInfo Known(const std::string& node) {
    auto one = repo_->Peers().KnownPeer(node);
    EXPECT_TRUE(one) << one.error().Text();
    // A limit of 0 lists every peer, so the node cannot be missing merely because it was cut off.
    auto peers = repo_->Peers().KnownPeers(0);
    EXPECT_TRUE(peers) << peers.error().Text();
    for (const auto& p : *peers) {
      if (p.NodeID != node) continue;
      // The order of the conditions matters: the result and then the optional are checked before
      // being dereferenced twice.
      EXPECT_TRUE(one && *one && Fields(**one) == Fields(p)) << "KnownPeer and KnownPeers disagree on " << node;
      return p;
    }
    ADD_FAILURE() << "no known peer " << node;
    // ADD_FAILURE does not stop the test, so a default peer is returned and the caller's own
    // expectations still run.
    return {};
  }
  // PeerInfo has no comparison of its own here, so two peers are compared as text. A field added
  // to PeerInfo must be added to this string too, or a disagreement in it would go unnoticed.
  static std::string Fields(const PeerInfo& p) {
    return fmt::format("{} {}:{} {} {} {} {} {} {} {} {} {} {} {} {}", p.NodeID, p.Host, p.Port, p.Name, p.XferPort,
                       p.WireTls, p.KeyHolder, p.Version, p.DhtPort, p.QuicHost, p.QuicPort, p.QuicPub, p.Res,
                       p.LastSeen, p.QuicN);
  }
  // Finds one address by host and port in the ranked list, and reports a failure with a default
  // record when it is not there.
  PeerAddr Addr(const std::string& node, const std::string& host, int port) {
    for (const auto& a : repo_->Peers().PeerAddrs(node)) {
      if (a.Host == host && a.Port == port) return a;
    }
    ADD_FAILURE() << "no address " << host << ":" << port;
    return {};
  }
};

// The first hello sets every fact and the second leaves most of them at their unannounced values,
// which become NULL and lose to the stored ones in COALESCE. WireTls = 0 is the exception that
// must get through.
TEST_F(PeersTest, AHelloKeepsStoredFactsItDoesNotMention) {
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = kNode,
                                   .Host = "10.0.0.5",
                                   .Port = 7400,
                                   .Name = "alpha",
                                   .XferPort = 7401,
                                   .WireTls = 1,
                                   .KeyHolder = 1,
                                   .Version = "2.171",
                                   .DhtPort = 6881,
                                   .QuicHost = "203.0.113.9",
                                   .QuicPort = 7402,
                                   .QuicPub = 40001,
                                   .Res = "cpu=8",
                                   .QuicN = 4}));
  // Only the name and a known "does not speak the secure wire" this time.
  ASSERT_TRUE(repo_->Peers().RememberPeer(
      {.NodeID = kNode, .Host = "10.0.0.6", .Port = 7400, .Name = "alpha2", .WireTls = 0}));
  const PeerInfo p = Known(kNode);
  EXPECT_EQ(p.Name, "alpha2");
  EXPECT_EQ(p.WireTls, 0);  // 0 is a known value, not an absent one
  EXPECT_EQ(p.Version, "2.171");
  EXPECT_EQ(p.XferPort, 7401);
  EXPECT_EQ(p.KeyHolder, 1);
  EXPECT_EQ(p.DhtPort, 6881);
  EXPECT_EQ(p.QuicHost, "203.0.113.9");
  EXPECT_EQ(p.QuicPort, 7402);
  EXPECT_EQ(p.QuicPub, 40001);
  EXPECT_EQ(p.QuicN, 4);
  EXPECT_EQ(p.Res, "cpu=8");
  EXPECT_GT(p.LastSeen, 0);
  // Host and port stay as first announced; both announced addresses are kept.
  EXPECT_EQ(p.Host, "10.0.0.5");
  // The second hello came from another host, which adds a row to peer_addrs although the peer's
  // own host does not move.
  EXPECT_EQ(repo_->Peers().PeerAddrs(kNode).size(), 2u);
  EXPECT_EQ(Addr(kNode, "10.0.0.6", 7400).LearnedFrom, "hello");
}

TEST_F(PeersTest, FactsNeverAnnouncedReadAsUnannounced) {
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = kNode, .Host = "h", .Port = 1, .Name = "n"}));
  // The columns are checked by SQL because KnownPeer returns the same defaults for NULL as for a
  // stored 0, -1 or 1. Only NULL lets a later hello keep what is stored.
  EXPECT_EQ(Value(*repo_,
                  "SELECT count(*) FROM known_peers WHERE xfer_port IS NULL AND "
                  "wire_tls IS NULL AND key_holder IS NULL AND version IS NULL AND "
                  "dht_port IS NULL AND quic_host IS NULL AND quic_port IS NULL AND "
                  "quic_pub IS NULL AND quic_n IS NULL AND res IS NULL"),
            "1");
  const PeerInfo p = Known(kNode);
  EXPECT_EQ(p.WireTls, -1);
  EXPECT_EQ(p.KeyHolder, -1);
  EXPECT_EQ(p.QuicN, 1);
  EXPECT_EQ(p.XferPort, 0);
  EXPECT_EQ(p.Version, "");
}

// Covers the two ways an address can be incomplete, an empty host and port 0. AddPeerAddr then
// stores nothing and still succeeds, and the known_peers row is written all the same.
TEST_F(PeersTest, APeerWithoutAnAddressIsRecordedWithoutOne) {
  char id = '1';
  for (auto [host, port] : std::vector<std::pair<std::string, int>>{{"", 7400}, {"10.0.0.1", 0}}) {
    // The id advances on each pass, so the second case gets a node of its own and cannot find the
    // row of the first.
    const std::string node(64, id++);
    ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = node, .Host = host, .Port = port, .Name = "x"}));
    EXPECT_EQ(Known(node).Name, "x");
    EXPECT_TRUE(repo_->Peers().PeerAddrs(node).empty()) << host << ":" << port;
  }
}

// The refusal comes before either table is written, hence both counts are 0.
TEST_F(PeersTest, APeerWithoutANodeIdIsNotRecorded) {
  auto r = repo_->Peers().RememberPeer({.NodeID = "", .Host = "10.0.0.1", .Port = 7400, .Name = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "remembering a peer: it announced no node id");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM known_peers"), "0");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM peer_addrs"), "0");
  // The Mark calls return nothing, so the row count below is the only sign that they ignored the
  // empty id. AddPeerAddr, in contrast to RememberPeer, reports success for it.
  repo_->Peers().MarkAddrOK("", "10.0.0.1", 7400);
  repo_->Peers().MarkAddrFail("", "10.0.0.1", 7400);
  ASSERT_TRUE(repo_->Peers().AddPeerAddr("", "10.0.0.1", 7400, "hello"));
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM peer_addrs"), "0");
}

TEST_F(PeersTest, ASuccessfulDialMovesThePeersAddress) {
  ASSERT_TRUE(
      repo_->Peers().RememberPeer({.NodeID = kNode, .Host = "10.0.0.5", .Port = 7400, .Name = "a"}));
  // This address was never announced, so the call has to insert it as well as make it the peer's
  // current one.
  repo_->Peers().MarkAddrOK(kNode, "198.51.100.7", 9000);
  EXPECT_EQ(Known(kNode).Host, "198.51.100.7");
  EXPECT_EQ(Known(kNode).Port, 9000);
  // A later hello announcing the old address does not move it back.
  ASSERT_TRUE(
      repo_->Peers().RememberPeer({.NodeID = kNode, .Host = "10.0.0.5", .Port = 7400, .Name = "a"}));
  EXPECT_EQ(Known(kNode).Host, "198.51.100.7");
  const PeerAddr a = Addr(kNode, "198.51.100.7", 9000);
  EXPECT_EQ(a.LearnedFrom, "dial");
  EXPECT_GT(a.LastOk, 0);
}

TEST_F(PeersTest, FailuresCountUntilASuccessWhichKeepsTheLastFailure) {
  // No hello came first: dial results are recorded even for a node that has no known_peers row.
  for (int i = 0; i < 3; ++i) repo_->Peers().MarkAddrFail(kNode, "203.0.113.1", 7400);
  PeerAddr a = Addr(kNode, "203.0.113.1", 7400);
  EXPECT_EQ(a.Fails, 3);
  EXPECT_EQ(a.LearnedFrom, "dial");
  EXPECT_EQ(a.LastOk, 0);
  // Kept to show below that a success clears the count but not the time of the last failure.
  const std::int64_t last_fail = a.LastFail;
  EXPECT_GT(last_fail, 0);

  repo_->Peers().MarkAddrOK(kNode, "203.0.113.1", 7400);
  a = Addr(kNode, "203.0.113.1", 7400);
  EXPECT_EQ(a.Fails, 0);
  EXPECT_EQ(a.LastFail, last_fail);
  EXPECT_GT(a.LastOk, 0);

  // Adding a known address leaves it as it is.
  ASSERT_TRUE(repo_->Peers().AddPeerAddr(kNode, "203.0.113.1", 7400, "hello"));
  // The row was created by a dial, so a later "hello" for the same address is ignored and
  // LearnedFrom does not change.
  EXPECT_EQ(Addr(kNode, "203.0.113.1", 7400).LearnedFrom, "dial");
  EXPECT_EQ(Addr(kNode, "203.0.113.1", 7400).LastOk, a.LastOk);
}

// These peers announce no address, which leaves them out of peer_addrs but not out of the listing.
TEST_F(PeersTest, KnownPeersNewestFirstWithinTheLimit) {
  for (char c : {'1', '2', '3'}) {
    ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = std::string(64, c), .Name = std::string(1, c)}));
  }
  // The three hellos may fall within one millisecond, which would leave their order open. Fixed
  // times of 300 for "2", 200 for "1" and 100 for "3" make newest first read "213".
  ASSERT_TRUE(
      repo_->DB().Exec("UPDATE known_peers SET last_seen = CASE name WHEN '1' THEN 200 "
                       "WHEN '2' THEN 300 ELSE 100 END"));
  struct Case {
    int limit;
    std::string names;
  };
  // 0 and -5 both mean no limit, 1 and 2 cut the list, and 9 is more than there are peers.
  for (const Case& c :
       std::vector<Case>{{0, "213"}, {-5, "213"}, {1, "2"}, {2, "21"}, {9, "213"}}) {
    auto peers = repo_->Peers().KnownPeers(c.limit);
    ASSERT_TRUE(peers) << peers.error().Text();
    std::string names;
    for (const auto& p : *peers) names += p.Name;
    EXPECT_EQ(names, c.names) << "limit " << c.limit;
  }
  auto none = repo_->Peers().KnownPeer(std::string(64, '9'));
  ASSERT_TRUE(none) << none.error().Text();
  // An unknown node is a successful read with nothing in it, not an error.
  EXPECT_FALSE(*none);
}

TEST(Peers, AddrClass) {
  struct Case {
    std::string host;
    int cls;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", 0},
      {"172.16.0.1", 0},
      {"172.31.255.255", 0},
      {"172.32.0.1", 2},
      {"192.168.1.10", 0},
      {"fd12::1", 0},
      {"fc00::", 0},
      {"::ffff:192.168.0.1", 0},
      {"100.64.0.1", 1},
      {"100.127.255.254", 1},
      {"100.128.0.1", 2},
      {"100.63.0.1", 2},
      {"::ffff:100.100.1.1", 1},
      {"8.8.8.8", 2},
      {"127.0.0.1", 2},
      {"169.254.1.1", 2},
      {"fe80::1", 2},
      {"::1", 2},
      {"2001:db8::1", 2},
      {"example.com", 2},
      {"", 2},
      {"10.0.0.1:7400", 2},
      {"[fd00::1]", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(addrClass(c.host), c.cls) << c.host;
}

// Address histories and the order they are dialled in.
TEST(Peers, RankAddrsOrdersHistoriesForDialling) {
  // Only the order of the times matters, and 0 stands for "never". The gap is one hour in
  // milliseconds.
  constexpr std::int64_t kHourAgo = 1'000'000, kNow = kHourAgo + 3'600'000;
  struct Hist {
    std::string host;
    std::int64_t ok, fail;
  };
  struct Case {
    std::string name;
    std::vector<Hist> in;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"ever succeeded before never succeeded",
       {{"never", 0, 0}, {"hour-ago", kHourAgo, 0}},
       {"hour-ago", "never"}},
      {"latest success first, whatever its failures",
       {{"old-ok", kHourAgo, 0}, {"new-ok", kNow, kNow + 1}},
       {"new-ok", "old-ok"}},
      {"never failed before failed",
       {{"failed", 0, kHourAgo}, {"fresh", 0, 0}},
       {"fresh", "failed"}},
      {"older failure first",
       {{"recent-fail", 0, kNow}, {"old-fail", 0, kHourAgo}},
       {"old-fail", "recent-fail"}},
      {"equal histories by address class",
       {{"example.com", 0, 0}, {"8.8.8.8", 0, 0}, {"100.64.3.4", 0, 0}, {"192.168.1.2", 0, 0}},
       {"192.168.1.2", "100.64.3.4", "example.com", "8.8.8.8"}},
      {"history before class",
       {{"192.168.1.2", 0, kHourAgo}, {"8.8.8.8", 0, 0}},
       {"8.8.8.8", "192.168.1.2"}},
      {"mixed",
       {{"10.0.0.1", 0, kNow},
        {"host.example", kHourAgo, kNow},
        {"8.8.4.4", 0, 0},
        {"100.64.0.9", kNow, 0},
        {"10.0.0.2", 0, 0},
        {"172.16.0.3", 0, kHourAgo}},
       {"100.64.0.9", "host.example", "10.0.0.2", "8.8.4.4", "172.16.0.3", "10.0.0.1"}},
  };
  for (const auto& c : cases) {
    std::vector<PeerAddr> addrs;
    for (const auto& h : c.in)
      addrs.push_back({.Host = h.host, .Port = 1, .LastOk = h.ok, .LastFail = h.fail});
    RankAddrs(addrs);
    std::vector<std::string> got;
    for (const auto& a : addrs) got.push_back(a.Host);
    EXPECT_EQ(got, c.order) << c.name;
  }
}

TEST_F(PeersTest, PeerAddrsComeInDiallingOrder) {
  for (const char* host : {"8.8.8.8", "192.168.0.2", "100.64.0.2"}) {
    ASSERT_TRUE(repo_->Peers().AddPeerAddr(kNode, host, 7400, "hello"));
  }
  // The same host on another port is a row of its own, so the failure marked next on port 7400
  // does not hold back port 7399.
  ASSERT_TRUE(repo_->Peers().AddPeerAddr(kNode, "192.168.0.2", 7399, "hello"));
  repo_->Peers().MarkAddrFail(kNode, "192.168.0.2", 7400);
  std::vector<std::string> got;
  for (const auto& a : repo_->Peers().PeerAddrs(kNode))
    got.push_back(a.Host + ":" + std::to_string(a.Port));
  // The three addresses that never failed come by class, 0, 1 and 2. The failed one is last
  // although it is private.
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.0.2:7399", "100.64.0.2:7400", "8.8.8.8:7400",
                                           "192.168.0.2:7400"}));
  // One success outranks everything that never succeeded, whatever its class.
  repo_->Peers().MarkAddrOK(kNode, "8.8.8.8", 7400);
  EXPECT_EQ(repo_->Peers().PeerAddrs(kNode).front().Host, "8.8.8.8");
  EXPECT_TRUE(repo_->Peers().PeerAddrs(std::string(64, 'b')).empty());
}

TEST_F(PeersTest, PeersAreNeverOperations) {
  // The high mark of the operation log must be the same after all three kinds of write, as peers
  // are local to the node.
  const std::int64_t before = repo_->OpsHigh();
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = kNode, .Host = "10.0.0.5", .Port = 7400}));
  repo_->Peers().MarkAddrOK(kNode, "10.0.0.5", 7400);
  repo_->Peers().MarkAddrFail(kNode, "10.0.0.6", 7400);
  EXPECT_EQ(repo_->OpsHigh(), before);
}

}  // namespace
}  // namespace kestrune::repo
