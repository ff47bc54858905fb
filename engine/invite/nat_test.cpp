// Through real address translation: two hosts behind routers that masquerade
// (network namespaces, nftables) learn their mappings from coturn, punch
// each other's, and a secured round goes through the hole over QUIC.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/invite/quic.h"
#include "engine/keys/keys.h"
#include "engine/stun/stun.h"
#include "engine/sync/round.h"
#include "engine/sync/testing/served.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace kestrune::invite {
namespace {

using namespace std::chrono_literals;
using zelt::testkit::NetNamespaces;

constexpr std::uint32_t kPunchToken = 0x5EED1234;
const std::vector<std::string> kSTUN = {"10.99.1.1:3478", "10.99.1.1:3479"};

// The endpoint's STUN socket as discovery takes one.
class StunOf final : public stun::Socket {
 public:
  explicit StunOf(qtransport::Endpoint& e) : s_(e.StunSocket()) {}
  base::Result<base::net::Datagram> ReadFrom(std::span<char> buf) override { return s_->ReadFrom(buf); }
  base::Result<void> SetReadDeadline(base::net::TimePoint t) override { return s_->SetReadDeadline(t); }
  base::Result<std::size_t> WriteTo(std::string_view d, const base::net::UdpAddr& to) override {
    return s_->WriteTo(d, to);
  }

 private:
  std::unique_ptr<qtransport::StunSocketAdapter> s_;
};

// Runs f on a thread that entered the namespace, and waits for it.
template <typename F>
auto In(const std::string& full, F f) -> decltype(f()) {
  std::optional<decltype(f())> out;
  std::jthread t([&] {
    auto entered = NetNamespaces::Enter(full);
    if (!entered) throw std::runtime_error(entered.error().Text());
    out = f();
  });
  t.join();
  return std::move(*out);
}

std::string RouterRules(bool random) {
  // Unsolicited datagrams from outside are dropped before their tracking
  // entry is kept: else the first probe's entry would have this router map
  // its own host's probe to another port.
  return std::string("table ip nat {\n"
                     "  chain post { type nat hook postrouting priority srcnat; oifname \"wan\" masquerade") +
         (random ? " random" : "") +
         "; }\n"
         "}\n"
         "table inet filter {\n"
         "  chain input { type filter hook input priority 0; iifname \"wan\" ct state new drop; }\n"
         "  chain forward { type filter hook forward priority 0; iifname \"wan\" ct state new drop; }\n"
         "}\n";
}

class NAT : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELT_NEED(zelt::testkit::Feature("root, to make network namespaces",
                                     ::geteuid() == 0 ? "" : "not running as root"));
    ZELT_NEED(zelt::testkit::ProgramAt("/usr/sbin/nft", "nftables"));
    ZELT_NEED(zelt::testkit::ProgramAt("/usr/sbin/ip", "iproute2"));
    ZELT_NEED(zelt::testkit::ProgramAt("/usr/bin/turnserver", "coturn"));
    ns_ = std::make_unique<NetNamespaces>("zq");
    for (const char* n : {"pub", "ra", "rb", "ha", "hb"}) ASSERT_TRUE(ns_->Add(n)) << n;
    Must(ns_->Link("pub", "pa", "10.99.1.1/24", "ra", "wan", "10.99.1.2/24"));
    Must(ns_->Link("pub", "pb", "10.99.2.1/24", "rb", "wan", "10.99.2.2/24"));
    Must(ns_->Link("ra", "lan", "192.168.1.1/24", "ha", "eth0", "192.168.1.2/24"));
    Must(ns_->Link("rb", "lan", "192.168.2.1/24", "hb", "eth0", "192.168.2.2/24"));
    for (const auto& [n, via] : {std::pair{"ha", "192.168.1.1"}, std::pair{"hb", "192.168.2.1"},
                                 std::pair{"ra", "10.99.1.1"}, std::pair{"rb", "10.99.2.1"}}) {
      Must(ns_->Run(n, {"/usr/sbin/ip", "route", "add", "default", "via", via}));
    }
    for (const char* n : {"pub", "ra", "rb"}) Must(ns_->Run(n, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    Router("ra", false);
    Router("rb", false);
    for (const std::string& s : kSTUN) {
      const std::string port = s.substr(s.rfind(':') + 1);
      coturn_.push_back(std::make_unique<zelt::testkit::ChildProcess>(
          "/usr/sbin/ip",
          std::vector<std::string>{"netns", "exec", ns_->Full("pub"), "/usr/bin/turnserver", "-n", "--stun-only",
                                   "--no-cli", "--no-tls", "--no-dtls", "-L", "10.99.1.1", "--listening-port", port,
                                   "--pidfile", dir_.Join("coturn-" + port + ".pid"), "--db",
                                   dir_.Join("turndb-" + port), "--log-file", "stdout"},
          std::map<std::string, std::string>{}));
    }
  }

  void Must(const base::Result<std::string>& r) { ASSERT_TRUE(r) << r.error().Text(); }
  void Must(const base::Result<void>& r) { ASSERT_TRUE(r) << r.error().Text(); }
  void Router(const std::string& n, bool random) {
    (void)ns_->Run(n, {"/usr/sbin/nft", "flush", "ruleset"});
    Must(ns_->Run(n, {"/usr/sbin/nft", "-f", "-"}, RouterRules(random)));
  }

  std::shared_ptr<qtransport::Endpoint> OpenIn(const std::string& n) {
    return In(ns_->Full(n), [] {
      auto e = qtransport::Endpoint::Listen(0);
      if (!e) throw std::runtime_error(e.error().Text());
      return *e;
    });
  }
  // The mappings coturn sees, asked until both servers have started.
  stun::Discovery Discover(qtransport::Endpoint& e) {
    StunOf s(e);
    stun::Discovery d;
    for (int i = 0; i < 30 && d.Answered < 2; ++i) d = stun::Discover(s, kSTUN, 500ms);
    return d;
  }

  zelt::testkit::TempDir dir_{"nat"};
  std::unique_ptr<NetNamespaces> ns_;
  std::vector<std::unique_ptr<zelt::testkit::ChildProcess>> coturn_;
};

TEST_F(NAT, HostsPunchEachOthersMappingAndARoundGoesThroughTheHole) {
  auto a = OpenIn("ha"), b = OpenIn("hb");
  const stun::Discovery da = Discover(*a), db = Discover(*b);
  ASSERT_EQ(da.Answered, 2);
  ASSERT_EQ(db.Answered, 2);
  ASSERT_TRUE(da.Public && db.Public);
  EXPECT_EQ(da.Public->String().substr(0, 10), "10.99.1.2:");
  EXPECT_EQ(db.Public->String().substr(0, 10), "10.99.2.2:");
  const std::string ma = da.Public->String(), mb = db.Public->String();

  {
    SCOPED_TRACE("the far host is silent");
    auto [ctx, cancel] = base::Context::WithTimeout({}, 1500ms);
    auto got = a->PunchAll(ctx, {mb}, kPunchToken);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "no probe came back from any of 1 candidate(s) in 8s");
  }

  base::Result<std::vector<std::string>> heard_by_b = base::Errorf("unset");
  std::jthread other([&] { heard_by_b = b->PunchAll({}, {ma}, kPunchToken); });
  auto heard_by_a = a->PunchAll({}, {mb}, kPunchToken);
  other.join();
  ASSERT_TRUE(heard_by_a) << heard_by_a.error().Text();
  ASSERT_TRUE(heard_by_b) << heard_by_b.error().Text();
  EXPECT_EQ(*heard_by_a, std::vector<std::string>{mb});
  EXPECT_EQ(*heard_by_b, std::vector<std::string>{ma});

  // Host b serves its store over its endpoint's streams.
  sync::testing::Served served;
  auto server_keys = keys::KeypairFromSeed(*util::FromHex(served.store.repo->Config().PrivateKey));
  ASSERT_TRUE(server_keys);
  served.srv.Options.PrivSeed = server_keys->PrivateKey;
  served.srv.Options.Pub = server_keys->PublicKey;
  served.Start();
  EndpointAccepter accepter(b);
  auto [serve_ctx, stop_serving] = base::Context::WithCancel({});
  std::jthread serving([&, c = serve_ctx] { (void)served.srv->ServeQUIC(c, accepter); });

  zelt::testkit::TempDir dir("nat-local");
  sync::testing::Store local(dir, "local");
  auto client_keys = keys::KeypairFromSeed(*util::FromHex(local.repo->Config().PrivateKey));
  ASSERT_TRUE(client_keys);
  sync::dialler().SetQUICDial(std::make_shared<EndpointDialer>(a));
  // b's router drops every TCP connection from outside: QUIC through the hole alone reaches it.
  sync::dialler().RememberQUIC("10.99.2.2:7000", {mb});
  const auto [quic0, tcp0] = sync::dialler().TransportCounts();
  auto r = In(ns_->Full("ha"), [&] {
    return sync::SyncWithSecure("10.99.2.2", 7000, "corvale", local.id, *local.peer, 10s,
                                sync::SecCfg{client_keys->PrivateKey, client_keys->PublicKey, served.store.id.NodeID});
  });
  sync::dialler().SetQUICDial(nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Secured);
  EXPECT_EQ(r->PeerNode, served.store.id.NodeID);
  const auto [quic1, tcp1] = sync::dialler().TransportCounts();
  EXPECT_EQ(quic1 - quic0, 1);
  EXPECT_EQ(tcp1 - tcp0, 0);
  stop_serving();
  (void)b->Close();
}

TEST_F(NAT, ARouterThatMapsEachDestinationApartGivesNoPublicMapping) {
  Router("ra", true);
  auto a = OpenIn("ha");
  const stun::Discovery d = Discover(*a);
  EXPECT_EQ(d.Answered, 2);
  EXPECT_EQ(d.Mappings.size(), 2u);
  EXPECT_FALSE(d.Public);
}

}  // namespace
}  // namespace kestrune::invite
