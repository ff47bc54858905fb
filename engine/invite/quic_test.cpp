// The endpoint as the dialler's hook and as a QUIC peer server, over real
// QUIC on loopback.

#include "engine/invite/quic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/peersync/store_server.h"
#include "engine/sync/round.h"
#include "engine/sync/testing/keys.h"
#include "engine/sync/testing/served.h"
#include "engine/sync/testing/session_client.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace kestrune::invite {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::shared_ptr<qtransport::Endpoint> Open() {
  auto e = qtransport::Endpoint::Listen(0);
  if (!e) throw std::runtime_error(e.error().Text());
  return *e;
}
std::string Loop(int port) { return "127.0.0.1:" + std::to_string(port); }

// A served store on TCP that also serves its QUIC endpoint's streams.
struct Both {
  explicit Both(std::shared_ptr<sync::AccessGuard> guard = nullptr, int per_source = 0) {
    served.srv.Hooks.Access = std::move(guard);
    if (per_source > 0) served.srv.Options.MaxConnsPerSource = per_source;
    served.Start();
    quic = std::make_shared<EndpointAccepter>(ep);
    std::tie(ctx, cancel) = base::Context::WithCancel({});
    serving = std::jthread([this] { (void)served.srv->ServeQUIC(ctx, *quic); });
  }
  ~Both() {
    cancel();
    serving = {};
    (void)ep->Close();
  }
  sync::testing::Served served;
  std::shared_ptr<qtransport::Endpoint> ep = Open();
  std::shared_ptr<EndpointAccepter> quic;
  base::Context ctx;
  base::Context::CancelFunc cancel;
  std::jthread serving;
};

// A TCP listener that only counts who dials it.
struct CountingTCP {
  CountingTCP() {
    auto l = base::net::Listen(0);
    if (!l) throw std::runtime_error(l.error().Text());
    ln = std::move(*l);
    loop = std::jthread([this] {
      while (auto c = ln->Accept()) ++accepted;
    });
  }
  ~CountingTCP() { (void)ln->Close(); }
  std::unique_ptr<base::net::Listener> ln;
  std::atomic<int> accepted{0};
  std::jthread loop;
};

// Installs hook as the process's QUIC dial hook for the test's duration.
struct Hooked {
  explicit Hooked(std::shared_ptr<sync::QUICDialer> hook) { sync::dialler().SetQUICDial(std::move(hook)); }
  ~Hooked() { sync::dialler().SetQUICDial(nullptr); }
};

base::Result<sync::Result> Round(sync::testing::Store& local, int port) {
  return sync::SyncWithSecure("127.0.0.1", port, "corvale", local.id, *local.peer, 10s, std::nullopt);
}

TEST(QUICDial, ARoundRunsOverQUICWithinTheHeadStartAndNeverDialsTCP) {
  Both far;
  zelt::testkit::TempDir dir("quic-dial");
  sync::testing::Store local(dir, "local");
  Hooked hook(std::make_shared<EndpointDialer>(Open()));
  // TCP at this address would reach only a counter; QUIC reaches the store.
  CountingTCP tcp;
  const std::string addr = Loop(tcp.ln->Port());
  sync::dialler().RememberQUIC(addr, {Loop(far.ep->Port())});
  const auto [quic0, tcp0] = sync::dialler().TransportCounts();

  auto r = Round(local, tcp.ln->Port());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->PeerNode, far.served.store.id.NodeID);
  const auto [quic1, tcp1] = sync::dialler().TransportCounts();
  EXPECT_EQ(quic1 - quic0, 1);
  EXPECT_EQ(tcp1 - tcp0, 0);
  // Past the head start, TCP has still not been dialled.
  EXPECT_FALSE(zelt::testkit::WaitUntil([&] { return tcp.accepted > 0; }, 500ms));
  EXPECT_EQ(sync::dialler().headStartFor(addr), sync::Dialler::kHeadStart);
}

TEST(QUICDial, ADeadCandidateLetsTCPWinAfterTheHeadStartThenAtOnce) {
  Both far;
  zelt::testkit::TempDir dir("quic-dial");
  sync::testing::Store local(dir, "local");
  Hooked hook(std::make_shared<EndpointDialer>(Open()));
  const int port = far.served.srv->Port();
  const std::string addr = Loop(port);
  sync::dialler().RememberQUIC(addr, {Loop(zelt::testkit::ClosedUDPPort())});
  const auto [quic0, tcp0] = sync::dialler().TransportCounts();

  const auto start = Steady::now();
  auto r = Round(local, port);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_GE(Steady::now() - start, sync::Dialler::kHeadStart);
  EXPECT_EQ(sync::dialler().headStartFor(addr), 0ns);

  const auto again = Steady::now();
  auto c = sync::dialler().dial("127.0.0.1", port, 5s, false);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_LT(Steady::now() - again, 250ms);
  (void)(*c)->Close();
  const auto [quic1, tcp1] = sync::dialler().TransportCounts();
  EXPECT_EQ(quic1 - quic0, 0);
  EXPECT_EQ(tcp1 - tcp0, 2);
}

// A guard that admits or refuses every address and counts releases.
class Guard final : public sync::AccessGuard {
 public:
  explicit Guard(bool allow) : allow_(allow) {}
  Admission Admit(const std::string& remote) override {
    std::lock_guard lock(mu_);
    asked_.push_back(remote);
    return {.Release = [this] { ++released; }, .Allowed = allow_, .Reason = "not on the list"};
  }
  std::unique_ptr<sync::ConnListener> Listener(std::unique_ptr<sync::ConnListener> ln) override { return ln; }
  Verdict NodeOK(const std::string&) override { return {.Allowed = true, .Reason = ""}; }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::atomic<int> released{0};

 private:
  const bool allow_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

TEST(ServeQUIC, TheGuardAdmitsEachConnection) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "admitted" : "refused");
    auto guard = std::make_shared<Guard>(allow);
    Both far(guard);
    zelt::testkit::TempDir dir("quic-dial");
    sync::testing::Store local(dir, "local");
    auto near = Open();
    Hooked hook(std::make_shared<EndpointDialer>(near));
    // No TCP behind this address: the round has QUIC alone.
    const int dead = zelt::testkit::ClosedPort();
    sync::dialler().RememberQUIC(Loop(dead), {Loop(far.ep->Port())});
    auto r = Round(local, dead);
    EXPECT_EQ(bool(r), allow) << (r ? "" : r.error().Text());
    ASSERT_TRUE(zelt::testkit::WaitUntil([&] { return !guard->Asked().empty(); }, 5s));
    EXPECT_EQ(guard->Asked(), std::vector<std::string>{Loop(near->Port())});
    if (allow) {
      // The round closed its connection: its release runs, once.
      ASSERT_TRUE(zelt::testkit::WaitUntil([&] { return guard->released > 0; }, 5s));
      (void)far.ep->Close();
      EXPECT_EQ(guard->released.load(), 1);
    } else {
      EXPECT_EQ(guard->released.load(), 0);
    }
  }
}

TEST(ServeQUIC, AStreamMeetsTheSameConnectionCapAsTCP) {
  Both far(nullptr, 1);
  // One connection from loopback held open over TCP takes the one place.
  auto held = base::net::DialTCP("127.0.0.1", far.served.srv->Port(), 5s);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE((*held)->Write("x"));
  auto near = Open();
  auto [ctx, cancel] = base::Context::WithTimeout({}, 10s);
  auto s = near->Dial(ctx, Loop(far.ep->Port()));
  ASSERT_TRUE(s) << s.error().Text();
  // The peer sees the stream with its first bytes, and the dispatcher
  // closes it before it reads them.
  ASSERT_TRUE((*s)->Write("x"));
  (*s)->SetReadDeadline(Steady::now() + 5s);
  char b;
  auto n = (*s)->Read(std::span(&b, 1));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::net::kEOF)) << n.error().Text();
}

// A UDP socket that counts the datagrams reaching it.
struct CountingUDP {
  CountingUDP() {
    auto u = base::net::ListenUDP(0);
    if (!u) throw std::runtime_error(u.error().Text());
    sock = std::move(*u);
    loop = std::jthread([this] {
      std::vector<char> buf(2048);
      for (;;) {
        sock->SetReadDeadline(Steady::now() + 50ms);
        auto got = sock->ReadFrom(buf);
        if (got) {
          ++received;
        } else if (got.error().Is(base::net::kClosed)) {
          return;
        }
      }
    });
  }
  ~CountingUDP() {
    (void)sock->Close();
    loop.join();
  }
  std::unique_ptr<base::net::UdpConn> sock;
  std::atomic<int> received{0};
  std::jthread loop;
};

// The node's peer server over its store, given a handler that punches from a
// real endpoint: only a known peer proven on the secure wire makes it send
// probes; a plain session naming that peer, admitted as a member, and a
// proven stranger make it send none.
TEST(ConnectOverTheStore, OnlyAProvenKnownPeerMakesTheNodeSendProbes) {
  zelt::testkit::TempDir dir("punch-connect");
  auto r = repo::Init(dir.Join("node"), "corvale", "node");
  ASSERT_TRUE(r) << r.error().Text();
  const sync::testing::Keys known = sync::testing::FreshKeys(), stranger = sync::testing::FreshKeys();
  ASSERT_TRUE((*r)->Peers().RememberPeer({.NodeID = known.id, .Host = "127.0.0.1", .Port = 7000, .Name = "known", .WireTls = 1}));
  auto ep = Open();
  std::atomic<int> handled{0};
  sync::ServerHooks hooks;
  hooks.OnConnect = [ep, &handled](const sync::Introduction& in) -> base::Result<void> {
    ++handled;
    auto [ctx, cancel] = base::Context::WithTimeout({}, 1s);
    auto heard = ep->PunchAll(ctx, in.Addrs, in.Token);
    if (!heard) return std::unexpected(heard.error());
    return {};
  };
  sync::testing::Lines lines;
  auto srv = peersync::NewServer(**r, 0, lines.Log(), hooks);
  ASSERT_TRUE(srv->Listen());
  std::jthread serving([&] { EXPECT_TRUE(srv->Serve()); });
  const std::string server_id = (*r)->Config().NodeID;
  auto introduce = [](const CountingUDP& to) {
    bencode::List addrs{bencode::Value(Loop(to.sock->Port()))};
    return bencode::Dict{{"t", sync::kMsgConnect}, {"node", "n1"}, {"addrs", std::move(addrs)}, {"token", 7}};
  };

  CountingUDP plain_target, stranger_target, known_target;
  {
    SCOPED_TRACE("a plain session naming the known peer");
    zelt::testkit::ScopedEnv plain("LIRSO_WIRE_TLS", "0");
    sync::testing::SessionClient s(srv->Port(), std::nullopt);
    s.Send({{"t", sync::kMsgHello}, {"node", known.id}, {"port", 7000}});
    s.Send(introduce(plain_target));
    const bencode::Dict answer = s.Next();
    EXPECT_EQ(sync::TypeOf(answer), sync::kMsgPunchError);
    EXPECT_EQ(sync::TextKey(answer, "error"), "punch refused: the requester proved no node id on the secure wire");
  }
  {
    SCOPED_TRACE("a proven stranger");
    sync::testing::SessionClient s(srv->Port(),
                                   sync::SecCfg{.PrivSeed = stranger.seed, .Pub = stranger.pub, .ExpectNodeID = server_id});
    s.Send(introduce(stranger_target));
    EXPECT_TRUE(s.ClosedByServer());
  }
  {
    SCOPED_TRACE("the proven known peer");
    sync::testing::SessionClient s(srv->Port(),
                                   sync::SecCfg{.PrivSeed = known.seed, .Pub = known.pub, .ExpectNodeID = server_id});
    s.Send(introduce(known_target));
    const bencode::Dict answer = s.Next();
    EXPECT_EQ(sync::TypeOf(answer), sync::kMsgConnect);
    EXPECT_EQ(sync::IntKey(answer, "ack"), 1);
    EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return known_target.received > 0; }, 10s));
  }
  // Every task of the server has ended: what the refused sessions named got nothing.
  ASSERT_TRUE(srv->Shutdown(Steady::now() + 20s));
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(plain_target.received.load(), 0);
  EXPECT_EQ(stranger_target.received.load(), 0);
}

}  // namespace
}  // namespace kestrune::invite
