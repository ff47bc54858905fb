/*
 * Runs nodes in temporary folders and checks what they start, refuses, log and leave behind. Most
 * tests begin with Plain, a configuration with the peer server and sync loop off, and switch on
 * just the part under test. Sync and stop timing is tested by replacing the round seam with
 * HeldRounds, which can block a pass, and the clock with a manual one; HeldPass combines the two.
 * Pair and OnLoopback instead run peer servers on loopback ports to test channels, syncing and
 * seeding over connections.
 */
#include "engine/node/node.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/http/client.h"
#include "base/manual_clock.h"
#include "base/net/net.h"
#include "engine/access/access.h"
#include "engine/channel/channel.h"
#include "engine/invite/testing/inviter.h"
#include "engine/invite/testing/port_lock.h"
#include "engine/lake/tables/follow.h"
#include "engine/node/node_internal.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"
#include "engine/sync/messages.h"
#include "engine/sync/testing/lines.h"
#include "engine/ui/server.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"
#include "engine/xfer/fetch.h"
#include "engine/xfer/testing/probe.h"
#include "engine/xfer/torrent.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::node {
namespace {

using namespace std::chrono_literals;
using zelt::testkit::ScopedEnv;
using zelt::testkit::TempDir;
using kestrune::sync::testing::Lines;

// Permission bits only, without the file type, so the result compares directly with 0700 or 0600;
// -1 when the path cannot be examined.
int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Negative SyncEvery means no sync loop, so a pass runs only when a test calls Sync. API stays 0,
// so a loopback listener on a picked port does start, and channels stay on.
Config Plain(const std::string& dir, base::Logf log) {
  Config c;
  c.Dir = dir;
  c.Library = "corvale";
  c.Name = "box";
  c.Listen = -1;
  c.SyncEvery = -1s;
  c.Log = std::move(log);
  return c;
}

// Gives a started node a text of its own, so an unexpected success shows up as a failed comparison
// instead of reading an error that is not there.
std::string Err(const base::Result<std::unique_ptr<Node>>& r) { return r ? "<started>" : r.error().Text(); }

TEST(NodeStartTest, RefusalsAndWhatTheyLeave) {
  TempDir tmp("node");
  const std::string empty = tmp.Join("empty/inner");
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {"no folder", [](Config& c) { c.Dir.clear(); }, "node.Start: Dir or Repo is required"},
      {"no library named", [](Config& c) { c.Library.clear(); },
       "node.Start: " + empty + " holds no library yet: set Library to make one, or Join to join one"},
      {"a link that is not one", [](Config& c) { c.Join = "https://example.com/corvale"; },
       "node.Start: Join: not a lirso:// link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so one left by an earlier case cannot change the
    // outcome.
    std::filesystem::remove_all(tmp.Join("empty"));
    Config cfg = Plain(empty, {});
    c.edit(cfg);
    EXPECT_EQ(Err(Node::Start(cfg)), c.want);
    // The folder itself may exist by now, since it is made before the link and the library name
    // are checked; only the store inside it must be absent.
    EXPECT_FALSE(std::filesystem::exists(empty + "/.lirso")) << "no library was made";
  }
  // The folder of a refused start without a library is made, for the user's next try.
  EXPECT_EQ(ModeOf(empty), 0700);
}

TEST(NodeStartTest, AJoinLinkMakesTheFolderAMemberOfTheLinksLibrary) {
  TempDir tmp("node");
  // The join's endpoint asks a STUN server on loopback that never answers, not the public ones.
  ScopedEnv stun("LIRSO_STUN_SERVERS", "127.0.0.1:" + std::to_string(zelt::testkit::ClosedUDPPort()));
  invite::testing::JoinPortLock lock;
  invite::testing::Inviter inviter(tmp);
  // The library must take the link's name both when Library is empty and when it names something
  // else, as Join is tried first.
  for (const std::string library : {"", "ignored"}) {
    SCOPED_TRACE("Library \"" + library + "\"");
    Lines lines;
    // A folder per case ("joined", "joinedignored"): in a shared one the second start would find a
    // store and open it without joining.
    Config cfg = Plain(tmp.Join("joined" + library), lines.Log());
    cfg.Library = library;
    cfg.Join = inviter.Link();
    auto n = Node::Start(cfg);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ((*n)->Repo().Config().Library, "corvale");
    EXPECT_EQ((*n)->Repo().Catalog().ListFiles(false).value().size(), 3u);
    EXPECT_TRUE(lines.Has("initialised library \"corvale\" here as node box"));
    bool known = false;
    const auto peers = (*n)->Repo().Peers().KnownPeers(0).value();
    // Sync dials only peers the library knows, so the inviter has to be among them after the join.
    for (const auto& p : peers) known = known || p.NodeID == inviter.ID();
    EXPECT_TRUE(known) << "the node's sync loop keeps the library in step with the inviter";
    EXPECT_TRUE((*n)->Stop(base::Context()));
  }
}

TEST(NodeStartTest, InvitationsNameThisNodesLibrary) {
  TempDir tmp("node");
  struct Case {
    std::string name;
    int listen;
    std::string forwarded;
    std::string error;  // "" for a link
  };
  // All cases use one folder: the first creates the library and the later ones open it. The case
  // that yields a link comes first, so exactly one token is expected there.
  for (const Case& c : {
           Case{"no peer server, forwarded", -1, "192.0.2.7:7000", ""},
           Case{"no peer server", -1, "",
                "no node is running here — start it with `kestrune ui --nat` (or give a host:port for a port you "
                "forwarded)"},
           Case{"peer server without a mapping", 0, "",
                "the node is running without --nat and has no public UDP address yet; wait a few seconds, or "
                "restart it with `kestrune ui --nat`, or give a host:port you forwarded"},
       }) {
    SCOPED_TRACE(c.name);
    Config cfg = Plain(tmp.Join("lib"), {});
    // With 0 the peer server listens on a picked port. The node then counts as running, and the
    // refusal changes from "no node is running" to the missing public address.
    cfg.Listen = c.listen;
    auto n = Node::Start(cfg);
    ASSERT_TRUE(n) << n.error().Text();
    auto link = (*n)->Invite(c.forwarded);
    if (c.error.empty()) {
      ASSERT_TRUE(link) << link.error().Text();
      auto inv = invite::Parse(*link);
      ASSERT_TRUE(inv) << inv.error().Text();
      // The link must carry the forwarded address, not a port of this node, which has no peer
      // server in this case.
      EXPECT_EQ(inv->Host + ":" + std::to_string(inv->Port), c.forwarded);
      EXPECT_EQ(inv->Library, "corvale");
      EXPECT_EQ(inv->NodeID, (*n)->Repo().Config().NodeID);
      EXPECT_EQ(invite::readIssued(tmp.Join("lib")).size(), 1u) << "the token is kept in the library's store folder";
    } else {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().Text(), c.error);
    }
    // Closes the library before the next case opens the same folder.
    EXPECT_TRUE((*n)->Stop(base::Context()));
  }
}

TEST(NodeStartTest, StartsStopsAndStartsAgainAsTheSameNode) {
  TempDir tmp("node");
  const std::string dir = tmp.Join("lib");
  struct Case {
    std::string name;
    int api;
    std::string api_line;  // what the start line shows for the API; "*" for the address
  } cases[] = {{"API on a picked port", 0, "*"}, {"no API listener", -1, "off"}};
  // Set by the first run and compared in the second, which opens the existing folder rather than
  // creating a library.
  std::string first_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    Config cfg = Plain(dir, lines.Log());
    cfg.API = c.api;
    auto n = Node::Start(cfg);
    ASSERT_TRUE(n) << n.error().Text();
    const std::string addr = (*n)->Addr();
    if (c.api_line == "*") {
      EXPECT_TRUE(addr.starts_with("http://127.0.0.1:")) << addr;
    } else {
      EXPECT_EQ(addr, "");
    }
    // Without a peer server syncPort_ keeps its 0, and the API is told the same.
    EXPECT_EQ((*n)->APIServer().Options().WirePort, 0);
    EXPECT_EQ((*n)->Port(), 0);
    const auto& rc = (*n)->Repo().Config();
    EXPECT_EQ((*n)->APIServer().Options().Library, "corvale") << "invitations and pushes name the library";
    EXPECT_EQ((*n)->APIServer().Options().Identity.NodeID, rc.NodeID);
    if (first_id.empty()) first_id = rc.NodeID;
    EXPECT_EQ(rc.NodeID, first_id) << "the folder keeps the node's id";
    // The address in the start line is the one Addr gives, so a picked port can be read from the
    // log.
    const std::string want = fmt::format("node box of library \"corvale\" is up (sync off, api {})",
                                         c.api_line == "*" ? addr : c.api_line);
    EXPECT_TRUE(lines.Has(want)) << want;

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE((*n)->Stop(base::Context()));
    EXPECT_TRUE((*n)->Stop(base::Context())) << "a second stop does nothing";
    // Covers both calls. The bound is far above what an idle node needs and only catches a stop
    // that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // addr_ is not cleared when the listener closes.
    EXPECT_EQ((*n)->Addr(), addr) << "the accessors answer after the stop";
  }
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(dir + "/.lirso/config.json"), 0600);
}

TEST(NodeStartTest, TheAPIServesOffLoopbackOnlyBehindAnAllowList) {
  TempDir tmp("node");
  struct Case {
    std::string bind;
    std::vector<std::string> allow;  // with a guard when not empty, or when guard is set
    bool guard;
    std::string want;  // the refusal; "" when it starts
  } cases[] = {
      {"0.0.0.0", {}, false, "refusing to serve the node API on 0.0.0.0 without a connection guard"},
      {"0.0.0.0", {}, true, "refusing to serve the node API on 0.0.0.0: its connection guard allows every source"},
      {"0.0.0.0", {"lan"}, true, ""},
      {"127.0.0.1", {}, false, ""},
      {"", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind + (c.guard ? " guarded" : ""));
    Config cfg = Plain(tmp.Join("lib"), {});
    cfg.APIBind = c.bind;
    std::shared_ptr<access::Guard> guard;
    if (c.guard) {
      guard = std::make_shared<access::Guard>(tmp.Join("access.json"));
      ASSERT_TRUE(guard->Save(c.allow, {}, 0, 0, 0, ""));
    }
    // The guard goes in before the API server is built, which is when CheckBind can still see it.
    // It is null in the unguarded cases.
    cfg.TuneAPI = [guard](ui::ServerOptions& api, ui::ServerHooks&) { api.Access = guard; };
    auto n = Node::Start(cfg);
    if (!c.want.empty()) {
      ASSERT_FALSE(n);
      // Compares only the beginning, so the refusal may go on with advice.
      EXPECT_THAT(n.error().Text(), ::testing::StartsWith(c.want));
      // The failed start has stopped its node and closed the library, which lets the next case
      // open the same folder.
      continue;
    }
    ASSERT_TRUE(n) << n.error().Text();
    // A listener on every interface is reached here on the loopback address.
    const std::string listen = (*n)->Addr();
    const std::string addr = "http://127.0.0.1:" + listen.substr(listen.rfind(':') + 1);
    auto r = base::http::Do({.url = addr + "/api/status", .timeout = 10s});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE((*n)->Stop(base::Context()));
  }
}

TEST(NodeStartTest, AGivenLibraryStaysOpen) {
  TempDir tmp("node");
  auto r = repo::Init(tmp.Path(), "lab", "box", {.Log = {}});
  ASSERT_TRUE(r);
  Config cfg;
  // A borrowed pointer: r has to outlive the node, and the test closes nothing through it.
  cfg.Repo = r->get();
  cfg.Listen = -1;
  cfg.API = -1;
  cfg.SyncEvery = -1s;
  // A non-empty list also starts the follow loop at its default interval, whose first tick is a
  // minute away, so nothing is fetched during the test.
  cfg.Follow = {"sales"};
  auto n = Node::Start(cfg);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(&(*n)->Repo(), r->get());
  EXPECT_TRUE(lake::IsFollowed(**r, "sales"));
  ASSERT_TRUE((*n)->Stop(base::Context()));
  // Stop and the destructor are separate ways to a close, so the library is checked after both
  // have run.
  n->reset();
  // Reading the peers stands in for asking whether the library is still open.
  EXPECT_TRUE((*r)->Peers().KnownPeers(0)) << "the node never closes a library it was given";
}

TEST(NodeStartTest, ChannelsAskForTheSecureWire) {
  // An absent wire_tls leaves the variable unset, which is a different case from setting it to an
  // empty string. Of the values listed only "0" turns channels off, and NoChannels does so
  // whatever the variable says.
  struct Case {
    std::optional<std::string> wire_tls;
    bool no_channels;
    bool hub;
  } cases[] = {
      {"0", false, false}, {"00", false, true}, {"", false, true},
      {"false", false, true}, {std::nullopt, false, true}, {std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_tls.value_or("<unset>") + (c.no_channels ? " NoChannels" : ""));
    // Set before the start, because startChannels reads the variable only then.
    ScopedEnv env("LIRSO_WIRE_TLS", c.wire_tls);
    TempDir tmp("node");
    Lines lines;
    Config cfg = Plain(tmp.Path(), lines.Log());
    cfg.API = -1;
    cfg.NoChannels = c.no_channels;
    auto n = Node::Start(cfg);
    ASSERT_TRUE(n) << n.error().Text();
    // Plain builds no peer server, so this also shows that the hub does not depend on one.
    EXPECT_EQ((*n)->Channels() != nullptr, c.hub);
    EXPECT_TRUE((*n)->Stop(base::Context()));
  }
}

TEST(NodeStopTest, ConcurrentStopsWaitForTheFirst) {
  TempDir tmp("node");
  auto n = Node::Start(Plain(tmp.Path(), {}));
  ASSERT_TRUE(n);
  Node* node = n->get();
  std::atomic<int> closes{0};
  // Counts closes, so a second one would show as 2 and a caller returning too early would read 0.
  node->Repo().OnClose([&] { ++closes; });
  std::vector<std::future<int>> stops;
  for (int i = 0; i < 4; ++i) {
    // The count is read right after Stop returns on the same thread; it proves that the waiting
    // callers, too, came back after the close.
    stops.push_back(std::async(std::launch::async, [&, node] {
      EXPECT_TRUE(node->Stop(base::Context()));
      return closes.load();
    }));
  }
  for (auto& s : stops) EXPECT_EQ(s.get(), 1) << "every caller came back after the one stop had closed the library";
}

// A round that the test holds and releases, and the rounds it was asked for.
struct HeldRounds {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> asked;  // "host:port"
  bool hold = false;
  // Set before any round runs and called with mu held, so it must not call back into this object.
  std::function<base::Result<detail::RoundResult>(const std::string& host, int port)> answer;

  // The function captures this, so the object has to outlive the node that holds it.
  detail::RoundFn Fn() {
    return [this](const base::Context&, repo::Repo&, const std::string& host, int port, bool) {
      std::unique_lock lock(mu);
      // Recorded and announced before blocking, so WaitAsked can tell that a pass is under way
      // while it is still held.
      asked.push_back(fmt::format("{}:{}", host, port));
      cv.notify_all();
      cv.wait(lock, [this] { return !hold; });
      // The default result names no node, which checkAnswered accepts, so tests that only count
      // rounds need no answer.
      return answer ? answer(host, port) : base::Result<detail::RoundResult>(detail::RoundResult{});
    };
  }
  // n counts all rounds since the start, not new ones: after one round, waiting for the next means
  // asking for 2.
  bool WaitAsked(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return asked.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
  void Hold(bool on) {
    std::lock_guard lock(mu);
    hold = on;
    cv.notify_all();
  }
};

repo::PeerInfo Peer(std::string id, std::string name, std::string host, int port) {
  repo::PeerInfo p;
  p.NodeID = std::move(id);
  p.Name = std::move(name);
  p.Host = std::move(host);
  p.Port = port;
  return p;
}

TEST(NodeSyncTest, DialsKnownPeersAndChecksWhoAnswered) {
  TempDir tmp("node");
  Lines lines;
  HeldRounds rounds;
  const std::string alice(64, 'a'), bob(64, 'b'), carol(64, 'c'), dave(64, 'd');
  rounds.answer = [&](const std::string& host, int port) -> base::Result<detail::RoundResult> {
    if (host == "10.0.0.1") return detail::RoundResult{carol, 0, 0};  // alice's first address: someone else
    if (host == "10.0.0.9") return detail::RoundResult{alice, 2, 3};
    if (port == 7002) return detail::RoundResult{bob, 0, 0};
    // Reached for dave only: alice's two addresses and bob's port are answered above.
    return base::Errorf("connection refused");
  };
  // The empty clock and host name take their defaults; only the round is replaced, so no
  // connection is made.
  auto n = detail::startWith(Plain(tmp.Path(), lines.Log()), {.clock = {}, .hostName = {}, .round = rounds.Fn()});
  ASSERT_TRUE(n) << n.error().Text();
  repo::Repo& r = (*n)->Repo();
  ASSERT_TRUE(r.Peers().RememberPeer(Peer(alice, "alice", "10.0.0.1", 7001)));
  // A second address for alice. Her first one answers as carol, so the pass has to go on to this
  // one.
  ASSERT_TRUE(r.Peers().AddPeerAddr(alice, "10.0.0.9", 7001, "hello"));
  ASSERT_TRUE(r.Peers().RememberPeer(Peer(bob, "bob", "10.0.0.2", 7002)));
  ASSERT_TRUE(r.Peers().RememberPeer(Peer(dave, "dave", "10.0.0.4", 7004)));
  ASSERT_TRUE(r.Peers().RememberPeer(Peer(carol, "nohost", "", 7003)));

  (*n)->Sync();
  // Read without the lock: Sync has returned, and with no sync loop nothing else asks for rounds.
  std::vector<std::string> asked = rounds.asked;
  // Sorted because the order in which peers are dialled is not what is tested.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.1:7001", "10.0.0.2:7002", "10.0.0.4:7004", "10.0.0.9:7001"}))
      << "a peer without a host is skipped; another node's answer moves on to the next address";
  EXPECT_TRUE(lines.Has("sync 10.0.0.9:7001: sent 2, got 3"));
  EXPECT_FALSE(lines.Has("sync 10.0.0.2:7002")) << "a sync that moves nothing logs nothing";
  EXPECT_TRUE(lines.Has("sync with dave: connection refused"));
  // One of her addresses failed, but another worked, and only a peer whose addresses all fail is
  // logged.
  EXPECT_FALSE(lines.Has("sync with alice"));
  EXPECT_EQ(detail::checkAnswered(alice, carol).error().Text(),
            "answered by a different node (cccccccccc… not aaaaaaaaaa…)");
  // An answer without an id is let through.
  EXPECT_TRUE(detail::checkAnswered(alice, ""));
}

// A node syncing every minute on a manual clock with one known peer, its
// first pass under way and held.
struct HeldPass {
  explicit HeldPass(base::Logf log = {}) {
    Config cfg = Plain(tmp.Path(), std::move(log));
    cfg.SyncEvery = 1min;
    cfg.NoChannels = true;  // the sync loop must be the clock's only sleeper
    auto n = detail::startWith(cfg, {.clock = clock, .hostName = {}, .round = rounds.Fn()});
    if (!n) throw std::runtime_error(n.error().Text());
    node = std::move(*n);
    if (!node->Repo().Peers().RememberPeer(Peer(std::string(64, 'a'), "alice", "10.0.0.1", 7001))) {
      throw std::runtime_error("remembering the peer");
    }
    // The loop works out its first tick from the clock when it starts. Advancing before it sleeps
    // could move that tick a minute further and no pass would begin.
    if (!clock->WaitForSleepers(1, 10s)) throw std::runtime_error("the loop does not wait");
    // Has to come before the advance, or the first round could finish before it is held.
    rounds.Hold(true);
    clock->Advance(1min);
    if (!rounds.WaitAsked(1)) throw std::runtime_error("no first pass");
  }

  TempDir tmp{"node"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  HeldRounds rounds;
  // Declared last so that it is destroyed first, while the rounds and the clock its loop uses
  // still exist.
  std::unique_ptr<Node> node;
};

TEST(NodeSyncTest, ATickDuringAPassWaitsButOnlyOne) {
  HeldPass held;
  auto& clock = held.clock;
  auto& rounds = held.rounds;
  // The pass began at minute 1 with the next tick at 2, and the clock now shows 6. Once released,
  // the loop finds ticks 2 to 6 due, runs one pass at once and sets its next tick to 7.
  clock->Advance(5min);  // five ticks fall during the held pass
  rounds.Hold(false);
  ASSERT_TRUE(rounds.WaitAsked(2)) << "the tick that waited starts a pass at once";
  // The loop sleeping again means the second pass is over and no third follows at once, so the
  // count below is settled.
  ASSERT_TRUE(clock->WaitForSleepers(1, 10s));
  EXPECT_EQ(rounds.Count(), 2u) << "the other ticks of the held pass were dropped";
  // Reaches minute 7, the first tick after the dropped ones.
  clock->Advance(1min);
  ASSERT_TRUE(rounds.WaitAsked(3));
  ASSERT_TRUE(held.node->Stop(base::Context()));
}

TEST(NodeStopTest, ALoopThatDoesNotEndIsLeftAfterFiveSeconds) {
  Lines lines;
  HeldPass held(lines.Log());
  auto& n = held.node;

  // Measured on the steady clock, as Stop waits for the loops in real time and not on the manual
  // clock.
  const auto before = std::chrono::steady_clock::now();
  // Stop reports success although the held round ignores the cancelled context and its loop is
  // still running.
  EXPECT_TRUE(n->Stop(base::Context()));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(lines.Has("stop: a loop did not finish in five seconds"));
  std::atomic<bool> closed{false};
  // Registered after Stop on purpose: the library is still open here, so the close seen below can
  // only come from the destructor.
  n->Repo().OnClose([&] { closed = true; });
  // Must precede the reset, whose destructor joins the loop and would otherwise wait without end.
  held.rounds.Hold(false);
  n.reset();
  EXPECT_TRUE(closed) << "the library is closed once the loop that still used it has ended";
}

}  // namespace
}  // namespace kestrune::node

namespace kestrune::node {
namespace {

// Two nodes with peer servers on loopback, each a member the other knows.
struct Pair {
  Pair() {
    for (auto [i, name] : {std::pair{0, "ann"}, {1, "ben"}}) {
      Config c = Plain(tmp.Join(name), lines[i].Log());
      c.Name = name;
      c.Listen = 0;
      c.API = -1;
      auto n = Node::Start(c);
      if (!n) throw std::runtime_error(n.error().Text());
      nodes[i] = std::move(*n);
    }
    // A second loop, because each node needs the other's port, known only once both have started.
    for (int i = 0; i < 2; ++i) {
      // 1 - i picks the other one: 0 gives ben, 1 gives ann.
      Node& other = *nodes[1 - i];
      repo::testing::Know(nodes[i]->Repo(), other.Repo(), other.Port());
    }
  }
  TempDir tmp{"node-pair"};
  Lines lines[2];
  // Declared after the folder and the log lines, so the nodes are gone before what they write to.
  std::unique_ptr<Node> nodes[2];
};

TEST(NodePeersTest, ChannelsAndSyncRunOverThePeerServers) {
  Pair p;
  Node& a = *p.nodes[0];
  Node& b = *p.nodes[1];
  ASSERT_GT(a.Port(), 0);
  EXPECT_TRUE(p.lines[0].Has(fmt::format("node ann of library \"corvale\" is up (sync {}, api off)", a.Port())));
  ASSERT_NE(a.Server(), nullptr);
  ASSERT_TRUE(a.Channels()->Open("ask", {"ben"}, {}));
  ASSERT_TRUE(b.Channels()->Open("ask", {"ann"}, {}));
  auto sent = a.Channels()->Send("ask", "ben", nlohmann::json("hi"), "", "", "", {});
  ASSERT_TRUE(sent) << sent.error().Text();
  // Delivery happens in the background task of the sending node, so the receiver waits, up to 20
  // s, rather than looking once.
  auto got = b.Channels()->Wait({}, "ask", 0, 20s);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Messages.size(), 1u);
  EXPECT_EQ(got->Messages[0].ID, sent->ID);

  // Called by hand, since Plain turns the sync loop off. A failed round would be logged under the
  // peer's name.
  a.Sync();
  EXPECT_FALSE(p.lines[0].Has("sync with ben")) << "the round with the other node went through";

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.Stop(base::Context()));
  EXPECT_TRUE(a.Stop(base::Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(NodePeersTest, AFailedListenIsUndone) {
  Pair p;
  TempDir tmp("node");
  Config cfg = Plain(tmp.Join("lib"), {});
  // A port already taken, so the start fails in listenSync, after the library was created and the
  // channel task started.
  cfg.Listen = p.nodes[0]->Port();
  auto n = Node::Start(cfg);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Text().starts_with(fmt::format("node.Start: the sync server could not listen on port {}: ",
                                                       cfg.Listen)))
      << n.error().Text();
  cfg.Listen = 0;
  // Using the same folder and config shows that the failed start let go of the library.
  auto again = Node::Start(cfg);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE((*again)->Channels(), nullptr);
}

}  // namespace
}  // namespace kestrune::node

namespace kestrune::node {
namespace {

// A node with its peer server on loopback and a library that fetches from it.
struct OnLoopback {
  OnLoopback() {
    Config c = Plain(tmp.Join("ann"), lines.Log());
    c.Name = "ann";
    c.Listen = 0;
    c.API = -1;
    auto n = Node::Start(c);
    if (!n) throw std::runtime_error(n.error().Text());
    node = std::move(*n);
    auto f = repo::Init(tmp.Join("fetcher"), "corvale", "fetcher");
    if (!f) throw std::runtime_error(f.error().Text());
    fetcher = std::move(*f);
  }
  // The fetcher was opened directly and not by a node, so closing it falls to the fixture; the
  // node closes its own library.
  ~OnLoopback() { (void)fetcher->Close(); }
  // A file added to r as a user adds one, its record handed to the fetcher.
  repo::FileRec Add(repo::Repo& r, const std::string& name, const std::string& data) {
    const std::string src = tmp.Join("src-" + name);
    std::ofstream(src, std::ios::binary) << data;
    auto added = r.Files().addFileInner(src, name, "", {}, {});
    EXPECT_TRUE(added) << added.error().Text();
    // Hands over the operations without the file's bytes: the fetcher learns of the file but has
    // to fetch its content.
    auto ops = r.OpsSince({});
    EXPECT_TRUE(ops);
    EXPECT_TRUE(fetcher->IngestOps(*ops).Err);
    return *r.Catalog().FileRecord(added->Hash);
  }
  xfer::Endpoint At() const { return {.Host = "127.0.0.1", .Port = node->Port(), .Sec = std::nullopt}; }

  TempDir tmp{"node-seed"};
  Lines lines;
  std::unique_ptr<Node> node;
  std::unique_ptr<repo::Repo> fetcher;
};

std::string Infohash(const repo::FileRec& f) {
  // A v2 infohash has 32 bytes, while the BitTorrent handshake has room for 20, so it is cut to
  // its first 20.
  return xfer::InfohashV2(f.Name, f.Length, f.PieceLength, *util::FromHex(f.Hash))->substr(0, 20);
}

TEST(NodeSeedTest, SeedsHeldBlobsToLoopbackAndKnownPeersOnly) {
  OnLoopback s;
  const auto held = s.Add(s.node->Repo(), "held.bin", "bytes the node holds");
  auto other = repo::Init(s.tmp.Join("other"), "corvale", "other");
  ASSERT_TRUE(other);
  // The fetcher gets this record too, so the fetch that fails below does so for want of the bytes
  // and not of the record.
  const auto elsewhere = s.Add(**other, "elsewhere.bin", "bytes only another node holds");

  ASSERT_TRUE(xfer::WireFetchEndpoint(*s.fetcher, held.Hash, s.At(), 30s));
  EXPECT_EQ(base::ReadFile(*s.fetcher->BlobPath(held.Hash)).value_or(""), "bytes the node holds");
  EXPECT_NE(s.lines.Wait("seeding held.bin to 127.0.0.1:"), "");
  // The node under test neither holds this blob nor knows its record, which only the fetcher was
  // given.
  EXPECT_FALSE(xfer::WireFetchEndpoint(*s.fetcher, elsewhere.Hash, s.At(), 30s));
  EXPECT_FALSE(s.fetcher->HasBlobLocal(elsewhere.Hash));

  const int port = s.node->Port();
  struct {
    const char* name;
    const char* from;
    std::string infohash;
    bool known;  // the address is remembered as a peer's first
    bool answered;
  } cases[] = {
      {"held, from loopback", "127.0.0.1", Infohash(held), false, true},
      {"not held", "127.0.0.1", Infohash(elsewhere), false, false},
      {"held, from an address of no known peer", "127.0.0.2", Infohash(held), false, false},
      {"held, from a known peer's address", "127.0.0.2", Infohash(held), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.known) {
      // The peer stays remembered for the rest of the test, so the case that expects the same
      // address to be refused has to come first.
      ASSERT_TRUE(s.node->Repo().Peers().RememberPeer(Peer(std::string(64, 'e'), "eve", c.from, 7000)));
    }
    const std::string reply = xfer::testing::HandshakeReplyFrom(c.from, port, c.infohash);
    // A full BitTorrent handshake has 1 + 19 + 8 + 20 + 20 = 68 bytes. A refusal sends nothing at
    // all, hence 0.
    EXPECT_EQ(reply.size(), c.answered ? 68u : 0u);
    if (c.answered) {
      // The infohash follows the length byte, the 19-byte protocol name and 8 reserved bytes, so
      // it starts at 28.
      EXPECT_EQ(reply.substr(28, 20), c.infohash);
    }
  }
  EXPECT_NE(s.lines.Wait("refusing to seed to unknown peer 127.0.0.2:"), "");
  (void)(*other)->Close();
}

TEST(NodeChannelTest, APlainSessionIsClosedAndStoresNothing) {
  OnLoopback s;
  Node& n = *s.node;
  ASSERT_TRUE(n.Channels()->Open("ask", {"any"}, {}));
  // The message claims a sender id that the connection has not proven.
  const std::string msgs =
      nlohmann::json::array({{{"_id", "m1"}, {"channel", "ask"}, {"from", std::string(64, 'e')}, {"seq", 1}}}).dump();
  // Each type gets a fresh connection, because the server ends the one before.
  for (const sync::MsgType type : {sync::kMsgChanPut, sync::kMsgChanWait, sync::kMsgShape}) {
    SCOPED_TRACE(type.Wire());
    auto c = base::net::DialTCP("127.0.0.1", n.Port(), 5s);
    ASSERT_TRUE(c) << c.error().Text();
    (*c)->SetDeadline(std::chrono::steady_clock::now() + 30s);
    wire::Conn w(**c);
    ASSERT_TRUE(w.Handshake(sync::LibraryInfohash("corvale"), "-TEST00-abcdefghijkl"));
    ASSERT_TRUE(w.ExtHandshake({{"lirso_sync", 1}}));
    // One dictionary carries the fields for all three types, so only "t" changes between the
    // rounds.
    ASSERT_TRUE(w.WriteExt(1, {{"t", type}, {"channel", "ask"}, {"msgs", msgs}, {"after", 0}, {"wait", 10}}));
    for (;;) {
      auto e = w.ReadExt();
      // The expected way out is the server closing the connection; the deadline set above keeps a
      // silent server from blocking the test.
      if (!e) break;
      if (e->ID != wire::kExtHandshakeID) {
        EXPECT_EQ(sync::TypeOf(e->Dict), sync::kMsgHello) << "only the server's hello comes before the end";
      }
    }
  }
  EXPECT_NE(s.lines.Wait("peer server: refused (no id) from 127.0.0.1:"), "");
  // A zero wait looks at what is stored now. All three sessions have ended, so nothing can still
  // be on its way.
  auto inbox = n.Channels()->Wait({}, "ask", 0, 0ms);
  ASSERT_TRUE(inbox) << inbox.error().Text();
  EXPECT_TRUE(inbox->Messages.empty()) << "nothing from the unproven connection was stored";
}

}  // namespace
}  // namespace kestrune::node
