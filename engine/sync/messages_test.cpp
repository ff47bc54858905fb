#include "engine/sync/messages.h"

#include <gtest/gtest.h>

#include <concepts>

#include "base/gzip.h"
#include "engine/keys/keys.h"
#include "engine/sync/testing/ops.h"
#include "engine/util/hex.h"

namespace kestrune::sync {
namespace {

TEST(LibraryInfohash, IsTheHeadOfTheNamedDigest) {
  const std::string h = LibraryInfohash("corvale");
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(h, keys::Sha256({"lirso-library:corvale"}).substr(0, 20));
  EXPECT_NE(h, LibraryInfohash("corvale2"));
}

TEST(ReadingRule, WrongKindsReadAsDefaults) {
  const bencode::Dict d{{"n", 5}, {"s", "x"}, {"l", bencode::List{}}};
  EXPECT_EQ(IntKey(d, "n"), 5);
  EXPECT_EQ(IntKey(d, "s"), 0);
  EXPECT_EQ(IntKey(d, "gone", -1), -1);
  EXPECT_EQ(IntKey(d, "l", -1), -1);
  EXPECT_EQ(TextKey(d, "s"), "x");
  EXPECT_EQ(TextKey(d, "n"), "");
  EXPECT_EQ(TypeOf(bencode::Dict{{"t", 7}}), MsgType());
}

// A type is compared only with another type, so a bare text, rightly or
// wrongly spelt, does not compile where a type is read; each name maps to
// its own wire text.
static_assert(!std::equality_comparable_with<MsgType, std::string_view>);
static_assert(!std::equality_comparable_with<MsgType, const char*>);
static_assert(MsgType(kMsgChanPut.Wire()) == kMsgChanPut && kMsgHello != kMsgVector);
static_assert(MsgType().Wire().empty() && MsgType() != kMsgHello);

TEST(Hello, EachKindCarriesItsKeys) {
  const Identity id{.NodeID = "n1", .NodeName = "one", .Invite = "inv1", .KeyHolder = true, .Version = ""};
  const struct {
    const char* name;
    HelloKind kind;
    std::string keys;  // beyond t, node and name, in order
    MsgType type = kMsgHello;
  } cases[] = {
      {"server", HelloKind::kServer, "addr aport dht kh port qhost qn qport qpub res tls ver xp z"},
      {"client", HelloKind::kClient, "addr aport dht inv kh lport port qhost qn qport qpub res tls ver xp z"},
      {"peek", HelloKind::kPeek, "port tls ver xp z"},
      {"push", HelloKind::kPush, "port"},
      {"session", HelloKind::kSession, "dht kh port res tls ver xp"},
      {"short session", HelloKind::kSessionShort, "ver"},
      {"channels", HelloKind::kChannels, "chan"},
      {"reverse channel opening", HelloKind::kReverseOpen, "addr aport res ver", kMsgReverseOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bencode::Dict h = WriteHello(c.kind, id, {.Port = 7000, .XferPort = 7001, .Tls = true});
    EXPECT_EQ(TypeOf(h), c.type);
    EXPECT_EQ(TextKey(h, "node"), "n1");
    EXPECT_EQ(TextKey(h, "name"), "one");
    std::string keys;
    for (const auto& [k, v] : h) {
      if (k != "t" && k != "node" && k != "name") keys += (keys.empty() ? "" : " ") + k;
    }
    EXPECT_EQ(keys, c.keys);
    // A key's value wherever the kind carries it.
    const auto carried = [&](const char* key, std::int64_t want) {
      if (h.contains(key)) {
        EXPECT_EQ(IntKey(h, key), want) << key;
      }
    };
    carried("kh", 1);
    carried("z", 1);
    carried("qn", 1);
    if (c.kind != HelloKind::kServer) {
      carried("port", 0);
      carried("tls", 1);
    }
  }

  const bencode::Dict s = WriteHello(HelloKind::kServer, id, {.Port = 7000, .XferPort = 7001, .Tls = true});
  EXPECT_EQ(IntKey(s, "port"), 7000);
  EXPECT_EQ(IntKey(s, "xp"), 7001);
  EXPECT_EQ(IntKey(s, "tls"), 1);
  EXPECT_EQ(IntKey(WriteHello(HelloKind::kServer, id, {.Port = 1, .XferPort = 0, .Tls = false}), "tls"), 0);
  EXPECT_EQ(TextKey(WriteHello(HelloKind::kClient, id), "inv"), "inv1");
  EXPECT_EQ(IntKey(WriteHello(HelloKind::kChannels, id), "chan"), 1);
}

TEST(Hello, ReadHelloTakesKindsAndTheRemoteHost) {
  const bencode::Dict h{{"node", "abc"}, {"name", 3}, {"port", "7000"}, {"lport", 9}, {"qn", 2}, {"res", "r"}};
  HelloInfo in = ReadHello(h, "[::1]:5000", "");
  EXPECT_EQ(in.NodeID, "abc");
  EXPECT_EQ(in.Name, "");
  EXPECT_EQ(in.Port, 0);
  EXPECT_EQ(in.ListenPort, 9);
  EXPECT_EQ(in.Tls, -1);
  EXPECT_EQ(in.Kh, -1);
  EXPECT_EQ(in.QuicN, 2);
  EXPECT_EQ(in.Host, "::1");
  EXPECT_EQ(ReadHello(h, "10.0.0.5:1", "p").Host, "10.0.0.5");
  EXPECT_EQ(ReadHello(h, "10.0.0.5:1", "p").ProvenID, "p");
  EXPECT_EQ(ReadHello({{"tls", 0}, {"kh", 1}}, "h:1", "").Tls, 0);
}

TEST(Announced, OnlyTheFirstAnnouncementCounts) {
  auto lport = [] { return IntKey(WriteHello(HelloKind::kClient, {}, {}), "lport"); };
  EXPECT_EQ(AnnouncedFacts().QuicPort, 0);
  // A process that never joined announces no listen port, serving or not.
  SetServingPort(5555);
  EXPECT_EQ(lport(), 0);
  ASSERT_TRUE(Announce({.Version = "",
                        .ListenPort = 47800,
                        .QuicHost = "1.2.3.4",
                        .QuicPort = 47800,
                        .Res = [] { return "gpu"; }}));
  EXPECT_FALSE(Announce({.QuicPort = 1}));
  const bencode::Dict s = WriteHello(HelloKind::kServer, {}, {.Port = 1, .XferPort = 0, .Tls = false});
  EXPECT_EQ(IntKey(s, "qport"), 47800);
  EXPECT_EQ(TextKey(s, "qhost"), "1.2.3.4");
  EXPECT_EQ(TextKey(s, "res"), "gpu");
  EXPECT_FALSE(s.contains("lport"));
  // A joined process names the port its peer server listens on, where peers
  // will dial it, and the join's port only while it serves none.
  EXPECT_EQ(lport(), 5555);
  ClearServingPort(4444);
  EXPECT_EQ(lport(), 5555) << "another server's close leaves this one's port";
  ClearServingPort(5555);
  EXPECT_EQ(lport(), 47800);
}

TEST(OpsFrame, GzipOnlyAboveTheThresholdAndForPeersThatAcceptIt) {
  const struct {
    std::size_t len;
    bool gzip;
    bool zipped;
  } cases[] = {{1024, true, false}, {1025, true, true}, {1025, false, false}, {2, true, false}};
  for (const auto& c : cases) {
    const std::string json = "[" + std::string(c.len - 2, ' ') + "]";
    auto f = opsFrame(json, c.gzip);
    ASSERT_TRUE(f);
    EXPECT_EQ(TypeOf(*f), kMsgOps);
    EXPECT_EQ(f->contains("z"), c.zipped) << c.len;
    EXPECT_EQ(f->contains("ops"), !c.zipped) << c.len;
    auto body = opsBody(*f);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, json);
  }
}

TEST(OpsBody, CorruptGzipFailsAndMissingTextIsEmpty) {
  EXPECT_FALSE(opsBody({{"z", "not gzip at all"}}));
  auto gz = base::Gzip("[1,2,3]");
  ASSERT_TRUE(gz);
  EXPECT_FALSE(opsBody({{"z", gz->substr(0, gz->size() - 6)}}));  // cut short
  EXPECT_EQ(*opsBody({{"ops", 5}}), "");
  EXPECT_EQ(*opsBody({{"z", ""}, {"ops", "[]"}}), "[]");
}

using testing::OpOfLength;

TEST(BatchOps, HoldsBackAtTheLimit) {
  EXPECT_EQ(batchOps({}), (std::pair<std::vector<ops::Op>, bool>{{}, false}));
  // The estimate is 2 + each operation's length + 1; the server's use at
  // the real limit is covered by its own test.
  constexpr std::size_t limit = 4000;
  const std::vector<ops::Op> exact{OpOfLength(1000), OpOfLength(limit - 4 - 1000)};
  auto [all, more] = batchOps(exact, limit);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(more);

  const std::vector<ops::Op> over{OpOfLength(1000), OpOfLength(limit - 3 - 1000), OpOfLength(200)};
  auto [first, held] = batchOps(over, limit);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(held);

  const std::vector<ops::Op> huge{OpOfLength(limit), OpOfLength(200)};
  auto [alone, rest] = batchOps(huge, limit);
  EXPECT_EQ(alone, std::vector<ops::Op>{huge[0]});
  EXPECT_TRUE(rest);
  EXPECT_FALSE(batchOps(std::span(huge).first(1), limit).second);

  // The batch's own JSON is the list of the same operations.
  for (std::span<const ops::Op> list : {std::span<const ops::Op>(), std::span<const ops::Op>(exact),
                                        std::span<const ops::Op>(over), std::span<const ops::Op>(huge)}) {
    const auto [taken, held_back] = batchOps(list, limit);
    const OpsBatch b = batchOpsJSON(list, limit);
    EXPECT_EQ(b.Count, taken.size());
    EXPECT_EQ(b.More, held_back);
    EXPECT_EQ(b.JSON, *ops::EncodeList(taken));
  }
}

TEST(VersionAtLeast, Table) {
  const struct {
    std::string_view v;
    bool want;
  } cases[] = {{"v2.171.0", true}, {"2.170.9", false}, {"3.0", true},   {"1.999", false}, {"dev", true},
               {"", true},         {"7", true},        {"2.x", true},   {"  2.171  ", true}, {"2.171.x", true},
               {"2.172", true}};
  for (const auto& c : cases) EXPECT_EQ(versionAtLeast(c.v, 2, 171), c.want) << c.v;
}

TEST(HelloCanShape, NeedsAVerKey) {
  EXPECT_FALSE(helloCanShape({}));
  EXPECT_TRUE(helloCanShape({{"ver", ""}}));
  EXPECT_TRUE(helloCanShape({{"ver", 5}}));
  EXPECT_FALSE(helloCanShape({{"ver", "2.1"}}));
}

}  // namespace
}  // namespace kestrune::sync
