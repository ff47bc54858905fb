/*
 * Drives a peer server over loopback sockets and in-memory connections, and checks what a scripted
 * peer receives, when it is cut off and which log lines appear. A test fills in srv_.Options,
 * Hooks and Local before it first uses srv_->, because a Server fixes them at construction. Start
 * then binds the port and runs Serve on a thread, and TearDown shuts the server down before
 * joining that thread. Client speaks the plain protocol message by message, the fake replicas
 * stand in where a test needs exact operations or batch sizes, and log lines show what gets no
 * answer on the wire.
 */
#include "engine/sync/server.h"
#include "engine/sync/testing/server_parts.h"
#include "engine/sync/testing/lines.h"
#include "engine/sync/testing/still_conn.h"
#include "engine/sync/testing/keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gzip.h"
#include "engine/keys/keys.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"
#include "engine/secure/secure.h"
#include "engine/secure/testing/script_wire.h"
#include "engine/sync/reverse.h"
#include "engine/sync/testing/ops.h"
#include "engine/util/hex.h"
#include "engine/wire/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/needs.h"
#include "tests/support/raw_conn.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;
using zelt::testkit::ScopedEnv;
using Clock = std::chrono::steady_clock;

using testing::Lines;

// A scripted sync client over a plain connection.
class Client {
 public:
  // A failed dial records a test failure and leaves conn_ and w_ null, so ok() must hold before
  // another method is called.
  explicit Client(int port) {
    auto c = base::net::DialTCP("127.0.0.1", port, 5s);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    conn_ = std::move(*c);
    // The deadline is absolute and covers the whole session, so a server that never answers fails
    // a read after 20 s and does not hang the test.
    conn_->SetDeadline(Clock::now() + 20s);
    w_ = std::make_unique<wire::Conn>(*conn_);
  }
  // From another loopback source address, such as 127.0.0.2.
  Client(int port, const std::string& from) {
    // The server counts connections and logged refusals by source host. A second loopback address
    // lets one machine play two sources.
    const int fd = zelt::testkit::DialLoopbackFrom(from, static_cast<std::uint16_t>(port));
    if (fd < 0) {
      ADD_FAILURE() << "cannot connect from " << from;
      return;
    }
    auto c = base::net::TcpConn::Adopt(fd);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    conn_ = std::move(*c);
    conn_->SetDeadline(Clock::now() + 20s);
    w_ = std::make_unique<wire::Conn>(*conn_);
  }
  bool ok() const { return conn_ != nullptr; }
  base::net::Conn& conn() { return *conn_; }

  // Both handshakes; the server's hello when named is true, which a client
  // that names the extension then gets.
  bencode::Dict Open(const std::string& library, bool named = true) {
    // The order is fixed: BitTorrent handshake, extended handshake, then the server's hello, which
    // it can send only after the client has named an id for the extension.
    EXPECT_TRUE(w_->WriteHandshake(LibraryInfohash(library), "-TEST00-abcdefghijkl"));
    auto hs = w_->ReadHandshake();
    EXPECT_TRUE(hs) << (hs ? "" : hs.error().Text());
    if (!hs) return {};
    // A BitTorrent handshake starts with 1 length byte, 19 bytes of protocol name and 8 reserved
    // bytes, so the infohash begins at 28.
    EXPECT_EQ(hs->substr(28, 20), LibraryInfohash(library));
    auto ext = w_->ReadExt();
    EXPECT_TRUE(ext && ext->ID == 0);
    if (!ext) return {};
    // Each side chooses the id under which it receives an extension. This is the server's, and
    // Send must use it; the client asks for 1 for itself below.
    server_ext_ = static_cast<std::uint8_t>(*ext->Dict["m"].AsDict()->at("lirso_sync").Int());
    EXPECT_TRUE(w_->ExtHandshake(named ? std::map<std::string, int>{{"lirso_sync", 1}}
                                       : std::map<std::string, int>{{"other", 3}}));
    if (!named) return {};
    auto hello = Next();
    EXPECT_EQ(TypeOf(hello), kMsgHello);
    return hello;
  }
  // Needs Open first: until then server_ext_ is 0, the id of the extended handshake itself.
  void Send(const bencode::Dict& d) { EXPECT_TRUE(w_->WriteExt(server_ext_, d)); }
  void SendVector(const std::string& v = "{}", const std::string& hd = "") {
    bencode::Dict d{{"t", kMsgVector}, {"v", v}};
    // "hd" is left out when empty, so the server sees a peer that gave no digest, not one with an
    // empty digest.
    if (!hd.empty()) d["hd"] = hd;
    Send(d);
  }
  bencode::Dict Next() {
    // A failed read gives an empty message, so the caller's checks on type and keys fail too and
    // the test runs on.
    auto ext = w_->ReadExt();
    EXPECT_TRUE(ext) << ext.error().Text();
    return ext ? ext->Dict : bencode::Dict{};
  }
  // The three answers to a vector, checked to come in order.
  std::vector<bencode::Dict> VectorAnswer() {
    // A braced list is evaluated from left to right, so out holds the messages in the order they
    // arrived.
    std::vector<bencode::Dict> out{Next(), Next(), Next()};
    EXPECT_EQ(TypeOf(out[0]), kMsgVector);
    EXPECT_EQ(TypeOf(out[1]), kMsgHave);
    EXPECT_EQ(TypeOf(out[2]), kMsgOps);
    return out;
  }
  // Whether nothing arrives within wait (the connection stays usable).
  bool Quiet(std::chrono::milliseconds wait) {
    // Only a time-out counts as quiet. A closed connection gives false, and so does a message,
    // which is read and lost. Afterwards reads have 20 s again, counted from now.
    conn_->SetReadDeadline(Clock::now() + wait);
    auto ext = w_->ReadExt();
    conn_->SetReadDeadline(Clock::now() + 20s);
    return !ext && ext.error().Is(base::net::kTimeout);
  }
  // Whether the server ends the connection without sending anything more.
  ::testing::AssertionResult ClosedUnanswered() {
    char b;
    // Blocks until something happens: end of stream or a reset passes, a byte fails, and so does
    // the client's own deadline, whose text is then reported.
    auto r = conn_->Read(std::span(&b, 1));
    if (!r && r.error().Is(base::net::kEOF)) return ::testing::AssertionSuccess();
    // Closed with what the client sent still unread.
    if (!r && r.error().Text().ends_with("connection reset by peer")) return ::testing::AssertionSuccess();
    if (r) return ::testing::AssertionFailure() << "a byte arrived: " << static_cast<int>(b);
    return ::testing::AssertionFailure() << r.error().Text();
  }

 private:
  std::unique_ptr<base::net::Conn> conn_;
  std::unique_ptr<wire::Conn> w_;
  std::uint8_t server_ext_ = 0;
};

// A replica of crafted operations without snapshots.
class FakePeer final : public Peer {
 public:
  // What OpsSince returns, whatever vector it is given. The server's task reads it without a lock,
  // so a test changes it only between one complete answer and its next vector.
  std::vector<ops::Op> lacking;
  base::Result<ops::VersionVector> Vector() override { return ops::VersionVector{{"n", 3}}; }
  base::Result<std::vector<ops::Op>> OpsSince(const ops::VersionVector&) override { return lacking; }
  // Reports the whole list as applied but stores nothing.
  base::Result<IngestCounts> Ingest(std::span<const ops::Op> list) override {
    return IngestCounts{.Applied = static_cast<std::int64_t>(list.size()), .Rejected = 0};
  }
};

using testing::OpOfLength;

// The fixture gives each test a fresh repository in a temporary directory and a server for the
// library "corvale" over it. No hook is set, so by default every peer is served as a member.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = repo::Init(dir_.Join("lib"), "corvale", "lib");
    ASSERT_TRUE(r) << r.error().Text();
    repo_ = std::move(*r);
    peer_ = std::make_unique<repo::Peer>(*repo_);
    srv_.Options.Library = "corvale";
    srv_.Local = peer_.get();
    srv_.Options.Identity = {.NodeID = repo_->Config().NodeID, .NodeName = "lib", .Invite = "", .KeyHolder = false,
                     .Version = "2.200.0"};
    srv_.Options.Log = lines_.Log();
  }
  void Start() {
    // The port is bound before the thread starts, so clients may connect as soon as Start returns,
    // even if Serve has not reached its first Accept.
    ASSERT_TRUE(srv_->Listen());
    // Serve must also report success when Shutdown closes its listener, otherwise each test that
    // calls Start would fail here.
    serve_ = std::jthread([this] { EXPECT_TRUE(srv_->Serve()); });
  }
  void TearDown() override {
    // Shutdown has to come first: it closes the listener and so lets Serve return. Assigning an
    // empty jthread joins the old one, which would block for good while Serve still accepts. Tests
    // that shut down themselves run this a second time, so a repeated Shutdown must succeed.
    EXPECT_TRUE(srv_->Shutdown(Clock::now() + 20s));
    serve_ = {};
  }
  // The server over replica, and a client with its session open.
  Client StartOver(Peer& replica) {
    // Local must be replaced before Start, because the server keeps the pointer it is built with.
    srv_.Local = &replica;
    Start();
    Client c(srv_->Port());
    c.Open("corvale");
    return c;
  }
  // n signed operations of another author in the store.
  void AddOps(int n) {
    std::vector<ops::Op> list;
    for (int i = 0; i < n; ++i) {
      // The 300-character tags make the lists large enough to be gzipped: four operations hold
      // 1200 characters of tag alone, above the 1024 bytes up to which a list stays plain.
      // Numbering starts at 1 on every call, so a second call in one test would repeat the
      // numbers.
      list.push_back(author_.Make(i + 1, "tag_add", {{"hash", repo::testing::H('a')}, {"tag", std::string(300, 'q')}}));
    }
    auto counts = peer_->Ingest(list);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->Applied, n);
  }

  // Members are destroyed from the last to the first: serve_ is joined, then srv_ goes while the
  // replica, the repository and the directory its tasks may use still exist.
  zelt::testkit::TempDir dir_{"sync_server_test"};
  std::unique_ptr<repo::Repo> repo_;
  std::unique_ptr<repo::Peer> peer_;
  repo::testing::Author author_;
  Lines lines_;
  testing::ServerParts srv_;
  std::jthread serve_;
};

// Covers how the first bytes of a connection choose its path. Seeding is refused for every
// address, which also closes the path for encrypted BitTorrent connections.
TEST_F(ServerTest, Openings) {
  srv_.Hooks.SeedAllowed = [](const std::string&) { return false; };
  Start();
  {  // plain
    Client c(srv_->Port());
    const bencode::Dict hello = c.Open("corvale");
    EXPECT_EQ(IntKey(hello, "port"), srv_->Port());
    // No PrivSeed is set, so the hello does not offer the secure wire.
    EXPECT_EQ(IntKey(hello, "tls"), 0);
  }
  // The first case sends 1 + 10 = 11 bytes, too few to tell the kind of connection. The second has
  // 8 + 64 = 72 bytes and is recognised, but without a seed the secure wire is refused. The 96
  // bytes of the third match neither known opening and are taken for a Message Stream Encryption
  // key.
  const struct {
    const char* name;
    std::string bytes;
    std::string line;  // "" for none
  } cases[] = {
      {"under 20 bytes", std::string("\x13" "BitTorrent", 11), ""},
      {"secure without a seed", std::string("P2PSEC01") + std::string(64, '\1'), ""},
      {"MSE refused", std::string(96, '\x55'), "refusing encrypted connection from unknown peer 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, so lines from earlier connections do not matter.
    const std::size_t before = lines_.ConnLines().size();
    zelt::testkit::RawConn raw(static_cast<std::uint16_t>(srv_->Port()));
    ASSERT_TRUE(raw.Send(c.bytes));
    // Ending the client's output lets the server see that no more bytes will come. Otherwise the
    // 11-byte case would last until the opening budget of 10 s ran out.
    raw.ShutdownWrite();
    EXPECT_TRUE(raw.WaitClosed());
    EXPECT_EQ(raw.input(), "");
    if (c.line.empty()) {
      EXPECT_EQ(lines_.ConnLines().size(), before);
    } else {
      EXPECT_NE(lines_.Wait(c.line), "");
    }
  }
}

// A handshake for an infohash other than the library's goes to seeding, where the address is
// checked before anything is sent back.
TEST_F(ServerTest, OtherInfohashIsNotAnsweredAndSeedingIsGated) {
  srv_.Hooks.SeedAllowed = [](const std::string&) { return false; };
  Start();
  Client c(srv_->Port());
  // A second wire::Conn over the same connection, because Client::Open can only name a library's
  // infohash.
  wire::Conn w(c.conn());
  ASSERT_TRUE(w.WriteHandshake(std::string(20, 'x'), "-TEST00-abcdefghijkl"));
  EXPECT_TRUE(c.ClosedUnanswered());
  EXPECT_NE(lines_.Wait("refusing to seed to unknown peer 127.0.0.1:"), "");
}

TEST_F(ServerTest, VectorAnswersInOrderWithOrWithoutHello) {
  AddOps(2);
  Start();
  for (bool hello : {true, false}) {
    SCOPED_TRACE(hello);
    Client c(srv_->Port());
    c.Open("corvale");
    // The hello is optional for a vector. What it changes here is "z" 1, which says that the peer
    // can read gzipped frames.
    if (hello) c.Send({{"t", kMsgHello}, {"node", author_.ID()}, {"z", 1}});
    c.SendVector();
    auto ans = c.VectorAnswer();
    auto own = nlohmann::json::parse(TextKey(ans[0], "v"));
    EXPECT_EQ(own[author_.ID()], 2);
    // Without a Blobs hook the list is empty. "same" must then be absent, since the client sent no
    // digest to compare.
    EXPECT_EQ(TextKey(ans[1], "hashes"), "[]");
    EXPECT_FALSE(ans[1].contains("same"));
    auto body = opsBody(ans[2]);
    ASSERT_TRUE(body);
    auto list = ops::ParseList(*body);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    // The default of -1 tells an explicit "more" of 0 from a missing key.
    EXPECT_EQ(IntKey(ans[2], "more", -1), 0);
    // Only a peer that said "z" 1 gets a gzipped frame.
    EXPECT_EQ(ans[2].contains("z"), hello);
    c.Send({{"t", kMsgBye}});
    EXPECT_TRUE(c.ClosedUnanswered());
  }
  EXPECT_NE(lines_.Wait("vector -> 2 op(s), 0 blob(s), prepared in "), "");
  EXPECT_NE(lines_.Wait("sent 2 op(s)"), "");
}

// When the digest in the vector equals the server's own, the blob list is left out and "same" says
// so. An empty "hashes" alone would look like a node without blobs.
TEST_F(ServerTest, BlobDigestSkipsAnUnchangedList) {
  srv_.Hooks.Blobs = [] { return std::vector<std::string>{std::string(64, 'b'), std::string(64, 'c')}; };
  srv_.Hooks.BlobsDigest = [] { return std::string("digest-1"); };
  Start();
  Client c(srv_->Port());
  c.Open("corvale");
  c.SendVector("{}", "digest-1");
  auto same = c.VectorAnswer();
  EXPECT_EQ(TextKey(same[1], "hashes"), "[]");
  EXPECT_EQ(IntKey(same[1], "same"), 1);
  // A digest that differs brings the full list of two hashes and no "same".
  c.SendVector("{}", "digest-0");
  auto changed = c.VectorAnswer();
  EXPECT_EQ(nlohmann::json::parse(TextKey(changed[1], "hashes")).size(), 2u);
  EXPECT_FALSE(changed[1].contains("same"));
  EXPECT_NE(lines_.Wait("vector -> 0 op(s), inventory unchanged, prepared in "), "");
  EXPECT_NE(lines_.Wait("vector -> 0 op(s), 2 blob(s), prepared in "), "");
}

// Checks both size limits of an operations frame to the byte: gzip starts above 1024 bytes, and a
// batch ends at kBatchLimit.
TEST_F(ServerTest, FramesGzipAboveTheThresholdAndBatchAtTheLimit) {
  FakePeer fake;
  Client c = StartOver(fake);
  c.Send({{"t", kMsgHello}, {"z", 1}});
  for (auto [list_len, zipped] : {std::pair{1024, false}, std::pair{1025, true}}) {
    // The brackets of the JSON list add 2 bytes, so an operation of 1022 bytes gives a list of
    // 1024, which stays plain, and one of 1023 gives 1025, which is zipped.
    fake.lacking = {OpOfLength(list_len - 2)};
    c.SendVector();
    auto ans = c.VectorAnswer();
    EXPECT_EQ(ans[2].contains("z"), zipped) << list_len;
  }
  // An estimate one byte over the limit holds the second operation back.
  const std::size_t first = 4000000;
  // The estimate is 2 for the brackets plus each operation's length and 1 for its separator. The
  // second length is what remains of kBatchLimit + 1 after 2, first + 1 and its own separator, so
  // the sum is exactly one byte too many.
  fake.lacking = {OpOfLength(first), OpOfLength(kBatchLimit + 1 - 2 - (first + 1) - 1)};
  c.SendVector();
  auto ans = c.VectorAnswer();
  // "more" counts what was held back; the peer gets it in a later round.
  EXPECT_EQ(IntKey(ans[2], "more"), 1);
  EXPECT_EQ(ops::ParseList(*opsBody(ans[2]))->size(), 1u);
  EXPECT_NE(lines_.Wait("sending 1 of 2 op(s) — batch limit; 1 remain for the next sync round"), "");
}

// Operations get no answer on the wire, so success shows only in the log line and failure only in
// the closed connection.
TEST_F(ServerTest, OpsAreIngestedAndBadBodiesCloseUnanswered) {
  Start();
  {
    Client c(srv_->Port());
    c.Open("corvale");
    auto gz = base::Gzip(*ops::EncodeList(std::vector{author_.Make(1, "tag_add", {{"hash", repo::testing::H('a')}, {"tag", "t"}})}));
    c.Send({{"t", kMsgOps}, {"z", *gz}});
    EXPECT_NE(lines_.Wait("merged 1 op(s), rejected 0, 1 received, in "), "");
  }
  // One body for each way to be unreadable: "z" that does not unzip, valid JSON that is an object
  // and not a list, and neither "ops" nor "z".
  const struct {
    const char* name;
    bencode::Dict msg;
  } bad[] = {
      {"z not gzip", {{"t", kMsgOps}, {"z", "garbage"}}},
      {"not a list", {{"t", kMsgOps}, {"ops", "{\"a\":1}"}}},
      {"no body", {{"t", kMsgOps}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Client c(srv_->Port());
    c.Open("corvale");
    c.Send(b.msg);
    EXPECT_TRUE(c.ClosedUnanswered());
  }
}

TEST_F(ServerTest, ShapeAndSnapshot) {
  AddOps(1);
  Start();
  Client c(srv_->Port());
  c.Open("corvale");
  c.Send({{"t", kMsgShape}});
  auto shape = c.Next();
  EXPECT_EQ(TypeOf(shape), kMsgShape);
  for (const char* k : {"files", "bytes", "ops", "catalog_bytes", "tables", "collections"}) {
    // This asks whether the key holds an integer, not whether it is above zero; the one operation
    // added here needs no files or tables.
    EXPECT_TRUE(shape[k].Int()) << k;
  }
  EXPECT_EQ(IntKey(shape, "ops"), 1);
  c.Send({{"t", kMsgSnapshot}});
  auto snap = c.Next();
  EXPECT_FALSE(TextKey(snap, "z").empty());
  EXPECT_NE(lines_.Wait("snapshot -> "), "");
}

// FakePeer implements just Vector, OpsSince and Ingest, so requests that need more of a replica
// are refused inside their answers. All four run on one connection, which shows that such a
// refusal does not end the session.
TEST_F(ServerTest, RefusalsInsideAnswersAndUnknownTypesIgnored) {
  FakePeer fake;
  Client c = StartOver(fake);
  // The key differs by request: shape and snapshot put the refusal in "error", recall and docfind
  // in "err".
  const struct {
    MsgType ask, type;
    std::string key, text;
  } cases[] = {
      {kMsgShape, kMsgShape, "error", "this node cannot describe its library"},
      {kMsgSnapshot, kMsgSnapshot, "error", "this node cannot snapshot its library"},
      {kMsgRecall, kMsgRecallResult, "err", "this node does not support recall"},
      {kMsgDocFind, kMsgDocFindResult, "err", "this node does not support docfind"},
  };
  for (const auto& k : cases) {
    // Unknown, non-text or missing types and a client's "have" are passed over.
    c.Send({{"t", 5}});
    c.Send({{"x", "y"}});
    c.Send({{"t", "no-such-type"}});
    c.Send({{"t", kMsgHave}, {"hashes", "[]"}});
    c.Send({{"t", k.ask}});
    // Messages are handled in order, so an answer to one of the four passed-over messages would
    // arrive here first and fail the type check.
    auto ans = c.Next();
    EXPECT_EQ(TypeOf(ans), k.type);
    EXPECT_EQ(TextKey(ans, k.key), k.text);
  }
}

TEST_F(ServerTest, APeerThatDoesNotNameTheExtensionGetsNothing) {
  Start();
  Client c(srv_->Port());
  // The client still learns the server's id for the extension, so it can send its vector although
  // the server has no id to answer with.
  c.Open("corvale", /*named=*/false);
  // Nothing can be sent to it, so its vector ends the connection.
  c.SendVector();
  EXPECT_TRUE(c.ClosedUnanswered());
}

TEST(ServerDeadline, WholeNumbersAboveZeroElseSixty) {
  const struct {
    std::optional<std::string> env;
    std::chrono::seconds want;
  } cases[] = {{std::nullopt, 60s}, {"0", 60s}, {"-5", 60s}, {"x", 60s}, {"5", 5s}, {" 5 ", 5s}};
  for (const auto& c : cases) {
    // No value stands for an unset variable. serverDeadline reads the environment on every call,
    // so each case takes effect at once.
    ScopedEnv env("LIRSO_SYNC_TIMEOUT", c.env);
    EXPECT_EQ(serverDeadline(), c.want) << c.env.value_or("unset");
  }
}

// Waiting for a slot must not count as silence. With one slot and a time-out of 2 s, b's vector is
// queued behind a's session for longer than that and is still answered.
TEST_F(ServerTest, OneSlotQueuesTheNextVectorWithoutTimingItOut) {
  ScopedEnv slots("LIRSO_SYNC_SLOTS", "1");
  ScopedEnv timeout("LIRSO_SYNC_TIMEOUT", "2");
  Start();
  Client a(srv_->Port()), b(srv_->Port());
  a.Open("corvale");
  b.Open("corvale");
  // Two vectors on one connection take one slot.
  a.SendVector();
  a.VectorAnswer();
  a.SendVector();
  a.VectorAnswer();
  b.SendVector();
  // Longer than the time-out: b waits, a keeps its connection moving.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(b.Quiet(500ms)) << i;
    a.Send({{"t", kMsgHave}, {"hashes", "[]"}});
  }
  // The slot belongs to the session, not to one vector, so it comes free for b when a says
  // goodbye.
  a.Send({{"t", kMsgBye}});
  EXPECT_TRUE(a.ClosedUnanswered());
  b.VectorAnswer();
}

TEST_F(ServerTest, SilentClientIsClosedAtTheTimeOut) {
  ScopedEnv timeout("LIRSO_SYNC_TIMEOUT", "2");
  // A complete plain handshake built by hand: 20 bytes of header, 8 reserved bytes, 20 of infohash
  // and 20 of peer id, 68 in all. After it the connection has nothing more to give.
  std::string hello(wire::kProtocolHeader);
  hello.append(8, '\0');
  hello += LibraryInfohash(srv_.Options.Library) + std::string(20, 'p');
  auto seen = std::make_shared<testing::StillConn::Seen>();
  const auto before = Clock::now();
  srv_->Dispatch(std::make_unique<testing::StillConn>(hello, seen));
  ASSERT_TRUE(seen->WaitDropped());
  // The silent read was given the time-out from the last thing that came, no
  // later, and its passing ended the session.
  std::lock_guard lock(seen->mu);
  ASSERT_NE(seen->readFailedAt, base::net::TimePoint{}) << "the session never waited on the peer";
  // The deadline was set at some moment between before and readFailedAt and lies 2 s after that
  // moment, so both bounds hold however slow the machine is.
  EXPECT_GE(seen->readDeadline, before + 2s);
  EXPECT_LE(seen->readDeadline, seen->readFailedAt + 2s);
}

// Puts one connection into each state that can block: reading waits for a message, holding has the
// only slot, and waiting is queued for it.
TEST_F(ServerTest, ShutdownEndsBlockedReadsAndSlotWaits) {
  ScopedEnv slots("LIRSO_SYNC_SLOTS", "1");
  Start();
  Client reading(srv_->Port()), holding(srv_->Port()), waiting(srv_->Port());
  reading.Open("corvale");
  holding.Open("corvale");
  waiting.Open("corvale");
  holding.SendVector();
  holding.VectorAnswer();
  waiting.SendVector();
  // Proves that the vector is still queued before Shutdown begins; otherwise the slot wait would
  // not be tested.
  ASSERT_TRUE(waiting.Quiet(300ms));
  const auto start = Clock::now();
  ASSERT_TRUE(srv_->Shutdown(Clock::now() + 10s));
  // Far below the default time-out of 60 s, so the blocked tasks were woken and did not just run
  // out of time.
  EXPECT_LT(Clock::now() - start, 5s);
  // The holder's place, freed as its session ends, never goes to the waiter.
  for (auto [name, c] : {std::pair{"reading", &reading}, {"holding", &holding}, {"waiting", &waiting}}) {
    EXPECT_TRUE(c->ClosedUnanswered()) << name;
  }
  serve_ = {};  // Serve has returned with its listener closed
}

// Runs requests against the three standings. A member gets everything, a guest may read, and a
// refused session is closed without an answer.
TEST_F(ServerTest, SessionsAreServedAsFarAsTheirStanding) {
  std::mutex mu;
  std::vector<HelloInfo> asked;
  // The start of the node id decides the standing. Each question is recorded under a lock, as
  // hooks are called from connection tasks.
  srv_.Hooks.Admission = [&](const HelloInfo& h) -> Admitted {
    std::lock_guard lock(mu);
    asked.push_back(h);
    if (h.NodeID.starts_with("member")) return {.As = Standing::kMember, .Reason = "", .Invited = false};
    if (h.NodeID.starts_with("guest")) return {.As = Standing::kGuest, .Reason = "", .Invited = false};
    return {.As = Standing::kRefused, .Reason = "not a member of this library", .Invited = false};
  };
  std::atomic<int> remembered{0};
  srv_.Hooks.OnHello = [&](const HelloInfo&) { ++remembered; };
  AddOps(1);
  Start();
  const bencode::Dict shape{{"t", kMsgShape}}, snapshot{{"t", kMsgSnapshot}}, recall{{"t", kMsgRecall}},
      put{{"t", kMsgChanPut}, {"channel", "c"}, {"msgs", "[]"}}, ops{{"t", kMsgOps}, {"ops", "[]"}};
  // A refusal is expected in two forms: recall and channel requests from a member are answered, if
  // only with an error text, whereas the same requests from a guest close the connection. Without
  // a hello the first request itself triggers the decision.
  const struct {
    const char* node;  // the hello's, none without one
    const bencode::Dict& ask;
    MsgType answer;  // none when the connection is closed unanswered
  } cases[] = {
      {"member-1", shape, kMsgShape},     {"member-1", recall, kMsgRecallResult}, {"member-1", put, kMsgChanPutResult},
      {"guest-01", shape, kMsgShape},     {"guest-01", snapshot, kMsgSnapshot},  {"guest-01", recall, {}},
      {"guest-01", put, {}},              {"stranger", shape, {}},
      {nullptr, shape, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node ? c.node : "no hello") + " asking " + TextKey(c.ask, "t"));
    Client cl(srv_->Port());
    cl.Open("corvale");
    if (c.node) cl.Send({{"t", kMsgHello}, {"node", c.node}, {"port", 7000}});
    cl.Send(c.ask);
    if (c.answer == MsgType()) {
      EXPECT_TRUE(cl.ClosedUnanswered());
    } else {
      EXPECT_EQ(TypeOf(cl.Next()), c.answer);
    }
  }
  {
    Client guest(srv_->Port());
    guest.Open("corvale");
    guest.Send({{"t", kMsgHello}, {"node", "guest-02"}});
    guest.SendVector();
    EXPECT_EQ(ops::ParseList(*opsBody(guest.VectorAnswer()[2]))->size(), 1u) << "a guest reads the library";
    // This is a well-formed operation, so if it were ingested the shape below would count 2
    // operations and not 1.
    const std::string op = *ops::EncodeList(std::vector{author_.Make(9, "tag_add", {{"hash", repo::testing::H('a')}, {"tag", "g"}})});
    guest.Send({{"t", kMsgOps}, {"ops", op}});
    guest.Send({{"t", kMsgShape}});
    EXPECT_EQ(IntKey(guest.Next(), "ops"), 1) << "a guest's operations are passed over, and it is served on";
  }
  EXPECT_FALSE(lines_.Has("merged ")) << "nothing of a guest's is ingested";
  // The three member cases. Guests, the stranger and the session without a hello do not reach the
  // hook.
  EXPECT_EQ(remembered.load(), 3) << "only members' hellos reach the hello hook";
  std::lock_guard lock(mu);
  // Nine cases and guest-02 make ten, so Admission is asked once per session and not again at each
  // request. Index 8 is the case without a hello.
  ASSERT_EQ(asked.size(), 10u);
  EXPECT_EQ(asked[8].NodeID, "") << "without a hello, the session is decided by what it proved: nothing";
  EXPECT_EQ(asked[8].Host, "127.0.0.1");
  // The first refusal in the table is guest-01 asking for recall. Later ones from the same host
  // fall within the same minute and are not logged.
  EXPECT_TRUE(lines_.Has("refused guest-01 from 127.0.0.1:"));
}

// A reverse channel hands the connection over to the hub, so it needs a member whose id the secure
// wire has proved. A guest's hello before the request does not change that.
TEST_F(ServerTest, OnlyAMemberOpensAReverseChannel) {
  const testing::Keys server = testing::FreshKeys(), stranger = testing::FreshKeys(), guest = testing::FreshKeys(),
                      member = testing::FreshKeys();
  srv_.Options.PrivSeed = server.seed;
  srv_.Options.Pub = server.pub;
  auto hub = std::make_shared<ReverseHub>(lines_.Log());
  srv_.Hooks.Reverse = hub;
  srv_.Hooks.Admission = [&](const HelloInfo& h) -> Admitted {
    if (h.NodeID == member.id) return {.As = Standing::kMember, .Reason = "", .Invited = false};
    if (h.NodeID == guest.id) return {.As = Standing::kGuest, .Reason = "", .Invited = false};
    return {.As = Standing::kRefused, .Reason = "not a member of this library", .Invited = false};
  };
  Start();
  // The cases without a hello are decided from the proven id alone, at the request to open the
  // channel.
  const struct {
    const char* what;
    const testing::Keys& keys;
    bool hello;  // said before the opening
    bool adopted;
  } cases[] = {
      {"a stranger", stranger, false, false},
      {"a guest", guest, false, false},
      {"a guest after its hello", guest, true, false},
      {"a member", member, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = base::net::DialTCP("127.0.0.1", srv_->Port(), 5s);
    ASSERT_TRUE(raw);
    (*raw)->SetDeadline(Clock::now() + 20s);
    auto sess = secure::Client(*raw, c.keys.seed, c.keys.pub, server.id);
    ASSERT_TRUE(sess) << sess.error().Text();
    wire::Conn w(*sess->conn);
    ASSERT_TRUE(w.WriteHandshake(LibraryInfohash("corvale"), "-TEST00-abcdefghijkl"));
    ASSERT_TRUE(w.ReadHandshake());
    ASSERT_TRUE(w.ReadExt());
    ASSERT_TRUE(w.ExtHandshake({{"lirso_sync", 1}}));
    ASSERT_TRUE(w.ReadExt());  // the server's hello
    if (c.hello) {
      ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgHello}, {"node", c.keys.id}, {"port", 7000}}));
    }
    // Here 1 is taken to be the server's id for the extension; Client::Open reads it from the
    // server's extended handshake instead.
    ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgReverseOpen}, {"node", c.keys.id}, {"name", "by hand"}}));
    if (c.adopted) {
      // Adoption is checked in the hub and not on the wire. The hub takes the connection on the
      // server's task, so the test has to poll.
      EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return hub->Has(c.keys.id); }, 10s));
      continue;
    }
    // The read must fail, and not by a time-out: that would mean the server had left the
    // connection open.
    auto next = w.ReadExt();
    ASSERT_FALSE(next) << "answered " << TextKey(next->Dict, "t");
    EXPECT_FALSE(next.error().Is(base::net::kTimeout)) << "the connection is closed";
    EXPECT_FALSE(hub->Has(c.keys.id));
  }
}

// Five refusals from two hosts, alternating in part, must leave two log lines: one for each host,
// in the order in which the hosts first appeared.
TEST_F(ServerTest, ARefusalIsLoggedOnceAMinuteForEachSource) {
  srv_.Hooks.Admission = [](const HelloInfo&) -> Admitted {
    return {.As = Standing::kRefused, .Reason = "not a member of this library", .Invited = false};
  };
  Start();
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.1"}) {
    Client c(srv_->Port(), from);
    c.Open("corvale");
    c.Send({{"t", kMsgHello}, {"node", "stranger"}});
    // Waiting for the close before the next connection keeps the refusals in order.
    EXPECT_TRUE(c.ClosedUnanswered()) << from;
  }
  std::vector<std::string> refused;
  for (const auto& l : lines_.All()) {
    if (l.find("refused ") != std::string::npos) refused.push_back(l);
  }
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_TRUE(refused[0].starts_with(std::string(kLogPrefix) + "refused stranger from 127.0.0.1:")) << refused[0];
  EXPECT_TRUE(refused[0].ends_with(": not a member of this library")) << refused[0];
  EXPECT_TRUE(refused[1].starts_with(std::string(kLogPrefix) + "refused stranger from 127.0.0.2:")) << refused[1];
}

// Tests the cap on all connections and the cap per source with one connection in place. Under the
// first another host is turned away too; under the second it is served.
TEST_F(ServerTest, ConnectionsBeyondACapAreClosedAtOnce) {
  const struct {
    const char* what;
    int all, per_source;
    bool other_source_served;
  } cases[] = {
      {"every connection", 1, 64, false},
      {"one source's", 64, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv_.Options.MaxConns = c.all;
    srv_.Options.MaxConnsPerSource = c.per_source;
    Start();
    auto first = std::make_unique<Client>(srv_->Port());
    first->Open("corvale");
    auto turnedAway = [&](const std::string& from) {
      Client next(srv_->Port(), from);
      wire::Conn w(next.conn());
      // Sent so that the two outcomes differ: a served client gets the server's handshake, whose
      // first byte makes ClosedUnanswered fail, while one turned away sees just the close. The
      // cast to bool keeps the expected failure from being recorded.
      EXPECT_TRUE(w.WriteHandshake(LibraryInfohash("corvale"), "-TEST00-abcdefghijkl"));
      return static_cast<bool>(next.ClosedUnanswered());
    };
    EXPECT_TRUE(turnedAway("127.0.0.1"));
    EXPECT_EQ(turnedAway("127.0.0.2"), !c.other_source_served);
    first->Send({{"t", kMsgShape}});
    EXPECT_EQ(TypeOf(first->Next()), kMsgShape) << "the connection in place is served on";
    first.reset();
    // The server notices the closed connection on a task of its own, so the place comes free a
    // little later. Each try that is turned away makes way for the next.
    EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return !turnedAway("127.0.0.1"); }, 10s))
        << "a place that came free is taken again";
    // Options are fixed at construction, so the next case needs a new server. The old one is shut
    // down and its thread joined before Reset drops it.
    ASSERT_TRUE(srv_->Shutdown(Clock::now() + 20s));
    serve_ = {};
    srv_.Reset();
  }
}

// A peer that stalls before its handshake is complete must be dropped after OpeningWithin and not
// after the longer session time-out. Start is not needed, as Dispatch serves a connection without
// a listener.
TEST_F(ServerTest, AnOpeningHasABudgetOfItsOwn) {
  srv_.Options.OpeningWithin = 3s;
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing", ""},
      {"the start of a handshake", std::string(wire::kProtocolHeader)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<testing::StillConn::Seen>();
    const auto before = Clock::now();
    srv_->Dispatch(std::make_unique<testing::StillConn>(c.sent, seen));
    ASSERT_TRUE(seen->WaitDropped());
    std::lock_guard lock(seen->mu);
    ASSERT_NE(seen->readFailedAt, base::net::TimePoint{});
    // The extra second allows for the delay between taking before and the server setting its
    // deadline.
    EXPECT_LE(seen->readDeadline, before + 3s + 1s) << "not the 60 s of a session";
  }
}

// A replica that records the batches it is asked to ingest.
class CountingPeer final : public Peer {
 public:
  // Guards batches: Ingest runs on a connection's task while the test reads and clears the list.
  std::mutex mu;
  std::vector<std::size_t> batches;
  base::Result<ops::VersionVector> Vector() override { return ops::VersionVector{}; }
  base::Result<std::vector<ops::Op>> OpsSince(const ops::VersionVector&) override { return std::vector<ops::Op>{}; }
  base::Result<IngestCounts> Ingest(std::span<const ops::Op> list) override {
    std::lock_guard lock(mu);
    batches.push_back(list.size());
    return IngestCounts{.Applied = static_cast<std::int64_t>(list.size()), .Rejected = 0};
  }
};

TEST_F(ServerTest, ALargeListIsIngestedABatchAtATimeAndABadOneNotAtAll) {
  CountingPeer counting;
  srv_.Local = &counting;
  // Lists above four batches, here 400000 bytes, are split. Ten operations of 30000 bytes stay
  // below that and arrive whole; fourteen make about 420000 and are split. Three operations hold
  // 90000 bytes and the fourth passes 100000, so a batch has four, and 14 becomes 4, 4, 4 and 2.
  srv_.Options.IngestBatch = 100000;
  Start();
  const struct {
    const char* what;
    int ops;
    std::vector<std::size_t> batches;
  } cases[] = {
      {"four batches or less: whole", 10, {10}},
      {"more: a batch at a time", 14, {4, 4, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string list = *ops::EncodeList(std::vector<ops::Op>(c.ops, OpOfLength(30000)));
    for (bool cut : {true, false}) {
      Client cl(srv_->Port());
      cl.Open("corvale");
      // The cut form replaces the closing bracket with ",7]". It is still valid JSON, but its last
      // element is no operation, so the whole list must be checked before the first batch is
      // ingested.
      cl.Send({{"t", kMsgOps}, {"z", *base::Gzip(cut ? list.substr(0, list.size() - 1) + ",7]" : list)}});
      if (cut) {
        EXPECT_TRUE(cl.ClosedUnanswered());
        std::lock_guard lock(counting.mu);
        EXPECT_TRUE(counting.batches.empty()) << "nothing of a list that does not read is ingested";
        continue;
      }
      EXPECT_NE(lines_.Wait(fmt::format("merged {0} op(s), rejected 0, {0} received, in ", c.ops)), "");
      std::lock_guard lock(counting.mu);
      EXPECT_EQ(counting.batches, c.batches);
      // Emptied for the next case, whose cut list must find no batches at all.
      counting.batches.clear();
    }
  }
}

// A guard that refuses one node id and every remote of QUIC streams, and
// counts what its listener admitted.
class RefusingGuard final : public AccessGuard {
 public:
  // Atomic because Accept runs on the serving thread while the test reads the count.
  std::atomic<int> accepted{0};
  Admission Admit(const std::string& remote) override {
    return {.Release = nullptr, .Allowed = false, .Reason = "no entry for " + remote};
  }
  std::unique_ptr<ConnListener> Listener(std::unique_ptr<ConnListener> ln) override {
    // Holds a reference to the guard's counter, so the guard must outlive the listener it gave
    // out.
    class counting final : public ConnListener {
     public:
      counting(std::unique_ptr<ConnListener> in, std::atomic<int>& n) : in_(std::move(in)), n_(n) {}
      base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
        auto c = in_->Accept();
        // Only connections count, not the failing Accept that ends Serve when the listener is
        // closed.
        if (c) ++n_;
        return c;
      }
      base::Result<void> Close() override { return in_->Close(); }
      int Port() const override { return in_->Port(); }

     private:
      std::unique_ptr<ConnListener> in_;
      std::atomic<int>& n_;
    };
    return std::make_unique<counting>(std::move(ln), accepted);
  }
  Verdict NodeOK(const std::string& node_id) override {
    if (node_id.starts_with("outsider")) return {.Allowed = false, .Reason = "not a member"};
    return {.Allowed = true, .Reason = ""};
  }
};

// A QUIC endpoint that asks its admit function once and then hands over
// one stream.
class FakeEndpoint final : public QUICAccepter, public QUICAdmitter {
 public:
  explicit FakeEndpoint(std::unique_ptr<base::net::Conn> stream) : stream_(std::move(stream)) {}
  // The answer of the admit function, kept for the test to inspect.
  AccessGuard::Admission admission;
  void SetAdmit(AdmitFunc admit) override { admit_ = std::move(admit); }
  base::Result<void> Serve(const base::Context&, Handler handler) override {
    // The answer is recorded but not obeyed: the stream is handed over even when admission was
    // refused, so one call tests both the installed function and the serving of a stream.
    if (admit_) admission = admit_("192.0.2.7:4000");
    handler(std::move(stream_));
    // It ends with a failure so that the test can see whether ServeQUIC passes it on.
    return base::Errorf("endpoint closed");
  }

 private:
  AdmitFunc admit_;
  std::unique_ptr<base::net::Conn> stream_;
};

TEST_F(ServerTest, AccessGuardRefusesHellosAndAdmitsQUICPeers) {
  auto guard = std::make_shared<RefusingGuard>();
  srv_.Hooks.Access = guard;
  std::atomic<int> hellos{0};
  srv_.Hooks.OnHello = [&](const HelloInfo&) { ++hellos; };
  Start();
  {
    Client member(srv_->Port());
    member.Open("corvale");
    member.Send({{"t", kMsgHello}, {"node", "member-1"}});
    member.Send({{"t", kMsgShape}});
    EXPECT_EQ(TypeOf(member.Next()), kMsgShape);
    // Messages are handled in order, so once the shape has arrived the hello has been dealt with
    // and the count can be read without waiting.
    EXPECT_EQ(hellos.load(), 1);
  }
  Client outsider(srv_->Port());
  outsider.Open("corvale");
  outsider.Send({{"t", kMsgHello}, {"node", "outsider-42"}});
  EXPECT_TRUE(outsider.ClosedUnanswered());
  const std::string line = lines_.Wait("refused ");
  // The log shows the first 8 characters of a node id, so outsider-42 appears as "outsider".
  EXPECT_TRUE(line.starts_with(std::string(kLogPrefix) + "refused outsider from 127.0.0.1:")) << line;
  EXPECT_TRUE(line.ends_with(": not a member")) << line;
  EXPECT_EQ(hellos.load(), 1);
  // The two TCP clients. This shows that the server accepts through the listener the guard wrapped
  // around its own.
  EXPECT_EQ(guard->accepted.load(), 2);

  // A QUIC stream: the guard's Admit is installed, and the stream is served
  // as a TCP connection would be.
  auto ln = base::net::Listen(0);
  ASSERT_TRUE(ln);
  Client quic((*ln)->Port());
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted);
  FakeEndpoint endpoint(std::move(*accepted));
  auto served = srv_->ServeQUIC({}, endpoint);
  EXPECT_FALSE(served);
  EXPECT_FALSE(endpoint.admission.Allowed);
  EXPECT_EQ(endpoint.admission.Reason, "no entry for 192.0.2.7:4000");
  // ServeQUIC has already returned, so the handshakes are answered from a task of the server's
  // own.
  EXPECT_EQ(IntKey(quic.Open("corvale"), "port"), srv_->Port());
}

// Checks whichever behaviour the environment of the test run selects; it does not set the variable
// itself.
TEST_F(ServerTest, TraceFollowsTheSetting) {
  Start();
  Client c(srv_->Port());
  c.Open("corvale");
  c.Send({{"t", kMsgShape}});
  c.Next();
  (void)c.conn().Close();
  if (base::Getenv("LIRSO_SYNC_TRACE").value_or("").empty()) {
    // Shutdown waits for the connection tasks, so no trace line can be added after the log is
    // searched.
    ASSERT_TRUE(srv_->Shutdown(Clock::now() + 10s));
    for (const auto& l : lines_.All()) EXPECT_EQ(l.find("trace:"), std::string::npos) << l;
  } else {
    // The extended handshake has id 0 and no "t", which the trace writes as <nil>. The shape
    // request comes under id 1.
    EXPECT_NE(lines_.Wait("trace: got ext id=0 t=<nil>"), "");
    EXPECT_NE(lines_.Wait("trace: got ext id=1 t=shape"), "");
    EXPECT_NE(lines_.Wait("trace: read error: "), "");
  }
}

// The same exchange plain and inside the secure wire, which the Python side initiates.
TEST_F(ServerTest, LibtorrentBencodeClient) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  ZELT_NEED(zelt::testkit::PythonCryptography());  // the secure wire's side of the script
  auto server_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  auto py_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  ASSERT_TRUE(server_keys && py_keys);
  srv_.Options.PrivSeed = server_keys->PrivateKey;
  srv_.Options.Pub = server_keys->PublicKey;
  // Four operations push the list above 1024 bytes, so that the script also has to read a gzipped
  // frame.
  AddOps(4);
  Start();
  std::vector<std::string> secure_args = secure::testing::ScriptWire();
  secure_args.insert(secure_args.begin(), util::ToHex(py_keys->PrivateKey));
  // The plain run must come first, because it checks that no secure connection has been logged
  // yet.
  for (bool secured : {false, true}) {
    SCOPED_TRACE(secured ? "secured" : "plain");
    std::vector<std::string> args{std::string(SYNC_TEST_DIR) + "/libtorrent_sync_client.py", std::to_string(srv_->Port()),
                                  util::ToHex(LibraryInfohash("corvale"))};
    if (secured) args.insert(args.end(), secure_args.begin(), secure_args.end());
    args.insert(args.begin(), "/usr/bin/python3");
    auto run = zelt::testkit::RunProgram(args, {}, 60s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto out = nlohmann::json::parse(run.out);
    EXPECT_EQ(out["infohash"], util::ToHex(LibraryInfohash("corvale")));
    EXPECT_EQ(out["ext_id"], 0);
    EXPECT_EQ(out["v"], "kestrune 0.1");
    // The whole hello is compared, so an additional key would fail as well. "tls" is 1 on the
    // plain run too: it says what the server offers, not what this connection uses.
    EXPECT_EQ(out[std::string(kMsgHello.Wire())], (nlohmann::json{{"t", kMsgHello.Wire()}, {"tls", 1}, {"z", 1}, {"qn", 1}, {"port", srv_->Port()}}));
    EXPECT_EQ(out["answers"], (nlohmann::json{kMsgVector.Wire(), kMsgHave.Wire(), kMsgOps.Wire()}));
    EXPECT_EQ(out["ops"], 4);
    EXPECT_GT(out["json_bytes"].get<int>(), 1024);
    EXPECT_EQ(out["gzipped"], true);
    for (const char* k : {"files", "bytes", "ops", "catalog_bytes", "tables", "collections"}) {
      EXPECT_TRUE(out["shape"].contains(k)) << k;
    }
    EXPECT_EQ(out["shape"]["ops"], 4);
    // The proven id is checked before the hooks. The plain run stops at that check, while the
    // secured run passes it and finds that no channel hook is set.
    EXPECT_EQ(out["chan_err"], secured ? "this node does not serve channels"
                                       : "channels need the secure wire: this connection proved no node id");
    EXPECT_EQ(out["closed"], true);
    if (secured) {
      EXPECT_EQ(out["proven"], keys::Fingerprint(server_keys->PublicKey));
      EXPECT_NE(lines_.Wait("secure connection from 127.0.0.1:"), "");
      EXPECT_NE(lines_.Wait("(" + keys::Fingerprint(py_keys->PublicKey).substr(0, 10) + "…)"), "");
    } else {
      EXPECT_TRUE(out["proven"].is_null());
      EXPECT_FALSE(lines_.Has("secure connection"));
    }
  }
}

// A client over the secure wire: what a replication round with keys does.
TEST_F(ServerTest, SecureOpeningProvesTheNodeID) {
  auto server_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  auto client_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  ASSERT_TRUE(server_keys && client_keys);
  srv_.Options.PrivSeed = server_keys->PrivateKey;
  srv_.Options.Pub = server_keys->PublicKey;
  auto guard = std::make_shared<RefusingGuard>();
  srv_.Hooks.Access = guard;
  std::mutex mu;
  std::vector<HelloInfo> hellos;
  srv_.Hooks.OnHello = [&](const HelloInfo& h) {
    std::lock_guard lock(mu);
    hellos.push_back(h);
  };
  std::atomic<int> vouched{0};
  // Vouch is called for a secured peer that SeedAllowedID accepts, so both hooks are needed for
  // the count of 1 below.
  srv_.Hooks.SeedAllowedID = [](const std::string&) { return true; };
  srv_.Hooks.Vouch = [&](const std::string&) { ++vouched; };
  Start();

  const std::string client_id = keys::Fingerprint(client_keys->PublicKey);
  auto raw = base::net::DialTCP("127.0.0.1", srv_->Port(), 5s);
  ASSERT_TRUE(raw);
  (*raw)->SetDeadline(Clock::now() + 20s);
  auto sess = secure::Client(*raw, client_keys->PrivateKey, client_keys->PublicKey,
                             keys::Fingerprint(server_keys->PublicKey));
  ASSERT_TRUE(sess) << sess.error().Text();
  wire::Conn w(*sess->conn);
  ASSERT_TRUE(w.WriteHandshake(LibraryInfohash("corvale"), "-TEST00-abcdefghijkl"));
  ASSERT_TRUE(w.ReadHandshake());
  ASSERT_TRUE(w.ReadExt());
  ASSERT_TRUE(w.ExtHandshake({{"lirso_sync", 1}}));
  auto hello = w.ReadExt();
  ASSERT_TRUE(hello);
  EXPECT_EQ(IntKey(hello->Dict, "tls"), 1);
  // A hello naming another node than the proven one reaches neither the
  // guard nor the hook, even one the guard would refuse; the session goes on.
  ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgHello}, {"node", "outsider-9"}, {"port", 7000}}));
  ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgHello}, {"node", client_id}, {"port", 7000}}));
  ASSERT_TRUE(w.WriteExt(1, {{"t", kMsgShape}}));
  // The answer to the shape request shows that both hellos before it have been handled, so hellos
  // and the log can be checked without waiting.
  auto shape = w.ReadExt();
  ASSERT_TRUE(shape);
  EXPECT_EQ(TypeOf(shape->Dict), kMsgShape);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].NodeID, client_id);
    EXPECT_EQ(hellos[0].ProvenID, client_id);
    EXPECT_EQ(hellos[0].Host, "127.0.0.1");
  }
  // A wait of 0 ms only looks at the lines already there.
  EXPECT_EQ(lines_.Wait("refused ", 0ms), "");
  EXPECT_NE(lines_.Wait("secure connection from 127.0.0.1:"), "");
  EXPECT_NE(lines_.Wait("(" + client_id.substr(0, 10) + "…)"), "");
  EXPECT_EQ(vouched.load(), 1);
}

// With a seed set, an opening that starts like the secure wire is tried, and its failure is
// logged. The same start without a seed is closed without a line in Openings.
TEST_F(ServerTest, SecureAcceptFailureIsLogged) {
  auto server_keys = keys::KeypairFromSeed(*keys::RandomBytes(32));
  srv_.Options.PrivSeed = server_keys->PrivateKey;
  srv_.Options.Pub = server_keys->PublicKey;
  Start();
  zelt::testkit::RawConn raw(static_cast<std::uint16_t>(srv_->Port()));
  ASSERT_TRUE(raw.Send(std::string("P2PSEC01") + std::string(64, '\0')));
  raw.ShutdownWrite();
  EXPECT_TRUE(raw.WaitClosed());
  EXPECT_NE(lines_.Wait("secure accept failed: "), "");
}

TEST_F(ServerTest, LibtorrentOverMSEReachesTheSyncSession) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  Start();
  const std::string infohash = LibraryInfohash("corvale");
  auto run = zelt::testkit::RunProgram(
      {"/usr/bin/python3", std::string(MSE_PEER_SCRIPT), std::to_string(srv_->Port()), util::ToHex(infohash), "rc4",
       std::string(wire::kClientVersion)},
      {}, 60s);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The line names the first 6 bytes of the infohash, 12 hex digits, which the server can know
  // only after decrypting the handshake.
  const std::string line = lines_.Wait("encrypted (MSE) connection from 127.0.0.1:");
  EXPECT_TRUE(line.ends_with(" for " + util::ToHex(infohash.substr(0, 6)) + "…")) << line;
}

TEST_F(ServerTest, MSEHandshakesBeyondTheCapAreClosedAtOnce) {
  srv_.Options.MaxHandshakes = 1;
  Start();
  // The first handshake is under way once the server has sent its key.
  zelt::testkit::RawConn first(static_cast<std::uint16_t>(srv_->Port()));
  ASSERT_TRUE(first.Send(std::string(96, '\x02')));
  // Waiting for the server's 96 key bytes makes sure that the first handshake holds the single
  // place before the second one starts.
  ASSERT_TRUE(first.ReadAtLeast(96));
  zelt::testkit::RawConn second(static_cast<std::uint16_t>(srv_->Port()));
  ASSERT_TRUE(second.Send(std::string(96, '\x02')));
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_EQ(second.input(), "");
  // Closing the first connection ends its handshake with a failure, which is logged; the second
  // was closed without being sent a byte.
  first.Close();
  EXPECT_NE(lines_.Wait("encrypted handshake from 127.0.0.1:"), "");
}

}  // namespace
}  // namespace kestrune::sync
