/*
 * Feeds hand-built hellos straight to the hello hook and the admission function over a new store
 * in a temporary directory, without any network, then reads the store's known peers and addresses
 * back to see what was kept. The admission fixture extends the hello fixture and so starts from
 * the same store, adding one known peer and a token that can be taken once. Proof is simulated by
 * filling in ProvenID. Several tests run their cases against one store, so the cases take
 * different node ids where a leftover record would disturb the next.
 */
#include "engine/peersync/peersync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::peersync {
namespace {

// The hook refers to the store and the store lives in the directory, so the three members are
// declared in that order: destruction runs backwards, hook first and directory last.
class HelloHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("lib"), "corvale", "lib");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
    hook_ = HelloHook(*repo_);
  }
  std::optional<repo::PeerInfo> Known(const std::string& id) {
    auto peers = repo_->Peers().KnownPeers(0);
    EXPECT_TRUE(peers);
    for (const auto& p : *peers) {
      if (p.NodeID == id) return p;
    }
    return std::nullopt;
  }
  std::vector<std::string> Addrs(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& a : repo_->Peers().PeerAddrs(id)) out.push_back(a.Host + ":" + std::to_string(a.Port) + "/" + a.LearnedFrom);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A proven hello carries the same id as claim and as proof; otherwise ProvenID stays empty. tls
  // is merely what the hello says of itself and is independent of the proof. The port goes in
  // Port, with ListenPort and AddrPort left for the tests that need them.
  static sync::HelloInfo Hello(std::string id, std::int64_t tls, bool proven, std::string host = "127.0.0.1") {
    sync::HelloInfo h;
    h.NodeID = id;
    h.Name = "new";
    h.Host = std::move(host);
    h.Port = 8000;
    h.Tls = tls;
    h.Version = "2.200";
    if (proven) h.ProvenID = id;
    return h;
  }

  zelt::testkit::TempDir dir_{"peersync_test"};
  std::unique_ptr<repo::Repo> repo_;
  std::function<void(const sync::HelloInfo&)> hook_;
};

TEST_F(HelloHookTest, OnlyAProvenHelloIsStored) {
  constexpr int kUnknown = 2;  // not a known peer before the hello
  int n = 0;
  for (int stored : {kUnknown, 1, 0, -1}) {
    for (bool proven : {true, false}) {
      for (const char* from : {"10.0.0.1", "127.0.0.1"}) {
        // Sixty letters and four digits make an id of 64 characters, from 1000 to 1015 over the 16
        // cases, so no case meets the record of another.
        const std::string id = std::string(60, 'a') + std::to_string(1000 + n++);
        SCOPED_TRACE(::testing::Message() << "stored " << stored << " proven " << proven << " from " << from);
        if (stored != kUnknown) {
          ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = id, .Host = "10.0.0.1", .Port = 7000, .Name = "old",
                                           .WireTls = stored, .Version = "2.100"}));
        }
        // The hello claims tls 0, so a stored WireTls of 1 can only come from the proof.
        hook_(Hello(id, 0, proven, from));
        auto p = Known(id);
        if (!proven) {
          // Nothing an unproven hello claims is stored: at most a known
          // peer heard from where it is recorded counts as seen.
          if (stored == kUnknown) {
            EXPECT_FALSE(p);
            continue;
          }
          ASSERT_TRUE(p);
          EXPECT_EQ(p->WireTls, stored);
          EXPECT_EQ(p->Version, "2.100");
          EXPECT_EQ(p->Name, std::string(from) == "10.0.0.1" ? "new" : "old");
          EXPECT_EQ(Addrs(id), (std::vector<std::string>{"10.0.0.1:7000/hello"}));
          continue;
        }
        ASSERT_TRUE(p);
        EXPECT_EQ(p->WireTls, 1) << "a proven hello came over the secure wire, whatever it says";
        EXPECT_EQ(p->Name, "new");
        EXPECT_EQ(p->Version, "2.200");
        const std::string at = std::string(from) + ":8000/hello";
        if (stored == kUnknown) {
          EXPECT_EQ(p->Host + ":" + std::to_string(p->Port), std::string(from) + ":8000");
          EXPECT_EQ(Addrs(id), (std::vector<std::string>{at}));
        } else {
          EXPECT_EQ(p->Host + ":" + std::to_string(p->Port), "10.0.0.1:7000");
          std::vector<std::string> want{"10.0.0.1:7000/hello", at};
          std::sort(want.begin(), want.end());
          want.erase(std::unique(want.begin(), want.end()), want.end());
          EXPECT_EQ(Addrs(id), want);
        }
      }
    }
  }
}

// The first positive port wins: {0, 8, 7} gives 8, and {-1, -2, 0} gives none, since negative
// values are passed over like zero. Without a port even a proven hello leaves no record.
TEST_F(HelloHookTest, PortIsListenThenSyncThenAdvertised) {
  const struct {
    std::int64_t lport, port, aport;
    int want;  // 0: ignored
  } cases[] = {{9, 8, 7, 9}, {0, 8, 7, 8}, {0, 0, 7, 7}, {0, 0, 0, 0}, {-1, -2, 0, 0}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::string(63, 'b') + std::to_string(n++);
    sync::HelloInfo h = Hello(id, 1, true);
    h.ListenPort = c.lport;
    h.Port = c.port;
    h.AddrPort = c.aport;
    hook_(h);
    auto p = Known(id);
    if (c.want == 0) {
      EXPECT_FALSE(p) << n;
    } else {
      ASSERT_TRUE(p) << n;
      EXPECT_EQ(p->Port, c.want) << n;
    }
  }
}

// The own id comes proven, so it is dropped for being this node's and not for want of proof.
TEST_F(HelloHookTest, OwnAndEmptyIdsAreIgnored) {
  hook_(Hello(repo_->Config().NodeID, 1, true));
  hook_(Hello("", 1, false));
  auto peers = repo_->Peers().KnownPeers(0);
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());
}

// Both hooks read the fixture's flags at the time of the call, so a test can publish the library
// or renew the token after SetUp has built admit_.
class AdmissionTest : public HelloHookTest {
 protected:
  void SetUp() override {
    HelloHookTest::SetUp();
    admit_ = Admission(*repo_, {.Redeem = [this](const std::string& token) -> std::string {
                                  if (token == "good" && !redeemed_) {
                                    redeemed_ = true;
                                    return "";
                                  }
                                  return "the invitation is not one this node issued";
                                },
                                .Published = [this] { return published_; }});
    ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = kKnown, .Host = "10.0.0.1", .Port = 7000, .Name = "known",
                                     .WireTls = 1}));
  }
  const std::string kKnown = std::string(64, 'c');
  const std::string kStranger = std::string(64, 'd');
  std::function<sync::Admitted(const sync::HelloInfo&)> admit_;
  bool redeemed_ = false;
  bool published_ = false;
};

TEST_F(AdmissionTest, MembersProveAKnownIdOrPresentAnIssuedToken) {
  const std::string own = repo_->Config().NodeID;
  // The reason given when the id is unproven. A proven stranger gets the shorter text, followed by
  // what Redeem answered if it presented a token.
  const std::string plainly = "not a member of this library: members prove their node id on the secure wire";
  const struct {
    const char* what;
    std::string id;
    bool proven;
    std::string invite;
    const char* from;
    // Null runs the case with the variable unset. The "00" case shows that another spelling of
    // zero does not let a plain hello in.
    const char* tls_env;  // LIRSO_WIRE_TLS
    bool published;
    sync::Standing want;
    std::string reason;
  } cases[] = {
      {"this node's own id, proven", own, true, "", "127.0.0.1", nullptr, false, sync::Standing::kMember, ""},
      {"a known peer, proven", kKnown, true, "", "192.0.2.9", nullptr, false, sync::Standing::kMember, ""},
      {"a stranger, proven", kStranger, true, "", "10.0.0.1", nullptr, false, sync::Standing::kRefused,
       "not a member of this library"},
      {"a stranger with a token not issued", kStranger, true, "bad", "10.0.0.1", nullptr, false,
       sync::Standing::kRefused, "not a member of this library: the invitation is not one this node issued"},
      {"a known peer's id, plain", kKnown, false, "", "10.0.0.1", nullptr, false, sync::Standing::kRefused, plainly},
      {"a known peer's id with a token, plain", kKnown, false, "good", "10.0.0.1", nullptr, false,
       sync::Standing::kRefused, plainly},
      {"this node's own id, plain", own, false, "", "127.0.0.1", nullptr, false, sync::Standing::kRefused, plainly},
      {"a known peer, plain, at its host, the secure wire off", kKnown, false, "", "10.0.0.1", "0", false,
       sync::Standing::kMember, ""},
      {"a known peer, plain, elsewhere, the secure wire off", kKnown, false, "", "10.0.0.2", "0", false,
       sync::Standing::kRefused, plainly},
      {"a known peer, plain, at its host, the wire off in other words", kKnown, false, "", "10.0.0.1", "00", false,
       sync::Standing::kRefused, plainly},
      {"a stranger, plain, published", kStranger, false, "", "10.0.0.1", nullptr, true, sync::Standing::kGuest, ""},
      {"a stranger, proven, published", kStranger, true, "", "10.0.0.1", nullptr, true, sync::Standing::kGuest, ""},
      {"a known peer, proven, published", kKnown, true, "", "10.0.0.1", nullptr, true, sync::Standing::kMember, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zelt::testkit::ScopedEnv tls("LIRSO_WIRE_TLS", c.tls_env ? std::optional<std::string>(c.tls_env) : std::nullopt);
    published_ = c.published;
    sync::HelloInfo h = Hello(c.id, 1, c.proven, c.from);
    h.Invite = c.invite;
    const sync::Admitted a = admit_(h);
    EXPECT_EQ(a.As, c.want);
    EXPECT_EQ(a.Reason, c.reason);
    // No case here counts as invited: "bad" is turned down by Redeem, and "good" arrives on a
    // plain hello.
    EXPECT_FALSE(a.Invited);
  }
  EXPECT_FALSE(Known(kStranger)) << "no refused or guest node is recorded";
  EXPECT_FALSE(redeemed_) << "a plain hello's token is never taken";
}

TEST_F(AdmissionTest, AnInvitationRecordsItsNodeAsAMemberOnce) {
  for (std::int64_t lport : {0, 47800}) {
    SCOPED_TRACE(lport);
    // Gives two different ids of 64 characters: port 0 ends in "0", and 47800 ends in "1" because
    // 47800 % 10 is 0 and 1 is added.
    const std::string id = std::string(63, 'e') + std::to_string(lport % 10 + (lport ? 1 : 0));
    // The first pass spends the token, so it is renewed for the second node.
    redeemed_ = false;
    sync::HelloInfo h = Hello(id, 1, true, "192.0.2.5");
    // Clears the 8000 that Hello fills in, leaving ListenPort alone to decide the recorded port.
    h.Port = 0;
    h.ListenPort = lport;
    h.Invite = "good";
    const sync::Admitted a = admit_(h);
    EXPECT_EQ(a.As, sync::Standing::kMember);
    EXPECT_TRUE(a.Invited);
    auto p = Known(id);
    ASSERT_TRUE(p) << "a joiner without a port is recorded too";
    EXPECT_EQ(p->WireTls, 1);
    EXPECT_EQ(p->Host, "192.0.2.5");
    EXPECT_EQ(p->Port, lport);
    EXPECT_EQ(p->Name, "new");
    // The token is spent by now and Redeem would refuse it, so this membership has to come from
    // the record the first call made.
    const sync::Admitted again = admit_(h);
    EXPECT_EQ(again.As, sync::Standing::kMember) << "a member from now on, by its id";
    EXPECT_FALSE(again.Invited);
  }
}

}  // namespace
}  // namespace kestrune::peersync
