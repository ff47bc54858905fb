#include "engine/peersync/peersync.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/temp_dir.h"

namespace kestrune::peersync {
namespace {

class HelloHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("lib"), "corvale", "lib");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
    hook_ = HelloHook(*repo_);
  }
  std::optional<repo::PeerInfo> Known(const std::string& id) {
    auto peers = repo_->KnownPeers(0);
    EXPECT_TRUE(peers);
    for (const auto& p : *peers) {
      if (p.NodeID == id) return p;
    }
    return std::nullopt;
  }
  std::vector<std::string> Addrs(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& a : repo_->PeerAddrs(id)) out.push_back(a.Host + ":" + std::to_string(a.Port) + "/" + a.LearnedFrom);
    std::sort(out.begin(), out.end());
    return out;
  }
  static sync::HelloInfo Hello(std::string id, std::int64_t tls, bool proven) {
    sync::HelloInfo h;
    h.NodeID = id;
    h.Name = "new";
    h.Host = "127.0.0.1";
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

TEST_F(HelloHookTest, StoredFactsByKnownFlagProofAndAnnouncement) {
  constexpr int kUnknown = 2;  // not a known peer before the hello
  int n = 0;
  for (int stored : {kUnknown, 1, 0, -1}) {
    for (bool proven : {true, false}) {
      for (std::int64_t announced : {1, 0, -1}) {
        const std::string id = std::string(60, 'a') + std::to_string(1000 + n++);
        SCOPED_TRACE(::testing::Message() << "stored " << stored << " proven " << proven << " tls " << announced);
        if (stored != kUnknown) {
          ASSERT_TRUE(repo_->RememberPeer({.NodeID = id, .Host = "10.0.0.1", .Port = 7000, .Name = "old",
                                           .WireTls = stored}));
        }
        hook_(Hello(id, announced, proven));
        auto p = Known(id);
        ASSERT_TRUE(p);
        if (stored == 1 && !proven) {
          // An unproven claim to a secured node's id changes nothing.
          EXPECT_EQ(p->WireTls, 1);
          EXPECT_EQ(p->Name, "old");
          EXPECT_EQ(Addrs(id), (std::vector<std::string>{"10.0.0.1:7000/hello"}));
          continue;
        }
        const int before = stored == kUnknown ? -1 : stored;
        EXPECT_EQ(p->WireTls, announced == -1 ? before : announced);
        EXPECT_EQ(p->Name, "new");
        EXPECT_EQ(p->Version, "2.200");
        if (stored == kUnknown) {
          EXPECT_EQ(p->Host + ":" + std::to_string(p->Port), "127.0.0.1:8000");
          EXPECT_EQ(Addrs(id), (std::vector<std::string>{"127.0.0.1:8000/hello"}));
        } else {
          EXPECT_EQ(p->Host + ":" + std::to_string(p->Port), "10.0.0.1:7000");
          EXPECT_EQ(Addrs(id), (std::vector<std::string>{"10.0.0.1:7000/hello", "127.0.0.1:8000/hello"}));
        }
      }
    }
  }
}

TEST_F(HelloHookTest, PortIsListenThenSyncThenAdvertised) {
  const struct {
    std::int64_t lport, port, aport;
    int want;  // 0: ignored
  } cases[] = {{9, 8, 7, 9}, {0, 8, 7, 8}, {0, 0, 7, 7}, {0, 0, 0, 0}, {-1, -2, 0, 0}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::string(63, 'b') + std::to_string(n++);
    sync::HelloInfo h = Hello(id, 0, false);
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

TEST_F(HelloHookTest, OwnAndEmptyIdsAreIgnored) {
  hook_(Hello(repo_->Config().NodeID, 1, true));
  hook_(Hello("", 1, false));
  auto peers = repo_->KnownPeers(0);
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());
}

}  // namespace
}  // namespace kestrune::peersync
