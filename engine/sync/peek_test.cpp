#include "engine/sync/peek.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gzip.h"
#include "engine/keys/keys.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/sync/messages.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/server_parts.h"
#include "engine/sync/testing/scripted.h"
#include "engine/util/hex.h"
#include "tests/support/temp_dir.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Scripted;
using testing::Side;

const Identity kPeeker{.NodeID = "me", .NodeName = "desk", .Invite = "", .KeyHolder = false, .Version = ""};

// A node's peer server over a real store holding two files, one a table.
class PeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("node"), "corvale", "hub");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
    for (const auto& [name, body] : {std::pair{"notes.txt", "howdy"}, std::pair{"sales.table", "0123456789"}}) {
      const std::string path = dir_.Join(name);
      ASSERT_TRUE(base::WriteFile(path, body));
      ASSERT_TRUE(repo_->Files().addFileInner(path, name, "", {}, {}));
    }
    peer_ = std::make_unique<repo::Peer>(*repo_);
    srv_.Options.Library = "corvale";
    srv_.Local = peer_.get();
    srv_.Options.Identity = {.NodeID = repo_->Config().NodeID, .NodeName = "hub", .Invite = "", .KeyHolder = false,
                     .Version = "2.200.1"};
  }
  void Start() {
    ASSERT_TRUE(srv_->Listen());
    serve_ = std::jthread([this] { EXPECT_TRUE(srv_->Serve()); });
  }
  void TearDown() override {
    EXPECT_TRUE(srv_->Shutdown(Clock::now() + 20s));
    serve_ = {};
  }

  zelt::testkit::TempDir dir_{"sync_peek_test"};
  std::unique_ptr<repo::Repo> repo_;
  std::unique_ptr<repo::Peer> peer_;
  testing::ServerParts srv_;
  std::jthread serve_;
};

TEST_F(PeekTest, ANodeOfThisSystemShowsItsShapeAndWhoAnswered) {
  auto kp = keys::KeypairFromSeed(*util::FromHex(repo_->Config().PrivateKey));
  ASSERT_TRUE(kp);
  srv_.Options.PrivSeed = kp->PrivateKey;
  srv_.Options.Pub = kp->PublicKey;
  Start();
  const auto client = keys::KeypairFromSeed(*keys::RandomBytes(32));
  ASSERT_TRUE(client);
  const SecCfg sec{client->PrivateKey, client->PublicKey, repo_->Config().NodeID};
  for (const auto& cfg : {std::optional<SecCfg>(), std::optional<SecCfg>(sec)}) {
    auto r = Peek("127.0.0.1", srv_->Port(), "corvale", kPeeker, 20s, cfg, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Library, "corvale");
    EXPECT_EQ(r->PeerNode, repo_->Config().NodeID);
    EXPECT_EQ(r->PeerName, "hub");
    EXPECT_EQ(r->PeerVer, "2.200.1");
    EXPECT_EQ(IntKey(r->Shape, "files"), 2);
    EXPECT_EQ(IntKey(r->Shape, "bytes"), 15);
    EXPECT_EQ(IntKey(r->Shape, "tables"), 1);
    EXPECT_EQ(IntKey(r->Shape, "collections"), 0);
    EXPECT_GE(IntKey(r->Shape, "ops"), 2);
    EXPECT_TRUE(r->Nodes.empty() && r->Pipelines.empty() && r->Notebooks.empty() && r->Stores.empty());
    EXPECT_TRUE(r->Snapshot.empty());
  }

  auto snap = Peek("127.0.0.1", srv_->Port(), "corvale", kPeeker, 20s, sec, true);
  ASSERT_TRUE(snap) << snap.error().Text();
  auto json = base::Gunzip(snap->Snapshot, 1 << 20, base::OverLimit::kCut);
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_NE(json->find("sales.table"), std::string::npos);

  auto wrong = Peek("127.0.0.1", srv_->Port(), "corvale", kPeeker, 20s,
                    SecCfg{client->PrivateKey, client->PublicKey, std::string(64, 'f')}, false);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("secure: ")) << wrong.error().Text();
}

TEST_F(PeekTest, ProvidersFillTheListsAndTheJSON) {
  srv_.Hooks.Nodes = [] {
    return bencode::List{
        bencode::Dict{{"node_id", "n2"}, {"name", "big"}, {"last_seen", 1700}, {"cores", 8}, {"spare", 15},
                      {"mem_free", 4096}, {"disk_free", 9}, {"slots", 2}, {"machine", "x86"}},
        bencode::Dict{{"node_id", "n3"}, {"spare", 15}, {"slots", 4}},
        "not a node",
    };
  };
  srv_.Hooks.Pipelines = [] {
    return bencode::List{bencode::Dict{{"name", "p"}, {"state", "on"}, {"mode", "m"}, {"priority", "hi"}}};
  };
  srv_.Hooks.Notebooks = [] { return bencode::List{bencode::Dict{{"name", "nb"}, {"cells", 3}, {"ts", 99}}}; };
  srv_.Hooks.Stores = [] { return bencode::List{bencode::Dict{{"root", "s3://b/x"}, {"by", "n2"}}}; };
  Start();
  auto r = Peek("127.0.0.1", srv_->Port(), "corvale", kPeeker, 20s, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Nodes.size(), 3u);
  EXPECT_EQ(r->Nodes[0].NodeID, repo_->Config().NodeID);
  EXPECT_TRUE(r->Nodes[0].Self);
  EXPECT_FALSE(r->Nodes[0].HasRes);
  const PeekNode& big = r->Nodes[1];
  EXPECT_FALSE(big.Self);
  EXPECT_TRUE(big.HasRes);
  EXPECT_EQ(big.Cores, 8);
  EXPECT_DOUBLE_EQ(big.Spare, 1.5);
  EXPECT_EQ(big.MemFree, 4096);
  EXPECT_EQ(big.Slots, 2);
  EXPECT_EQ(big.LastSeen, 1700);
  EXPECT_EQ(big.Machine, "x86");
  const PeekNode& bare = r->Nodes[2];
  EXPECT_FALSE(bare.HasRes);
  EXPECT_EQ(bare.Spare, 0);
  EXPECT_EQ(bare.Slots, 0);
  EXPECT_FALSE(r->Shape.contains("nodes") || r->Shape.contains("library"));

  auto j = nlohmann::json::parse(PeekJSON(*r));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"library", "nodes", "notebooks", "peer_name", "peer_node",
                                            "peer_version", "pipelines", "shape", "stores"}));
  EXPECT_EQ(j["shape"]["files"], 2);
  EXPECT_EQ(j["nodes"][1]["spare"], 1.5);
  EXPECT_EQ(j["nodes"][1]["has_res"], true);
  EXPECT_EQ(j["nodes"][1]["machine"], "x86");
  EXPECT_FALSE(j["nodes"][2].contains("machine"));
  EXPECT_EQ(j["nodes"][0]["self"], true);
  EXPECT_EQ(j["pipelines"][0]["priority"], "hi");
  EXPECT_EQ(j["notebooks"][0]["cells"], 3);
  EXPECT_EQ(j["stores"][0]["root"], "s3://b/x");
  EXPECT_EQ(j["peer_version"], "2.200.1");
}

TEST_F(PeekTest, AReplicaThatCannotDescribeItself) {
  srv_.Local = nullptr;
  Start();
  auto r = Peek("127.0.0.1", srv_->Port(), "corvale", kPeeker, 20s, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "shape: this node cannot describe its library");
}

// Against scripted peers: the version gate, the library a peer names, refusals.
TEST(PeekScripted, VersionsLibrariesAndRefusals) {
  struct Case {
    std::string ver;
    bencode::Dict shape;  // empty: the script sends none
    bencode::Dict snapshot;
    bool want;
    std::string err;  // empty: success
    std::string library;
  } cases[] = {
      {"v2.170.9", {}, {}, false, "the node runs v2.170.9, which cannot describe its library (v2.171.0 or later can)", ""},
      {"2.171.0", {{"t", kMsgShape}, {"files", 1}}, {}, false, "", "lib"},
      {"3.0.0", {{"t", kMsgShape}, {"files", 1}, {"library", "other"}}, {}, false, "", "other"},
      {"dev", {{"t", kMsgShape}, {"files", 1}}, {}, false, "", "lib"},
      {"", {{"t", kMsgShape}, {"files", 1}}, {}, false, "", "lib"},
      {"x.y", {{"t", kMsgShape}, {"files", 1}}, {}, false, "", "lib"},
      {"2.171.0", {{"t", kMsgShape}, {"error", "busy"}}, {}, false, "shape: busy", ""},
      {"2.171.0", {{"t", kMsgShape}}, {{"t", kMsgSnapshot}, {"error", "too big"}}, true, "catalog: too big", ""},
      {"2.171.0", {{"t", kMsgShape}}, {{"t", kMsgSnapshot}, {"z", "GZ"}}, true, "", "lib"},
  };
  const int n = static_cast<int>(std::size(cases));
  Scripted peer(
      [&](Side& s, int i) {
        const Case& c = cases[i];
        auto hello = s.Next();
        if (!hello) return;
        s.Send({{"t", kMsgHello}, {"node", "peer-" + std::to_string(i)}, {"name", "far"}, {"ver", c.ver}});
        if (c.shape.empty()) return s.UntilBye();
        if (auto ask = s.Next(); !ask || TypeOf(*ask) != kMsgShape) return;
        s.Send(c.shape);
        if (c.snapshot.empty()) return s.UntilBye();
        if (auto ask = s.Next(); !ask || TypeOf(*ask) != kMsgSnapshot) return;
        s.Send(c.snapshot);
        s.UntilBye();
      },
      n);
  for (int i = 0; i < n; ++i) {
    const Case& c = cases[i];
    auto r = Peek("127.0.0.1", peer.Port(), "lib", kPeeker, 10s, std::nullopt, c.want);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.ver;
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.ver << ": " << r.error().Text();
    EXPECT_EQ(r->PeerNode, "peer-" + std::to_string(i));
    EXPECT_EQ(r->PeerVer, c.ver);
    EXPECT_EQ(r->Library, c.library);
    EXPECT_EQ(r->Snapshot, c.want ? "GZ" : "");
  }
  // The client's hello, and a snapshot asked for only when wanted.
  auto got = peer.Got();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(TextKey(got[0], "node"), "me");
  EXPECT_EQ(IntKey(got[0], "tls"), 1);
  EXPECT_EQ(IntKey(got[0], "z"), 1);
  int snapshots = 0;
  for (const auto& d : got) snapshots += TypeOf(d) == kMsgSnapshot;
  EXPECT_EQ(snapshots, 2);
}

}  // namespace
}  // namespace kestrune::sync
