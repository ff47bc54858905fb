/*
 * Runs the client side of a replication round against peers on loopback and checks the result
 * together with the messages the peer was sent. An in-memory replica stands behind the client: it
 * hands out a preset list of operations and keeps what it is given. Three of the tests are tables
 * whose loop builds a new peer and a new replica for every row, so no row sees what another left.
 * Most peers are scripts that run after the handshakes; the closing test drives a raw listener
 * instead, because it has to see how the stream ends.
 */
#include "engine/sync/round.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "engine/repo/testing/store.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"
#include "engine/sync/testing/scripted.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {
namespace {

using testing::Scripted;
using testing::Side;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A replica in memory: what it hands out and what it was given.
class FakeReplica final : public Peer, public Snapshotter, public PeerBlobDigester {
 public:
  // Handed out whatever vector is asked about, so a test decides alone what the client has to
  // send.
  std::vector<ops::Op> mine;
  // Grows by appending, so it shows order and repeats across several ingests.
  std::vector<ops::Op> got;
  // Set to true, it has the round consider a first snapshot; the peer's hello then decides whether
  // one is asked for.
  bool needs = false;
  std::string applied;
  // Differs from the 3 files the shape answers name, so a 7 in SnapshotFiles can only have come
  // from ApplySnapshot.
  std::int64_t files = 7;

  base::Result<ops::VersionVector> Vector() override { return ops::VersionVector{}; }
  base::Result<std::vector<ops::Op>> OpsSince(const ops::VersionVector&) override { return mine; }
  // Takes operations unchecked and rejects none; a difference in the counts therefore comes from
  // the round, not from the replica.
  base::Result<IngestCounts> Ingest(std::span<const ops::Op> list) override {
    got.insert(got.end(), list.begin(), list.end());
    return IngestCounts{.Applied = static_cast<std::int64_t>(list.size()), .Rejected = 0};
  }
  bool NeedsSnapshot() override { return needs; }
  // Keeps the bytes as they came without unpacking them, which is why a script may send "GZDATA"
  // in place of real gzip.
  base::Result<std::int64_t> ApplySnapshot(std::string_view gz) override {
    applied = gz;
    return files;
  }
  std::string PeerBlobDigest(std::string_view) override { return ""; }
};

// The invite is set on purpose: a round without the secure wire must leave it out, and an identity
// without one could not show that.
const Identity kMe{.NodeID = std::string(64, 'c'), .NodeName = "me", .Invite = "tok", .KeyHolder = false, .Version = ""};

// The number goes into both the first argument and the value, so operations differ: n = 2 gives
// 1002 and 2. Hash and key stay the same.
ops::Op AnOp(repo::testing::Author& a, int n) { return a.Make(1000 + n, "meta_set", {{"hash", repo::testing::H('a')}, {"key", "k"}, {"value", n}}); }

// An "ops" message carries its list as one JSON string, not as a bencode list.
std::string OpsJSON(std::span<const ops::Op> list) { return *ops::EncodeList(list); }

// Without the peer's extension id there is nothing to address a message to, so the round must stop
// after the handshakes and the peer must have seen no message.
TEST(RoundTest, PeerWithoutTheSyncExtensionFailsBeforeAnyHello) {
  Scripted peer([](Side& s) { (void)s.Next(); }, false);
  FakeReplica local;
  auto r = SyncWithSecure("127.0.0.1", peer.Port(), "lib", kMe, local, 5s, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "peer does not support lirso_sync");
  EXPECT_TRUE(peer.Types().empty());
}

TEST(RoundTest, EdgesOfTheExchange) {
  repo::testing::Author author;
  // One operation starts on the client and two come from the peer, so Sent = 1 and Received = 2
  // cannot be swapped unnoticed.
  const ops::Op a1 = AnOp(author, 1), a2 = AnOp(author, 2), a3 = AnOp(author, 3);
  // Fills the optional fields that the first row reads back, each with its own value where it is a
  // port: "xp" 9, "qport" 5, "aport" 7777.
  const bencode::Dict full_hello{{"t", kMsgHello}, {"node", std::string(64, 'd')}, {"name", "peer"}, {"tls", 1},
                                 {"kh", 1}, {"xp", 9}, {"ver", "2.200"}, {"qport", 5}, {"addr", "10.1.1.1"},
                                 {"aport", 7777}};
  // Names only the node, so whatever else HelloInfo holds must be its default.
  const bencode::Dict bare_hello{{"t", kMsgHello}, {"node", std::string(64, 'd')}};
  struct Case {
    std::string name;
    std::vector<ops::Op> mine;
    std::function<void(Side&)> script;
    // Compared as a whole and in order: an extra, missing or early message fails the row.
    std::vector<MsgType> sent;  // the client's messages, by type
    // The last argument is what the peer received, in order, so got[i] is the message whose type
    // stands at place i of sent.
    std::function<void(const base::Result<Result>&, const FakeReplica&, const std::vector<bencode::Dict>&)> check;
  };
  const std::vector<Case> cases{
      {"a current peer", {a3},
       [&](Side& s) {
         s.Send(full_hello);
         (void)s.Next();  // hello
         (void)s.Next();  // vector
         // An empty vector says the peer holds nothing, which makes a3 due. It is also what
         // triggers the client's ops and have; the next row sends no vector and gets neither.
         s.Send({{"t", kMsgVector}, {"v", "{}"}});
         s.Send({{"t", kMsgHave}, {"hashes", "[\"x\",\"y\"]"}});
         // "more" has three readings over these rows: 0 here sets MoreKnown alone, 1 in the next
         // row sets MoreToReceive, and leaving it out keeps MoreKnown false.
         s.Send({{"t", kMsgOps}, {"ops", OpsJSON(std::vector{a1, a2})}, {"more", 0}});
         // Reading on until the client's bye keeps the peer from closing first, which would turn
         // the round into a "mid-sync" failure.
         s.UntilBye();
       },
       {kMsgHello, kMsgVector, kMsgOps, kMsgHave, kMsgBye},
       [&](const auto& r, const FakeReplica& local, const auto& got) {
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->Sent, 1);
         EXPECT_EQ(r->Received, 2);
         EXPECT_EQ(local.got.size(), 2u);
         EXPECT_EQ(r->PeerNode, std::string(64, 'd'));
         EXPECT_EQ(r->Hello.Name, "peer");
         EXPECT_EQ(r->Hello.Tls, 1);
         EXPECT_EQ(r->Hello.Kh, 1);
         EXPECT_EQ(r->Hello.XferPort, 9);
         EXPECT_EQ(r->Hello.Addr, "10.1.1.1");
         EXPECT_EQ(r->Hello.AddrPort, 7777);
         EXPECT_EQ(r->Hello.QuicPort, 5);
         EXPECT_EQ(r->PeerBlobs, (std::vector<std::string>{"x", "y"}));
         EXPECT_TRUE(r->MoreKnown);
         EXPECT_FALSE(r->MoreToReceive);
         EXPECT_FALSE(r->Secured);
         EXPECT_EQ(TextKey(got[0], "inv"), "") << "a plain hello carries no invite token";
         EXPECT_EQ(TextKey(got[3], "hashes"), "[]");
       }},
      {"ops before the peer's vector", {a3},
       [&](Side& s) {
         s.Send(bare_hello);
         (void)s.Next();
         (void)s.Next();
         // The peer's operations end the round even though no vector came. The client cannot tell
         // what the peer lacks, so a3 stays unsent and Sent is 0.
         s.Send({{"t", kMsgOps}, {"ops", OpsJSON(std::vector{a1})}, {"more", 1}});
         s.UntilBye();
       },
       {kMsgHello, kMsgVector, kMsgBye},
       [](const auto& r, const FakeReplica&, const auto&) {
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->Sent, 0);
         EXPECT_EQ(r->Received, 1);
         EXPECT_TRUE(r->MoreToReceive);
       }},
      {"nothing to send still says have, bare hello keeps defaults", {},
       [&](Side& s) {
         s.Send(bare_hello);
         (void)s.Next();
         (void)s.Next();
         s.Send({{"t", kMsgVector}, {"v", "{}"}});
         // "same" replaces the list: PeerBlobsSame becomes true and PeerBlobs stays unset, which
         // is different from an empty list.
         s.Send({{"t", kMsgHave}, {"same", 1}});
         s.Send({{"t", kMsgOps}, {"ops", "[]"}});
         s.UntilBye();
       },
       {kMsgHello, kMsgVector, kMsgHave, kMsgBye},
       [](const auto& r, const FakeReplica&, const auto& got) {
         ASSERT_TRUE(r) << r.error().Text();
         // -1 keeps "the peer did not say" apart from a stated 0.
         EXPECT_EQ(r->Hello.Kh, -1);
         EXPECT_EQ(r->Hello.Tls, -1) << "absent";
         EXPECT_EQ(r->PeerRev, -1);
         EXPECT_TRUE(r->PeerBlobsSame);
         EXPECT_FALSE(r->PeerBlobs);
         EXPECT_FALSE(r->MoreKnown);
         EXPECT_EQ(TextKey(got[2], "hashes"), "[]");
       }},
      {"the peer's bye ends the round", {},
       [&](Side& s) {
         s.Send(bare_hello);
         // Sent before any vector, and still has to be taken in: the round may not depend on where
         // this message stands.
         s.Send({{"t", kMsgRevWant}, {"want", 1}});
         (void)s.Next();
         (void)s.Next();
         // A bye in place of a vector and operations is a regular ending, so the round succeeds
         // with what it has and sends no bye of its own.
         s.Send({{"t", kMsgBye}});
       },
       {kMsgHello, kMsgVector},
       [](const auto& r, const FakeReplica&, const auto&) {
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(r->PeerRev, 1);
       }},
      {"a peer that closes before bye", {},
       [&](Side& s) {
         // The script returns after two reads, so the stream ends without a bye. That missing
         // message is the whole difference from the row above, and it makes the round fail.
         s.Send(bare_hello);
         (void)s.Next();
         (void)s.Next();
       },
       {kMsgHello, kMsgVector},
       [](const auto& r, const FakeReplica&, const auto&) {
         ASSERT_FALSE(r);
         // Only the prefix is compared, because the rest is the transport's own wording.
         EXPECT_TRUE(r.error().Text().starts_with("mid-sync: ")) << r.error().Text();
       }},
      {"a vector that is not one", {},
       [&](Side& s) {
         s.Send(bare_hello);
         (void)s.Next();
         (void)s.Next();
         // Valid JSON of the wrong shape, an array where an object is due, so the refusal has to
         // come from reading it as a vector. The read that follows keeps the peer there while the
         // client fails.
         s.Send({{"t", kMsgVector}, {"v", "[1]"}});
         (void)s.Next();
       },
       {kMsgHello, kMsgVector},
       [](const auto& r, const FakeReplica&, const auto&) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().Text().starts_with("bad vector: ")) << r.error().Text();
       }},
      {"operations that do not read", {},
       [&](Side& s) {
         s.Send(bare_hello);
         (void)s.Next();
         (void)s.Next();
         // JSON cut off after its first character, so decoding the list fails before anything can
         // be ingested.
         s.Send({{"t", kMsgOps}, {"ops", "{"}});
         (void)s.Next();
       },
       {kMsgHello, kMsgVector},
       [](const auto& r, const FakeReplica&, const auto&) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().Text().starts_with("bad ops: ")) << r.error().Text();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted peer(c.script);
    FakeReplica local;
    local.mine = c.mine;
    auto r = SyncWithSecure("127.0.0.1", peer.Port(), "lib", kMe, local, 5s, std::nullopt);
    auto got = peer.Got();
    std::vector<MsgType> types;
    for (const auto& d : got) types.push_back(TypeOf(d));
    EXPECT_EQ(types, c.sent);
    c.check(r, local, got);
  }
}

// The replica asks for a snapshot in every row, so the peer's hello decides: "2.200" and "dev" are
// asked for a shape, while "2.170.9" or no version at all leads straight to the vector. An error
// in the shape or snapshot answer does not fail the round; the vector follows all the same.
TEST(RoundTest, FirstSnapshotByWhatThePeerAnswers) {
  struct Case {
    std::string name;
    std::optional<std::string> ver;  // none leaves "ver" out of the hello
    bencode::Dict shape;             // the shape answer, when asked
    bencode::Dict snapshot;          // the snapshot answer, when asked
    std::vector<MsgType> sent;
    std::string applied;
    std::int64_t files;
  };
  // The second row installs: the peer's shape says 3 files, yet 7 is expected, because the count
  // is the one the replica reports. Rows that install nothing expect 0.
  const std::vector<Case> cases{
      {"no version: the vector at once", std::nullopt, {}, {}, {kMsgHello, kMsgVector}, "", 0},
      {"empty version: shape then snapshot", "", {{"t", kMsgShape}, {"files", 3}},
       {{"t", kMsgSnapshot}, {"z", "GZDATA"}}, {kMsgHello, kMsgShape, kMsgSnapshot, kMsgVector}, "GZDATA", 7},
      {"an old version: the vector at once", "2.170.9", {}, {}, {kMsgHello, kMsgVector}, "", 0},
      {"a shape error: the vector", "2.200", {{"t", kMsgShape}, {"error", "busy"}}, {},
       {kMsgHello, kMsgShape, kMsgVector}, "", 0},
      {"a snapshot error: no install", "dev", {{"t", kMsgShape}, {"files", 3}},
       {{"t", kMsgSnapshot}, {"error", "too big"}}, {kMsgHello, kMsgShape, kMsgSnapshot, kMsgVector}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted peer([&](Side& s) {
      (void)s.Next();  // hello
      bencode::Dict hello{{"t", kMsgHello}, {"node", std::string(64, 'd')}};
      if (c.ver) hello["ver"] = *c.ver;
      s.Send(hello);
      // Answers requests in whatever order they come, so the order checked below is the client's
      // own choice.
      while (auto d = s.Next()) {
        const MsgType t = TypeOf(*d);
        if (t == kMsgShape) s.Send(c.shape);
        if (t == kMsgSnapshot) s.Send(c.snapshot);
        // The vector is the last message expected in each row; the bye after the loop then ends
        // the round.
        if (t == kMsgVector) break;
      }
      s.Send({{"t", kMsgBye}});
    });
    FakeReplica local;
    local.needs = true;
    auto r = SyncWithSecure("127.0.0.1", peer.Port(), "lib", kMe, local, 5s, std::nullopt);
    EXPECT_EQ(peer.Types(), std::vector<MsgType>(c.sent.begin(), c.sent.end()));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(local.applied, c.applied);
    EXPECT_EQ(r->SnapshotFiles, c.files);
    // A shape answer that was an error is kept too: {"t", "error"} has two keys, and Shape must
    // hold the one left after "t" is dropped.
    if (c.shape.empty()) {
      EXPECT_FALSE(r->Shape);
    } else {
      ASSERT_TRUE(r->Shape);
      EXPECT_FALSE(r->Shape->contains("t"));
      EXPECT_EQ(r->Shape->size(), c.shape.size() - 1);
    }
  }
}

// The setting is read when the process starts, so the test cannot switch it on. It runs one round
// and expects silence or the trace lines, whichever the environment calls for.
TEST(RoundTest, TraceFollowsTheSetting) {
  Scripted peer([](Side& s) {
    (void)s.Next();
    s.Send({{"t", kMsgHello}, {"ver", ""}});
    while (auto d = s.Next()) {
      // An answer with no error counts as a shape even when it says nothing else, so the snapshot
      // request still follows and can be refused.
      if (TypeOf(*d) == kMsgShape) s.Send({{"t", kMsgShape}});
      if (TypeOf(*d) == kMsgSnapshot) s.Send({{"t", kMsgSnapshot}, {"error", "too big"}});
      if (TypeOf(*d) == kMsgVector) break;
    }
    s.Send({{"t", kMsgBye}});
  });
  FakeReplica local;
  local.needs = true;
  ::testing::internal::CaptureStderr();
  auto r = SyncWithSecure("127.0.0.1", peer.Port(), "lib", kMe, local, 5s, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().Text();
  // Unset and empty both mean off.
  if (base::Getenv("LIRSO_SYNC_TRACE").value_or("").empty()) {
    EXPECT_EQ(err.find("sync-trace"), std::string::npos) << err;
    return;
  }
  // Each text starts at the "s" that closes the seconds column, so the elapsed time need not be
  // known.
  for (const std::string& want : std::vector<std::string>{"s dialing 127.0.0.1:" + std::to_string(peer.Port()) + "\n", "s dialed and secured\n",
                                 "s bt handshake done\n", "s recv hello\n", "s snapshot refused: too big\n"}) {
    EXPECT_NE(err.find(want), std::string::npos) << want << " in " << err;
  }
  // "sync-trace " fills places 0 to 10 and the eight-character number places 11 to 18, as in "
  // 0.012". That puts the point at 15 and the "s" at 19.
  EXPECT_TRUE(err.starts_with("sync-trace ") && err[15] == '.' && err[19] == 's') << err;
}

TEST(RoundTest, DialFailureIsRecordedUnderSync) {
  auto ln = base::net::Listen(0);
  ASSERT_TRUE(ln);
  const int port = (*ln)->Port();
  // Closing the listener leaves a port number on which nothing listens, so the dial is refused.
  ASSERT_TRUE((*ln)->Close());
  FakeReplica local;
  auto r = SyncWithSecure("127.0.0.1", port, "lib", kMe, local, 2s, std::nullopt);
  ASSERT_FALSE(r);
  bool found = false;
  // The list may hold other failures, so the entry is looked up by operation and by this test's
  // port.
  for (const auto& s : dialler().DialFailures()) {
    found = found || (s.Op == "sync" && s.Peer == "127.0.0.1:" + std::to_string(port));
  }
  EXPECT_TRUE(found);
}

// The peer reads on after its last message: the round must have closed the
// connection (end of stream), not left it to the peer's deadline. A time-out
// of zero or less still gives a working round.
TEST(RoundTest, EveryEndingClosesTheConnection) {
  const bencode::Dict hello{{"t", kMsgHello}, {"node", std::string(64, 'd')}};
  struct Case {
    std::string name;
    // When false, the peer offers another extension in the same place, so it has an extension
    // handshake but no sync.
    bool names_sync;
    std::vector<bencode::Dict> send;
    std::chrono::nanoseconds timeout;
    bool ok;
  };
  // The last two rows must fall back to the default time-out: taken literally, 0s or -1s would be
  // a deadline already past and the round would fail.
  const std::vector<Case> cases{
      {"no sync extension", false, {}, 5s, false},
      {"a vector that is not one", true, {hello, {{"t", kMsgVector}, {"v", "[1]"}}}, 5s, false},
      {"operations that do not read", true, {hello, {{"t", kMsgOps}, {"ops", "{"}}}, 5s, false},
      {"the peer's bye", true, {hello, {{"t", kMsgBye}}}, 5s, true},
      {"the peer's bye, no time-out given", true, {hello, {{"t", kMsgBye}}}, 0s, true},
      {"the peer's bye, a negative time-out", true, {hello, {{"t", kMsgBye}}}, -1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ln = base::net::Listen(0);
    ASSERT_TRUE(ln);
    std::string ended;
    std::jthread peer([&] {
      auto conn = (*ln)->Accept();
      if (!conn) return;
      (*conn)->SetDeadline(Clock::now() + 20s);
      wire::Conn w(**conn);
      if (!w.ReadHandshake() || !w.WriteHandshake(LibraryInfohash("lib"), "-TEST00-abcdefghijkl")) return;
      if (!w.ExtHandshake({{c.names_sync ? "lirso_sync" : "ut_pex", 3}})) return;
      // All messages go out without waiting for the client's, which stay unread until the loop
      // below.
      for (const auto& d : c.send) {
        // A message carries the id its receiver chose, so the peer writes under the client's own
        // id.
        if (!w.WriteExt(kLocalExtID, d)) return;
      }
      for (;;) {
        auto e = w.ReadExt();
        if (!e) {
          // Only an end of stream counts as closed. A connection left open would run into the 20 s
          // deadline and leave that error's text here.
          ended = e.error().Is(base::net::kEOF) ? "closed" : e.error().Text();
          return;
        }
      }
    });
    FakeReplica local;
    auto r = SyncWithSecure("127.0.0.1", (*ln)->Port(), "lib", kMe, local, c.timeout, std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    // The thread writes the variable read next, so it has to be finished first.
    peer.join();
    EXPECT_EQ(ended, "closed");
  }
}

}  // namespace
}  // namespace kestrune::sync
