#include "engine/sync/dial.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/manual_clock.h"
#include "engine/sync/messages.h"
#include "engine/wire/wire.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<base::net::Listener> Listen() {
  auto ln = base::net::Listen(0);
  EXPECT_TRUE(ln) << ln.error().Text();
  return std::move(*ln);
}

// Whether ln has accepted no connection before now: a probe dialled now must
// be the first one it hands out.
bool NothingDialled(base::net::Listener& ln) {
  auto probe = base::net::DialTCP("127.0.0.1", ln.Port(), 5s);
  EXPECT_TRUE(probe);
  auto first = ln.Accept();
  EXPECT_TRUE(first);
  return first && probe && (*first)->RemoteAddr() == (*probe)->LocalAddr();
}

// A QUIC hook that records what it was asked and answers from a table.
class FakeQUIC final : public QUICDialer {
 public:
  struct Call {
    std::string addr;
    std::chrono::nanoseconds budget;
  };
  explicit FakeQUIC(int answer_port) : port_(answer_port) {}
  std::vector<std::string> failing;  // candidates that fail
  ConnResult Dial(const base::Context& ctx, const std::string& addr) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({addr, *ctx.Deadline() - base::Context::Clock::now()});
    }
    if (std::find(failing.begin(), failing.end(), addr) != failing.end()) return base::Errorf("quic refused at {}", addr);
    return base::net::DialTCP("127.0.0.1", port_, 5s);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  int port_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

TEST(DialMemory, Tables) {
  Dialler d;
  d.RememberNode("", "n", NodeProof::kProven);
  d.RememberNode("h:1", "", NodeProof::kProven);
  d.RememberNode("h:1", "node-1", NodeProof::kClaimed);
  EXPECT_EQ(d.NodeFor("h:1"), "node-1");
  EXPECT_EQ(d.NodeFor("h:2"), "");

  d.RememberQUIC("h:1", {"", "q:1", "", "q:2"});
  EXPECT_EQ(d.QUICFor("h:1"), (std::vector<std::string>{"q:1", "q:2"}));
  d.RememberQUIC("h:1", {"", ""});
  EXPECT_TRUE(d.QUICFor("h:1").empty());

  for (int forget : {1, 0}) {
    d.RememberPorts("h:1", 4);
    EXPECT_EQ(d.PortsFor("h:1"), 4);
    d.RememberPorts("h:1", forget);
    EXPECT_EQ(d.PortsFor("h:1"), 1);
  }

  d.DialFailed("sync", "h:7000", std::nullopt);
  EXPECT_TRUE(d.DialFailures().empty());
  for (const char* msg : {"first", "second", "third"}) d.DialFailed("sync", "h:7000", base::Error(msg));
  d.DialFailed("push", "h:7000", base::Error("once"));
  auto failures = d.DialFailures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].Op, "sync");
  EXPECT_EQ(failures[0].N, 3);
  EXPECT_EQ(failures[0].Err, "third");
  EXPECT_EQ(failures[1].N, 1);
}

TEST(DialMemory, BulkCandidatesWalkThePorts) {
  Dialler d;
  d.RememberQUIC("p:1", {"h:9000", "k:5"});
  EXPECT_EQ(d.bulkCandidates("p:1"), (std::vector<std::string>{"h:9000", "k:5"}));  // one port
  d.RememberPorts("p:1", 3);
  for (const char* front : {"h:9000", "h:9001", "h:9002", "h:9000"}) {
    EXPECT_EQ(d.bulkCandidates("p:1"), (std::vector<std::string>{front, "h:9000", "k:5"}));
  }
  EXPECT_TRUE(d.bulkCandidates("none:1").empty());
}

TEST(Dial, KeysByAddressTextAndSplitsTheTimeOverCandidates) {
  auto quic_side = Listen();
  auto tcp_side = Listen();
  auto hook = std::make_shared<FakeQUIC>(quic_side->Port());
  {
    Dialler d;
    d.SetQUICDial(hook);
    hook->failing = {"q:1"};
    // The IPv6 host is keyed in brackets.
    d.RememberQUIC("[::1]:" + std::to_string(tcp_side->Port()), {"q:1", "q:2"});
    auto c = d.dial("::1", tcp_side->Port(), 10s, false);
    ASSERT_TRUE(c) << c.error().Text();
    auto calls = hook->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].addr, "q:1");
    EXPECT_EQ(calls[1].addr, "q:2");
    for (const auto& call : calls) {
      EXPECT_LE(call.budget, 5s);
      EXPECT_GT(call.budget, 4s);
    }
    EXPECT_EQ(d.TransportCounts(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
    auto failures = d.DialFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].Op, "quic");
    EXPECT_EQ(failures[0].Peer, "q:1");
  }
  EXPECT_TRUE(NothingDialled(*tcp_side));
}

ConnResult QuicConnTo(int port) { return base::net::DialTCP("127.0.0.1", port, 5s); }

TEST(RaceDial, QUICWinInsideTheHeadStartLeavesTCPUndialled) {
  auto quic_side = Listen();
  auto tcp_side = Listen();
  const std::string addr = "127.0.0.1:" + std::to_string(tcp_side->Port());
  {
    Dialler d;
    auto c = d.raceDial(addr, 5s, [&] { return QuicConnTo(quic_side->Port()); });
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->RemoteAddr(), "127.0.0.1:" + std::to_string(quic_side->Port()));
    EXPECT_EQ(d.TransportCounts(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
    EXPECT_EQ(d.headStartFor(addr), Dialler::kHeadStart);
  }  // the racers have ended
  EXPECT_TRUE(NothingDialled(*tcp_side));
}

TEST(RaceDial, HeadStartIsWaitedOutOnlyWhenQUICWasReallyTried) {
  auto tcp_side = Listen();
  const std::string addr = "127.0.0.1:" + std::to_string(tcp_side->Port());
  const struct {
    const char* name;
    base::Error quic_failure;
    bool waits;
  } cases[] = {
      {"real failure", base::Error("quic handshake failed"), true},
      {"nothing to try", base::Error("no quic transport or candidates", kNoQUIC), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The head start runs on the dialler's clock, which stands still until
    // the test moves it.
    auto clock = std::make_shared<base::ManualClock>();
    Dialler d(clock);
    auto race = std::async(std::launch::async, [&] {
      return d.raceDial(addr, 5s, [&]() -> ConnResult { return std::unexpected(c.quic_failure); });
    });
    if (c.waits) {
      ASSERT_TRUE(clock->WaitForSleepers(1, 10s));
      EXPECT_TRUE(NothingDialled(*tcp_side)) << "TCP dialled inside its head start";
      clock->Advance(Dialler::kHeadStart);
    }
    ASSERT_EQ(race.wait_for(20s), std::future_status::ready) << "TCP waited for a head start";
    auto conn = race.get();
    ASSERT_TRUE(conn);
    EXPECT_EQ((*conn)->RemoteAddr(), addr);
    EXPECT_EQ(d.TransportCounts(), (std::pair<std::int64_t, std::int64_t>{0, 1}));
    // Only a race that QUIC really ran is remembered.
    EXPECT_EQ(d.headStartFor(addr), c.waits ? std::chrono::nanoseconds(0) : Dialler::kHeadStart);
  }
}

TEST(RaceDial, RaceMemoryLastsSixHundredSecondsFromTheFirstTCPWin) {
  auto tcp_side = Listen();
  const std::string addr = "127.0.0.1:" + std::to_string(tcp_side->Port());
  auto clock = std::make_shared<base::ManualClock>();
  clock->SetAutoAdvance(true);  // each head start passes at once
  Dialler d(clock);
  auto tcp_win = [&] {
    auto c = d.raceDial(addr, 5s, []() -> ConnResult { return base::Errorf("quic lost"); });
    ASSERT_TRUE(c);
  };
  tcp_win();
  EXPECT_EQ(d.headStartFor(addr), std::chrono::nanoseconds(0));
  clock->Advance(300s);
  tcp_win();  // does not renew the entry
  clock->Advance(299s);
  EXPECT_EQ(d.headStartFor(addr), std::chrono::nanoseconds(0));
  clock->Advance(1s);
  EXPECT_EQ(d.headStartFor(addr), Dialler::kHeadStart);
  // The stale entry went with that lookup; a new win starts a new count.
  tcp_win();
  clock->Advance(599s);
  EXPECT_EQ(d.headStartFor(addr), std::chrono::nanoseconds(0));
  // A QUIC win forgets the address at once. The remembered address gives TCP
  // no head start, so TCP is refused here to make QUIC the winner.
  auto quic_side = Listen();
  tcp_side.reset();
  ASSERT_TRUE(d.raceDial(addr, 5s, [&] { return QuicConnTo(quic_side->Port()); }));
  EXPECT_EQ(d.headStartFor(addr), Dialler::kHeadStart);
}

TEST(RaceDial, BothFailingReportTCPsFailure) {
  Dialler d;
  const std::string addr = "127.0.0.1:" + std::to_string(zelt::testkit::ClosedPort());
  auto c = d.raceDial(addr, 5s, []() -> ConnResult { return base::Errorf("quic boom"); });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().find("quic boom"), std::string::npos) << c.error().Text();
  EXPECT_EQ(d.TransportCounts(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

class CountingPunch final : public PunchDialer {
 public:
  std::atomic<int> calls{0};
  ConnResult Punch(const std::string&, std::chrono::nanoseconds) override {
    ++calls;
    return base::Errorf("punch failed");
  }
};

// Which id each sequence of remembering leaves proven at an address.
TEST(DialMemory, AProvenIDStaysProvenUntilAnotherIsRemembered) {
  using P = NodeProof;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, P>> remembered;
    std::string node, proven;
  } cases[] = {
      {"claimed only", {{"n1", P::kClaimed}}, "n1", ""},
      {"proven", {{"n1", P::kProven}}, "n1", "n1"},
      {"proven, then claimed again", {{"n1", P::kProven}, {"n1", P::kClaimed}}, "n1", "n1"},
      {"claimed, then proven", {{"n1", P::kClaimed}, {"n1", P::kProven}}, "n1", "n1"},
      {"proven, then another claimed", {{"n1", P::kProven}, {"n2", P::kClaimed}}, "n2", ""},
      {"another claimed, then the first again", {{"n1", P::kProven}, {"n2", P::kClaimed}, {"n1", P::kClaimed}}, "n1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialler d;
    for (const auto& [id, proof] : c.remembered) d.RememberNode("h:1", id, proof);
    EXPECT_EQ(d.NodeFor("h:1"), c.node);
    EXPECT_EQ(d.ProvenNodeFor("h:1"), c.proven);
    EXPECT_EQ(d.ProvenNodeFor("h:2"), "");
  }
}

TEST(Dial, PunchFallbackOnlyTowardAProvenNodeOncePerIntervalAndSwitchedOff) {
  const struct {
    const char* name;
    std::optional<NodeProof> proof;  // none remembers no id at the address
    bool off;
    int punches;
  } cases[] = {
      {"proven", NodeProof::kProven, false, 1},
      {"only claimed", NodeProof::kClaimed, false, 0},
      {"no id known", std::nullopt, false, 0},
      {"switched off", NodeProof::kProven, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelt::testkit::ScopedEnv env("LIRSO_NO_PUNCH", c.off ? std::optional<std::string>("1") : std::nullopt);
    Dialler d;
    auto punch = std::make_shared<CountingPunch>();
    d.SetPunchDial(punch);
    const int port = zelt::testkit::ClosedPort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    if (c.proof) d.RememberNode(addr, "node-p", *c.proof);
    EXPECT_FALSE(d.dial("127.0.0.1", port, 2s, false));
    EXPECT_EQ(punch->calls.load(), 0);  // not allowed by the caller
    EXPECT_FALSE(d.dial("127.0.0.1", port, 2s, true));
    EXPECT_FALSE(d.dial("127.0.0.1", port, 2s, true));
    EXPECT_EQ(punch->calls.load(), c.punches);
    auto failures = d.DialFailures();
    ASSERT_EQ(failures.size(), static_cast<std::size_t>(c.punches));
    if (!failures.empty()) {
      EXPECT_EQ(failures[0].Op, "punch");
    }
  }
}

// A peer that answers one RequestOnce: its extension handshake names the
// sync extension (as id 7) or not, then a hello and the reply.
void ServeOneRequest(base::net::Listener& ln, bool named, MsgType* got_type) {
  auto c = ln.Accept();
  ASSERT_TRUE(c);
  (*c)->SetDeadline(Clock::now() + 10s);
  wire::Conn w(**c);
  ASSERT_TRUE(w.Handshake(LibraryInfohash("corvale"), "-TEST00-abcdefghijkl"));
  ASSERT_TRUE(w.ExtHandshake(named ? std::map<std::string, int>{{"lirso_sync", 7}} : std::map<std::string, int>{}));
  auto theirs = w.ReadExt();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->ID, 0);
  auto req = w.ReadExt();
  if (!named) {
    EXPECT_FALSE(req);  // closed by the requester
    return;
  }
  ASSERT_TRUE(req);
  EXPECT_EQ(req->ID, 7);
  *got_type = TypeOf(req->Dict);
  ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgHello}, {"node", "x"}}));
  ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgConnect}, {"ack", 1}}));
}

TEST(RequestOnce, ReplyAndAPeerWithoutTheExtension) {
  auto ln = Listen();
  Dialler d;
  MsgType got;
  {
    std::jthread peer([&] { ServeOneRequest(*ln, true, &got); });
    auto reply = d.RequestOnce("127.0.0.1", ln->Port(), "corvale", {{"t", kMsgConnect}, {"node", "n"}}, 5s);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(TypeOf(*reply), kMsgConnect);
    EXPECT_EQ(IntKey(*reply, "ack"), 1);
  }
  EXPECT_EQ(got, kMsgConnect);
  {
    std::jthread peer([&] { ServeOneRequest(*ln, false, &got); });
    auto reply = d.RequestOnce("127.0.0.1", ln->Port(), "corvale", {{"t", kMsgConnect}}, 5s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), "peer does not support lirso_sync");
  }
  const int closed = zelt::testkit::ClosedPort();
  EXPECT_FALSE(d.RequestOnce("127.0.0.1", closed, "corvale", {{"t", kMsgConnect}}, 2s));
  auto failures = d.DialFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Op, "rendezvous");
  EXPECT_EQ(failures[0].Peer, "127.0.0.1:" + std::to_string(closed));
}

}  // namespace
}  // namespace kestrune::sync
