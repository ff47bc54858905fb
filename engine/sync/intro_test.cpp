#include "engine/sync/intro.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/sync/dial.h"
#include "engine/sync/round.h"
#include "engine/sync/testing/keys.h"
#include "engine/sync/testing/served.h"
#include "engine/sync/testing/session_client.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using testing::Served;

bencode::List texts(std::initializer_list<bencode::Value> l) { return bencode::List(l); }

TEST(ParseIntroduction, Table) {
  const std::string none = "connect message names no address to punch to";
  const struct {
    const char* name;
    bencode::Dict d;
    std::vector<std::string> addrs;
    PunchToken token;
    std::string err;
  } cases[] = {
      {"addrs in order", {{"node", "n1"}, {"addrs", texts({"1.1.1.1:1", "2.2.2.2:2"})}, {"addr", "3.3.3.3:3"}, {"token", 7}},
       {"1.1.1.1:1", "2.2.2.2:2"}, 7, ""},
      {"empty addrs falls back to addr", {{"node", "n1"}, {"addrs", texts({})}, {"addr", "1.2.3.4:5000"}},
       {"1.2.3.4:5000"}, 0, ""},
      {"entries of other kinds skipped", {{"addrs", texts({5, "1.2.3.4:5000", texts({"x"})})}}, {"1.2.3.4:5000"}, 0, ""},
      {"token keeps its lower 32 bits", {{"addr", "1.2.3.4:5000"}, {"token", (std::int64_t{1} << 32) + 1}},
       {"1.2.3.4:5000"}, 1, ""},
      {"neither", {{"node", "n2"}, {"token", 9}}, {}, 9, none},
      {"addr not a text", {{"node", "n2"}, {"addr", 4}}, {}, 0, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [in, err] = ParseIntroduction(c.d);
    EXPECT_EQ(in.Addrs, c.addrs);
    EXPECT_EQ(in.Token, c.token);
    EXPECT_EQ(in.NodeID, TextKey(c.d, "node"));
    EXPECT_EQ(in.Addr(), c.addrs.empty() ? "" : c.addrs.front());
    EXPECT_EQ(err ? err->Text() : "", c.err);
  }
}

TEST(ObservedAddr, PutInFrontUnlessListed) {
  using L = std::vector<std::string>;
  const struct {
    std::string remote;
    L addrs, want;
  } cases[] = {
      {"5.6.7.8:40000", {"10.0.0.2:7000"}, {"5.6.7.8:7000", "10.0.0.2:7000"}},
      {"5.6.7.8:40000", {"5.6.7.8:7000"}, {"5.6.7.8:7000"}},
      {"5.6.7.8:40000", {"10.0.0.2:7000", "5.6.7.8:7000"}, {"10.0.0.2:7000", "5.6.7.8:7000"}},
      {"[2001:db8::1]:40000", {"10.0.0.2:7000"}, {"[2001:db8::1]:7000", "10.0.0.2:7000"}},
      {"5.6.7.8:40000", {"no-port"}, {"no-port"}},
      {"no-port", {"10.0.0.2:7000"}, {"10.0.0.2:7000"}},
      {"5.6.7.8:40000", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withObservedAddr(c.remote, c.addrs), c.want) << c.remote;
  }
}

TEST(Introductions, ANodeOfThisSystemNeitherAnswersConnectNorRelays) {
  Served peer;
  peer.Start();
  Dialler d;
  auto connect = d.RequestOnce("127.0.0.1", peer.srv->Port(), "corvale",
                               {{"t", kMsgConnect}, {"node", "n"}, {"addr", "1.2.3.4:5"}, {"token", 1}}, 1s);
  ASSERT_FALSE(connect);
  EXPECT_TRUE(connect.error().Is(base::net::kTimeout)) << connect.error().Text();
  auto rv = d.RequestOnce("127.0.0.1", peer.srv->Port(), "corvale",
                          {{"t", kMsgRendezvous}, {"target", "n"}, {"addr", "1.2.3.4:5"}}, 5s);
  ASSERT_TRUE(rv) << rv.error().Text();
  EXPECT_EQ(TypeOf(*rv), kMsgPunchError);
  EXPECT_EQ(TextKey(*rv, "error"), "this node does not relay");
}

// Punching sends UDP wherever an introduction points: only a session that
// proved a known peer's id on the secure wire reaches the handler.
TEST(Introductions, ConnectReachesTheHandlerOnlyFromAProvenKnownPeer) {
  const testing::Keys server = testing::FreshKeys(), known = testing::FreshKeys(), stranger = testing::FreshKeys();
  const std::string no_proof = "punch refused: the requester proved no node id on the secure wire";
  const std::string unknown = "punch refused: " + stranger.id.substr(0, 10) + "… is no known peer";
  const bencode::Dict intro{{"t", kMsgConnect}, {"node", "n1"}, {"addrs", texts({"1.2.3.4:5000"})}, {"token", 3}};
  const struct {
    const char* name;
    const testing::Keys* keys;  // none opens a plain session
    bool knows;                 // whether the server has a KnownPeer hook
    bencode::Dict request;
    std::string refusal;  // "" for an acknowledgement
  } cases[] = {
      {"plain", nullptr, true, intro, no_proof},
      {"a proven stranger", &stranger, true, intro, unknown},
      {"a proven peer with nobody known", &known, false, intro, "punch refused: " + known.id.substr(0, 10) + "… is no known peer"},
      {"a proven known peer naming no address", &known, true, {{"t", kMsgConnect}, {"node", "n1"}},
       "connect message names no address to punch to"},
      {"a proven known peer", &known, true, intro, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served peer;
    peer.srv.Options.PrivSeed = server.seed;
    peer.srv.Options.Pub = server.pub;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Introduction> punched;
    peer.srv.Hooks.OnConnect = [&](const Introduction& in) -> base::Result<void> {
      std::lock_guard lock(mu);
      punched.push_back(in);
      cv.notify_all();
      return base::Errorf("no answer");
    };
    if (c.knows) peer.srv.Hooks.KnownPeer = [&](const std::string& id) { return id == known.id; };
    peer.Start();
    std::optional<SecCfg> sec;
    if (c.keys) sec = SecCfg{.PrivSeed = c.keys->seed, .Pub = c.keys->pub, .ExpectNodeID = server.id};
    testing::SessionClient session(peer.srv->Port(), sec);
    session.Send(c.request);
    const bencode::Dict answer = session.Next();
    if (!c.refusal.empty()) {
      EXPECT_EQ(TypeOf(answer), kMsgPunchError);
      EXPECT_EQ(TextKey(answer, "error"), c.refusal);
      // Every task of the server has ended: the handler was never called.
      ASSERT_TRUE(peer.srv->Shutdown(std::chrono::steady_clock::now() + 20s));
      std::lock_guard lock(mu);
      EXPECT_TRUE(punched.empty());
      continue;
    }
    EXPECT_EQ(TypeOf(answer), kMsgConnect);
    EXPECT_EQ(IntKey(answer, "ack"), 1);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !punched.empty(); }));
    EXPECT_EQ(punched[0].NodeID, "n1");
    EXPECT_EQ(punched[0].Addrs, std::vector<std::string>{"1.2.3.4:5000"});
    EXPECT_EQ(punched[0].Token, 3u);
    lock.unlock();
    EXPECT_NE(peer.lines.Wait("peer server: punch to [1.2.3.4:5000] failed: no answer"), "");
  }
}

TEST(Introductions, RendezvousIsRelayedAndAnswered) {
  Served peer;
  std::vector<std::string> relayed;
  std::int64_t relayed_token = 0;
  peer.srv.Hooks.OnRendezvous = [&](const std::string& target, const std::vector<std::string>& addrs,
                              std::int64_t token) -> base::Result<std::vector<std::string>> {
    if (target == "unknown") return base::Errorf("target not connected");
    relayed = addrs;
    relayed_token = token;
    return std::vector<std::string>{"9.9.9.9:1", "8.8.8.8:2"};
  };
  peer.Start();
  Dialler d;
  const int port = peer.srv->Port();

  auto intro = d.RequestOnce(
      "127.0.0.1", port, "corvale",
      {{"t", kMsgRendezvous}, {"target", "t1"}, {"addrs", texts({"10.0.0.2:7000"})}, {"token", (std::int64_t{1} << 32) + 5}},
      5s);
  ASSERT_TRUE(intro) << intro.error().Text();
  EXPECT_EQ(relayed, (std::vector<std::string>{"127.0.0.1:7000", "10.0.0.2:7000"}));
  EXPECT_EQ(relayed_token, (std::int64_t{1} << 32) + 5);
  EXPECT_EQ(TypeOf(*intro), kMsgConnect);
  EXPECT_EQ(TextKey(*intro, "node"), "t1");
  EXPECT_EQ(IntKey(*intro, "token"), 5);
  EXPECT_EQ(TextKey(*intro, "addr"), "9.9.9.9:1");
  auto [back, err] = ParseIntroduction(*intro);
  EXPECT_FALSE(err);
  EXPECT_EQ(back.Addrs, (std::vector<std::string>{"9.9.9.9:1", "8.8.8.8:2"}));

  auto refused = d.RequestOnce("127.0.0.1", port, "corvale",
                               {{"t", kMsgRendezvous}, {"target", "unknown"}, {"addr", "10.0.0.2:7000"}}, 5s);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(TypeOf(*refused), kMsgPunchError);
  EXPECT_EQ(TextKey(*refused, "error"), "target not connected");
}

}  // namespace
}  // namespace kestrune::sync
