// Invitations through a running node: the links it issues, the reply codes
// it accepts, its joins (against a real inviting node on loopback, the time
// of the punching on a clock the test moves), and the texts a join reports.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "engine/invite/join.h"
#include "engine/invite/rendezvous.h"
#include "engine/invite/testing/inviter.h"
#include "engine/sync/messages.h"
#include "tests/support/closed_port.h"
#include "tests/support/temp_dir.h"

namespace kestrune::invite {
namespace {

using namespace std::chrono_literals;
using testing::Inviter;

base::Logf Into(std::vector<std::string>& lines) {
  return base::Logf([&lines](std::string_view l) { lines.emplace_back(l); });
}

TEST(ShapeText, BytesAndShapesReadAsAPersonWould) {
  struct Case {
    std::int64_t n;
    std::string text;
  };
  for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1 KB"}, Case{1536, "2 KB"},
                        Case{1048576, "1.0 MB"}, Case{1073741824LL * 3 / 2, "1.5 GB"},
                        Case{1099511627776LL, "1.0 TB"}}) {
    EXPECT_EQ(human(c.n), c.text) << c.n;
  }
  EXPECT_EQ(ShapeLine(std::nullopt), "");
  const bencode::Dict shape{{"files", 12.0}, {"bytes", 2048}, {"tables", 2}, {"collections", "three"},
                            {"catalog_bytes", 1048576}};
  EXPECT_EQ(ShapeLine(shape),
            "12 files (2 KB of data, fetched only on request), 2 tables, 0 collections; catalog 0 ops (1.0 MB)");
}

// The node facts of a running node with what its NAT step found.
struct LinkCase {
  std::string name;
  NodeFacts node;
  std::string forwarded;
  std::string host;  // of the link; "" when it fails
  int port = 0;
  std::string udp;
  std::string note;  // or the failure
};

TEST(LinkIssue, TheAddressAndNoteFollowWhatTheNodeKnows) {
  zelt::testkit::TempDir dir("link");
  const std::string folder = dir.Join("lib");
  ASSERT_TRUE(repo::Init(folder, "corvale", "n", {.Log = {}}).value()->Close());
  const std::string id(64, 'b');
  const NodeFacts punching{.Runs = true, .Port = 7000, .UDP = "203.0.113.9:6100"};
  NodeFacts with_dht = punching;
  with_dht.DHT = {"198.51.100.1:6881"};
  for (const LinkCase& c : {
           LinkCase{"forwarded, no node", {}, "192.0.2.7:7000", "192.0.2.7", 7000, "", ""},
           LinkCase{"forwarded beside a node", punching, "192.0.2.7:7000", "192.0.2.7", 7000, "203.0.113.9:6100", ""},
           LinkCase{"no node",
                    {},
                    "",
                    "",
                    0,
                    "",
                    "no node is running here — start it with `kestrune ui --nat` (or give a host:port for a port you "
                    "forwarded)"},
           LinkCase{"public", {.Runs = true, .Port = 7000, .Public = "198.51.100.4:7000", .NatNote = "upnp said no"},
                    "", "198.51.100.4", 7000, "", "upnp said no"},
           LinkCase{"mapping only", punching, "", "203.0.113.9", 7000, "203.0.113.9:6100",
                    "the node is running without --nat — this link works by punching through both routers; nothing "
                    "in the circle is reachable from the internet to act as a rendezvous, so your friend's join may "
                    "show a reply code for you to accept here"},
           LinkCase{"mapping and DHT", with_dht, "", "203.0.113.9", 7000, "203.0.113.9:6100",
                    "the node is running without --nat — this link works by punching through both routers; your "
                    "friend's join announces itself at the circle's DHT and this node punches toward it on its own"},
           LinkCase{"nothing yet",
                    {.Runs = true, .Port = 7000},
                    "",
                    "",
                    0,
                    "",
                    "the node is running without --nat and has no public UDP address yet; wait a few seconds, or "
                    "restart it with `kestrune ui --nat`, or give a host:port you forwarded"},
           LinkCase{"router refused",
                    {.Runs = true, .Port = 7000, .NatNote = "no UPnP gateway"},
                    "",
                    "",
                    0,
                    "",
                    "the node could not open a port on the router (no UPnP gateway) and has no public UDP address "
                    "either (a symmetric NAT, or no internet): forward port 7000 and give that host:port, or use "
                    "Tailscale"},
           LinkCase{"not host:port", {}, "nohost", "", 0, "", "not a host:port: \"nohost\""},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Link(folder, c.node, c.forwarded, "corvale", id);
    if (c.host.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.note);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Note, c.note);
    auto inv = Parse(got->Link);
    ASSERT_TRUE(inv) << inv.error().Text();
    EXPECT_EQ(inv->Host, c.host);
    EXPECT_EQ(inv->Port, c.port);
    EXPECT_EQ(inv->UDP, c.udp);
    EXPECT_EQ(inv->Library, "corvale");
    EXPECT_EQ(inv->NodeID, id);
    EXPECT_EQ(inv->DHT, c.node.DHT);
    ASSERT_EQ(inv->Secret.size(), 32u);
    bool recorded = false;
    for (const auto& t : readIssued(folder)) recorded = recorded || t.Secret == inv->Secret;
    EXPECT_TRUE(recorded);
  }
  EXPECT_TRUE(zelt::testkit::OwnerOnly(folder + "/.lirso/invites.json"));

  // A folder without a store folder cannot keep the token.
  auto homeless = Link(dir.Join("nowhere"), {}, "192.0.2.7:7000", "corvale", id);
  ASSERT_FALSE(homeless);
  EXPECT_TRUE(homeless.error().Text().starts_with("recording the invitation: ")) << homeless.error().Text();
}

TEST(AcceptCode, ItAsksTheLocalNodeToPunchTowardTheJoiner) {
  const std::string joiner(64, 'd');
  const std::string code = FormatReply("203.0.113.5:4000", joiner, 77);
  std::vector<bencode::Dict> asked;
  std::string answer_error;
  Running seams;
  seams.Connect = [&](const std::string& host, int port, const std::string& library, const bencode::Dict& req,
                      std::chrono::nanoseconds timeout) -> base::Result<bencode::Dict> {
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 7100);
    EXPECT_EQ(library, "corvale");
    EXPECT_EQ(timeout, kConnectTimeout);
    asked.push_back(req);
    if (!answer_error.empty()) return bencode::Dict{{"error", answer_error}};
    return bencode::Dict{};
  };
  auto ok = Accept(code, 7100, "corvale", {}, seams);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Addr, "203.0.113.5:4000");
  EXPECT_EQ(ok->NodeID, joiner);
  EXPECT_EQ(ok->Token, 77u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(sync::TypeOf(asked[0]), sync::kMsgConnect);
  EXPECT_EQ(sync::TextKey(asked[0], "node"), joiner);
  EXPECT_EQ(sync::introAddrs(asked[0]), std::vector<std::string>{"203.0.113.5:4000"});
  EXPECT_EQ(sync::TextKey(asked[0], "addr"), "203.0.113.5:4000");
  EXPECT_EQ(sync::IntKey(asked[0], "token"), 77);

  answer_error = "busy";
  EXPECT_EQ(Accept(code, 7100, "corvale", {}, seams).error().Text(), "the node refused to punch: busy");
  asked.clear();
  EXPECT_EQ(Accept(code, 0, "corvale", {}, seams).error().Text(), "no node is running here to punch with");
  EXPECT_EQ(Accept("lirso://x", 7100, "corvale", {}, seams).error().Text(),
            "that is not a reply code: not a lirso-reply:// code");
  EXPECT_TRUE(asked.empty());
}

// A meeting point; the DHT under the real one has no implementation here.
class Recorded final : public Rendezvous {
 public:
  base::Result<void> Announce(const std::string& key, const std::string& addr) override {
    if (!refuse.empty()) return base::Errorf("{}", refuse);
    announced.emplace_back(key, addr);
    return base::Ok();
  }
  base::Result<std::vector<std::string>> Lookup(const std::string&) override { return std::vector<std::string>{}; }
  std::string Name() const override { return "the test's meeting point"; }

  std::string refuse;
  std::vector<std::pair<std::string, std::string>> announced;
};

TEST(MeetAnnounce, OnlyWithAMeetingPointATokenAndAMapping) {
  const Invite inv{.Secret = "0123456789abcdef0123456789abcdef"};
  const std::string own = "203.0.113.5:4000";
  struct Case {
    std::string name;
    bool meet;
    Invite inv;
    std::string own, refuse;
    bool announced;
    std::vector<std::string> lines;
  };
  for (const Case& c : {
           Case{"no meeting point", false, inv, own, "", false, {}},
           Case{"no token", true, Invite{}, own, "", false, {}},
           Case{"no mapping", true, inv, "", "", false, {}},
           Case{"refused", true, inv, own, "full", false,
                {"could not announce this node at the test's meeting point (full)"}},
           Case{"announced", true, inv, own, "", true,
                {"announced this node at the test's meeting point; your friend's node punches toward it on its own"}},
       }) {
    SCOPED_TRACE(c.name);
    Recorded meet;
    meet.refuse = c.refuse;
    std::vector<std::string> lines;
    EXPECT_EQ(meetAnnounce(c.meet ? &meet : nullptr, c.inv, c.own, Into(lines)), c.announced);
    EXPECT_EQ(lines, c.lines);
    if (c.announced) {
      EXPECT_EQ(meet.announced, (std::vector<std::pair<std::string, std::string>>{{inv.Secret, own}}));
    }
  }
}

TEST(PunchToken, BothSidesOfALinkWithATokenDeriveTheSameOne) {
  Invite with{.Secret = "0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(punchToken(with), punchToken(with));
  EXPECT_EQ(punchToken(with), RendezvousToken(with.Secret));
  std::set<sync::PunchToken> random;
  for (int i = 0; i < 4; ++i) random.insert(punchToken(Invite{}));
  EXPECT_GT(random.size(), 1u);
}

// A running node's store of "corvale", and what its joins log.
class RunningJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir.Join("node"), "corvale", "node", {.Log = {}});
    ASSERT_TRUE(r) << r.error().Text();
    store = std::move(*r);
  }
  void TearDown() override { ASSERT_TRUE(store->Close()); }

  zelt::testkit::TempDir dir{"running"};
  std::unique_ptr<repo::Repo> store;
  std::vector<std::string> lines;
};

TEST_F(RunningJoin, AReachableInviterIsJoinedUntilARoundMovesNothing) {
  Inviter inviter(dir);
  auto inv = Parse(inviter.Link());
  ASSERT_TRUE(inv);
  std::vector<std::chrono::nanoseconds> timeouts;
  Running seams;
  seams.Round = [&](const std::string& host, int port, const std::string& library, const sync::Identity& id,
                    sync::Peer& local, std::chrono::nanoseconds timeout, const std::optional<sync::SecCfg>& sec) {
    timeouts.push_back(timeout);
    // Every round proves the link's node and carries the invite token.
    EXPECT_TRUE(sec && sec->ExpectNodeID == inviter.ID());
    EXPECT_EQ(id.Invite, inv->Secret);
    return sync::SyncWithSecure(host, port, library, id, local, timeout, sec);
  };
  bool shown = false;
  const ShowCode show = [&](const std::string&) { shown = true; };
  auto res = JoinRunning(*store, *inv, 0, Into(lines), show, nullptr, seams);
  ASSERT_TRUE(res) << res.error().Text();
  const std::string addr = "127.0.0.1:" + std::to_string(inviter.srv->Port());
  // A store without history takes the catalogue over as a snapshot.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "reached " + addr, "library: " + ShapeLine(res->Shape),
                       "took the catalog as a snapshot of 3 file(s); the history behind it was not copied"}));
  EXPECT_TRUE(res->Shape);
  EXPECT_EQ(res->SnapshotFiles, 3);
  EXPECT_FALSE(res->Created);
  EXPECT_EQ(res->PeerNode, inviter.ID());
  EXPECT_EQ(res->PeerName, "inviter");
  EXPECT_EQ(store->Catalog().ListFiles(false).value().size(), 3u);
  bool known = false;
  const auto peers = store->Peers().KnownPeers(0).value();
  for (const auto& p : peers) known = known || (p.NodeID == inviter.ID() && p.WireTls == 1);
  EXPECT_TRUE(known);

  // What the inviter adds later comes over in a round of its own, and the
  // next round, which moves nothing, ends the join.
  const std::string path = dir.Join("later.txt");
  std::ofstream(path) << "added later";
  ASSERT_TRUE(inviter.repo->Files().AddFileFull(path, {}));
  lines.clear();
  timeouts.clear();
  res = JoinRunning(*store, *inv, 0, Into(lines), show, nullptr, seams);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_GT(res->Received, 0);
  EXPECT_EQ(res->Rounds, 2);
  EXPECT_EQ(timeouts, (std::vector<std::chrono::nanoseconds>{kRoundTimeout, kFinishRoundTimeout}));
  EXPECT_EQ(store->Catalog().ListFiles(false).value().size(), 4u);
  EXPECT_FALSE(shown);
}

TEST_F(RunningJoin, RefusalsAndAnUnreachableInviterWithoutAMapping) {
  const std::string own = store->Config().NodeID;
  const int closed = zelt::testkit::ClosedPort();
  struct Case {
    std::string name;
    Invite inv;
    std::string error;  // a prefix
  };
  for (const Case& c : {
           Case{"another library", {.Host = "127.0.0.1", .Port = closed, .Library = "lumen", .NodeID = own},
                "this node holds library \"corvale\"; the link is for \"lumen\" — one library per circle, so join "
                "from a node in that library"},
           Case{"own link", {.Host = "127.0.0.1", .Port = closed, .Library = "corvale", .NodeID = own},
                "that link is this node's own"},
           Case{"unreachable",
                {.Host = "127.0.0.1", .Port = closed, .Library = "corvale", .NodeID = std::string(64, 'e')},
                "reaching 127.0.0.1:" + std::to_string(closed) + ": "},
       }) {
    SCOPED_TRACE(c.name);
    auto res = JoinRunning(*store, c.inv, 0, Into(lines), {}, nullptr);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Text().starts_with(c.error)) << res.error().Text();
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(RunningJoin, PunchingShowsTheCodeOnceAndGivesUpAfterFiveMinutes) {
  const int closed = zelt::testkit::ClosedPort();
  const Invite inv{.Host = "127.0.0.1", .Port = closed, .Library = "corvale", .NodeID = std::string(64, 'e'),
                   .UDP = "198.51.100.7:5000", .Secret = "0123456789abcdef0123456789abcdef"};
  auto clock = std::make_shared<base::ManualClock>();
  clock->SetAutoAdvance(true);

  // What each attempt did, in the order and at the time it did it.
  std::vector<std::string> steps;
  Running seams;
  seams.Clock = clock;
  seams.OwnUDP = [] { return std::string(); };
  seams.Round = [&](const std::string& host, int port, const std::string& library, const sync::Identity& id,
                    sync::Peer& local, std::chrono::nanoseconds timeout, const std::optional<sync::SecCfg>& sec) {
    auto r = sync::SyncWithSecure(host, port, library, id, local, timeout, sec);
    // The inviter stays silent: the round takes its whole time-out.
    clock->Sleep(timeout);
    steps.push_back("round " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    return r;
  };
  seams.Connect = [&](const std::string& host, int port, const std::string&, const bencode::Dict& req,
                      std::chrono::nanoseconds timeout) -> base::Result<bencode::Dict> {
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 7100);
    EXPECT_EQ(sync::TextKey(req, "node"), inv.NodeID);
    EXPECT_EQ(sync::introAddrs(req), std::vector<std::string>{inv.UDP});
    EXPECT_EQ(sync::IntKey(req, "token"), RendezvousToken(inv.Secret));
    // No peer server of this system answers "connect".
    clock->Sleep(timeout);
    steps.push_back("connect " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    return base::Errorf("no answer");
  };

  auto none = JoinRunning(*store, inv, 7100, Into(lines), {}, nullptr, seams);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "this node has no public UDP address to punch from (no STUN answer yet, or a symmetric NAT) — use "
            "Tailscale, or have your friend forward a port");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("could not reach 127.0.0.1:" + std::to_string(closed) + " directly (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") — punching through")) << lines[0];

  lines.clear();
  steps.clear();
  seams.OwnUDP = [] { return std::string("203.0.113.5:4000"); };
  std::vector<std::string> codes;
  const auto punching_from = clock->Now();
  auto meet = std::make_shared<Recorded>();
  auto gave_up = JoinRunning(*store, inv, 7100, Into(lines), [&](const std::string& c) { codes.push_back(c); },
                             meet, seams);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().Text(),
            "gave up after 5m0s: no punch came back — did your friend accept the reply code while this was waiting?");
  EXPECT_EQ(codes, std::vector<std::string>{FormatReply("203.0.113.5:4000", store->Config().NodeID,
                                                        RendezvousToken(inv.Secret))});
  // The direct round, then per attempt a connect, the pause and a round; the
  // last attempt starts before the five minutes are up.
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps[0], "round 10");
  const std::size_t attempts = (steps.size() - 1) / 2;
  for (std::size_t i = 0; i < attempts; ++i) {
    EXPECT_EQ(steps[1 + 2 * i], "connect 15");
    EXPECT_EQ(steps[2 + 2 * i], "round 10");
  }
  const auto per_attempt = kConnectTimeout + kPunchPause + kRoundTimeout;
  const auto punching = kPunchFor / per_attempt + 1;
  EXPECT_EQ(static_cast<std::int64_t>(attempts), punching);
  EXPECT_EQ(clock->Now() - punching_from, kRoundTimeout + punching * per_attempt);
  // Announced when punching starts, then again at every other attempt, the
  // first one to start more than 45 s after the last announcement.
  EXPECT_EQ(meet->announced.size(), 1u + static_cast<std::size_t>(punching - 1) / 2);
  for (const auto& a : meet->announced) EXPECT_EQ(a, std::make_pair(inv.Secret, std::string("203.0.113.5:4000")));
}

}  // namespace
}  // namespace kestrune::invite
