#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/peersync/peersync.h"
#include "engine/peersync/peersync_internal.h"
#include "engine/peersync/store_server.h"
#include "engine/repo/replica.h"
#include "engine/repo/testing/store.h"
#include "engine/sync/dial.h"
#include "engine/sync/reachback.h"
#include "engine/sync/reverse.h"
#include "engine/sync/reverse_keeper.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/lines.h"
#include "engine/sync/testing/scripted.h"
#include "engine/util/hex.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace kestrune::peersync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sync::testing::Scripted;
using sync::testing::Side;

std::optional<repo::PeerInfo> KnownIn(repo::Repo& r, const std::string& id) {
  auto peers = r.Peers().KnownPeers(0);
  EXPECT_TRUE(peers);
  for (const auto& p : *peers) {
    if (p.NodeID == id) return p;
  }
  return std::nullopt;
}

// Gives "host:port ok time; " for each address in the store's order. The semicolon lets a search
// for " ok 0;" match a time of exactly zero and not one that merely begins with that digit.
std::string AddrsText(const std::vector<repo::PeerAddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) out += a.Host + ":" + std::to_string(a.Port) + " ok " + std::to_string(a.LastOk) + "; ";
  return out;
}

// The store's peer server; hello, when given, changes what its hello says.
std::unique_ptr<StoreServer> ServerOf(repo::Repo& r, base::Logf log, const std::function<void(sync::Identity&)>& hello,
                                      sync::ServerHooks hooks) {
  // Without changes the server is built the usual way. With them the identity is filled from the
  // store's config first, so hello needs to set only the fields it alters; the server still works
  // over r, so a changed NodeID alters what is claimed and not which key is proven.
  if (!hello) return NewServer(r, 0, std::move(log), std::move(hooks));
  sync::ServerOptions o;
  o.Identity = {.NodeID = r.Config().NodeID, .NodeName = r.Config().NodeName, .Invite = "", .KeyHolder = false,
                .Version = ""};
  o.Log = std::move(log);
  hello(o.Identity);
  return std::make_unique<StoreServer>(r, std::move(o), std::move(hooks));
}

// A store served by its node's peer server on loopback at a port the system chose.
struct Node {
  // Initialisation follows the order of declaration: the server is built from *r and lines.Log(),
  // so r and lines have to be declared before owned, and owned before the reference into it.
  explicit Node(std::unique_ptr<repo::Repo> store, const std::function<void(sync::Identity&)>& hello = {},
                sync::ServerHooks hooks = {})
      : r(std::move(store)), owned(ServerOf(*r, lines.Log(), hello, std::move(hooks))), server(*owned) {}
  // Makes Serve return. serving is declared last and so is destroyed first, and its destructor
  // joins the thread; without the shutdown that join would wait on a server still running.
  ~Node() { (void)server.Shutdown(Clock::now() + 10s); }
  // Kept out of the constructor because ASSERT_TRUE returns from the function it stands in, which
  // a constructor does not allow. Listening comes before the thread starts, so a client can dial
  // the port as soon as Start returns.
  void Start() {
    ASSERT_TRUE(server.Listen());
    serving = std::jthread([this] { (void)server.Serve(); });
  }
  std::optional<repo::PeerInfo> Known(const std::string& id) { return KnownIn(*r, id); }
  const std::string& ID() const { return r->Config().NodeID; }

  std::unique_ptr<repo::Repo> r;
  sync::testing::Lines lines;
  std::unique_ptr<StoreServer> owned;
  sync::Server& server;
  std::jthread serving;
};

// Adds served nodes, real files and catalogue comparison to the stores of StoreTest. A test that
// only dials out from a store uses NewStore; NewNode is for one that must also answer.
class RoundsTest : public repo::testing::StoreTest {
 protected:
  // A plain round is admitted only from a known peer at its recorded host,
  // with the secure wire off on the serving side.
  static void PlainFrom(Node& server, const repo::Repo& client) { repo::testing::Know(*server.r, client, 1); }
  std::unique_ptr<Node> NewNode(const std::string& name) {
    auto n = std::make_unique<Node>(NewStore(name));
    n->Start();
    return n;
  }
  // A file of the given text added to r, with one meta value.
  std::string AddFile(repo::Repo& r, const std::string& name, const std::string& text) {
    // Puts a real file behind the entry, unlike a bare "file_add" operation with an invented hash,
    // so the store has a blob to list. The stream is a temporary that closes at the end of its
    // statement, so the text is on disk before the file is added. A failure is reported and gives
    // "".
    const std::string path = tmp_ + "/" + name;
    std::ofstream(path) << text;
    auto added = r.Files().AddFileFull(path, {.Name = name, .Meta = {{"from", r.Config().NodeName}}});
    EXPECT_TRUE(added) << added.error().Text();
    return added ? added->Hash : "";
  }
  // The derived catalogue but for who holds which blob, which each store
  // records of the others only.
  static std::string Catalog(repo::Repo& r) {
    // Works on the text dump line by line and drops the peer_blobs rows. Two stores that hold the
    // same operations then compare equal although each notes the other's blobs.
    std::istringstream in(Dump(r));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("INSERT INTO peer_blobs")) out += line + "\n";
    }
    return out;
  }
  std::int64_t OpCount(repo::Repo& r) { return std::stoll(Value(r, "SELECT count(*) FROM ops")); }
};

// The first round is plain because b knows nothing of a; a's hello then tells b that a speaks the
// secure wire, so the second round is secured. LIRSO_WIRE_TLS "0" does not prevent that here.
TEST_F(RoundsTest, TwoNodesConvergePlainThenSecured) {
  zelt::testkit::ScopedEnv plain("LIRSO_WIRE_TLS", "0");
  auto a = NewNode("a");
  auto b = NewNode("b");
  PlainFrom(*a, *b->r);
  // Catalogue entries only: blobs do not travel with the operations.
  const std::string ha = repo::testing::H('a'), hb = repo::testing::H('b');
  ASSERT_TRUE(a->r->AppendOp("file_add", {{"hash", ha}, {"name", "one.txt"}}));
  ASSERT_TRUE(b->r->AppendOp("file_add", {{"hash", hb}, {"name", "two.txt"}}));
  // Each side sets a value on a file that so far only the other has, so the catalogues agree only
  // if an entry and its value meet whichever side they come from.
  ASSERT_TRUE(a->r->AppendOp("meta_set", {{"hash", hb}, {"key", "seen"}, {"value", "by a"}}));
  ASSERT_TRUE(b->r->AppendOp("meta_set", {{"hash", ha}, {"key", "seen"}, {"value", "by b"}}));

  auto first = ConvergeWithin(base::Context(), *b->r, "127.0.0.1", a->server.Port(), "");
  ASSERT_FALSE(first.Err) << first.Err->Text();
  EXPECT_TRUE(first.Converged);
  EXPECT_FALSE(first.Secured);
  EXPECT_EQ(first.Rounds, 1);
  EXPECT_GT(first.Sent, 0);
  EXPECT_GT(first.Received, 0);
  EXPECT_EQ(first.PeerNode, a->ID());
  EXPECT_EQ(Catalog(*a->r), Catalog(*b->r));
  // A dialling client's hello names no port to dial it back at, nor
  // changes what is known of it.
  EXPECT_EQ(a->Known(b->ID())->Port, 1);
  auto known = b->Known(a->ID());
  ASSERT_TRUE(known);
  EXPECT_EQ(known->WireTls, 1);
  EXPECT_EQ(known->Port, a->server.Port());

  ASSERT_TRUE(a->r->AppendOp("meta_set", {{"hash", ha}, {"key", "late"}, {"value", "x"}}));
  auto second = Converge(*b->r, "127.0.0.1", a->server.Port());
  ASSERT_FALSE(second.Err) << second.Err->Text();
  EXPECT_TRUE(second.Secured);
  EXPECT_TRUE(second.Converged);
  // Just the "late" operation: what the first round carried is not sent again.
  EXPECT_EQ(second.Received, 1);
  EXPECT_NE(a->lines.Wait("secure connection from 127.0.0.1:"), "");
  EXPECT_NE(a->lines.Wait("(" + b->ID().substr(0, 10) + "…)"), "");
  EXPECT_EQ(Catalog(*a->r), Catalog(*b->r));
}

// The node's blob list travels in "have"; once stored, a secured round's
// digest spares sending it again.
TEST_F(RoundsTest, BlobListsTravelAndAnUnchangedOneIsSkipped) {
  auto a = NewNode("a");
  const std::string h1 = AddFile(*a->r, "one.txt", "first");
  const std::string h2 = AddFile(*a->r, "two.txt", "second");
  auto b = NewStore("b");
  // Gives b a history of its own, so that the round brings operations and a blob list and not a
  // snapshot.
  ASSERT_TRUE(b->AppendOp("file_add", {{"hash", repo::testing::H('b')}, {"name", "b.txt"}}));
  zelt::testkit::ScopedEnv off("LIRSO_WIRE_TLS", "0");
  PlainFrom(*a, *b);
  repo::Peer replica(*b);
  auto plain = Once(*b, replica, "127.0.0.1", a->server.Port());
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_TRUE(plain->PeerBlobs);
  auto sorted = *plain->PeerBlobs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{std::min(h1, h2), std::max(h1, h2)}));
  EXPECT_FALSE(plain->PeerBlobsSame);
  // The list may arrive in any order, so it is sorted above before its digest is compared with the
  // one the replica keeps for a.
  EXPECT_EQ(replica.PeerBlobDigest(a->ID()), repo::BlobDigest(sorted));
  EXPECT_NE(a->lines.Wait("op(s), 2 blob(s), prepared in "), "");

  // Nothing was added on a since the plain round, so the digest b stored still matches. The round
  // reports PeerBlobsSame and leaves PeerBlobs unset, which is distinct from an empty list.
  auto secured = Once(*b, replica, "127.0.0.1", a->server.Port());
  ASSERT_TRUE(secured) << secured.error().Text();
  EXPECT_TRUE(secured->Secured);
  EXPECT_TRUE(secured->PeerBlobsSame);
  EXPECT_FALSE(secured->PeerBlobs);
  EXPECT_NE(a->lines.Wait("op(s), inventory unchanged, prepared in "), "");
}

// A server whose hello keeps the secure wire quiet, as a node with it turned
// off has: who meets it plain stays plain, who knows it as secure is answered.
TEST_F(RoundsTest, AServerThatDoesNotAdvertiseTheSecureWireStaysPlainToWhoMetItPlain) {
  zelt::testkit::ScopedEnv plain("LIRSO_WIRE_TLS", "0");
  auto a = NewStore("a");
  auto b = NewStore("b");
  repo::testing::Know(*a, *b, 1);
  sync::testing::Lines lines;
  sync::ServerOptions o;
  o.Log = lines.Log();
  o.AdvertiseSecure = false;
  StoreServer server(*a, std::move(o), {});
  ASSERT_TRUE(server.Listen());
  std::jthread serving([&server] { (void)server.Serve(); });
  // Served no more before the server goes, on every way out.
  struct stopping {
    StoreServer& s;
    std::jthread& t;
    ~stopping() {
      (void)s.Shutdown(Clock::now() + 10s);
      t.join();
    }
  } stop{server, serving};
  repo::Peer replica(*b);
  // The first round records a with WireTls 0, so the second has no reason to be secured. With a
  // server that advertises the secure wire, the second round would be.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto got = Once(*b, replica, "127.0.0.1", server.Port());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->Secured);
    auto known = KnownIn(*b, a->Config().NodeID);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->WireTls, 0);
  }
  // Replaces what b learned with a record of a as a node that speaks the secure wire at this port,
  // so the next round is secured though the hello still does not offer it.
  repo::testing::Know(*b, *a, server.Port());
  auto secured = Once(*b, replica, "127.0.0.1", server.Port());
  ASSERT_TRUE(secured) << secured.error().Text();
  EXPECT_TRUE(secured->Secured);
  EXPECT_EQ(KnownIn(*b, a->Config().NodeID)->WireTls, 1);
}

TEST_F(RoundsTest, BatchLimitTakesSeveralRounds) {
  zelt::testkit::ScopedEnv plain("LIRSO_WIRE_TLS", "0");
  auto a = NewNode("a");
  auto b = NewNode("b");
  PlainFrom(*a, *b->r);
  // A history of its own, so that b takes operations rather than a snapshot.
  ASSERT_TRUE(b->r->AppendOp("file_add", {{"hash", repo::testing::H('b')}, {"name", "b.txt"}}));
  // 200 values of 65536 bytes make 13,107,200 bytes, more than one batch carries.
  const std::string value(65536, 'v');
  repo::testing::Author author;
  std::vector<ops::Op> list;
  for (int i = 0; i < 200; ++i) {
    // The index padded to 64 hex digits is the hash, so 10 ends in "0a" and each operation sets a
    // value on a different file; none replaces another.
    list.push_back(author.Make(1000 + i, "meta_set", {{"hash", fmt::format("{:064x}", i)}, {"key", "k"}, {"value", value}}));
  }
  ASSERT_EQ(a->r->IngestOps(list).Applied, 200);
  auto res = ConvergeWithin(base::Context(), *b->r, "127.0.0.1", a->server.Port(), "");
  ASSERT_FALSE(res.Err) << res.Err->Text();
  EXPECT_TRUE(res.Converged);
  // Only a lower bound, as the exact number of rounds depends on the batch limit.
  EXPECT_GE(res.Rounds, 2);
  EXPECT_NE(a->lines.Wait("— batch limit; "), "");
  EXPECT_TRUE(a->lines.Wait("sending ").starts_with("peer server: sending "));
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two dumps full
  // of 64 KiB values.
  EXPECT_TRUE(Catalog(*a->r) == Catalog(*b->r)) << "the stores differ";
}

TEST_F(RoundsTest, AnEmptyStoreStartsFromASnapshot) {
  auto a = NewNode("a");
  AddFile(*a->r, "one.txt", "first");
  const std::string h2 = AddFile(*a->r, "two.txt", "second");
  ASSERT_TRUE(a->r->AppendOp("meta_set", {{"hash", h2}, {"key", "k"}, {"value", "v"}}));
  // The name changes after the file was added, so the comparison below shows that the snapshot
  // carries the current name and not the first one.
  ASSERT_TRUE(a->r->Files().RenameFile(h2, "renamed.txt"));
  auto c = NewStore("c");
  ASSERT_TRUE(c->Snapshots().NeedsSnapshot());
  zelt::testkit::ScopedEnv plain("LIRSO_WIRE_TLS", "0");
  PlainFrom(*a, *c);
  repo::Peer replica(*c);
  auto res = Once(*c, replica, "127.0.0.1", a->server.Port());
  ASSERT_TRUE(res) << res.error().Text();
  // Counts files, not operations: two files stand for the additions, the extra value and the
  // rename.
  EXPECT_EQ(res->SnapshotFiles, 2);
  EXPECT_TRUE(res->Shape);
  EXPECT_NE(a->lines.Wait("snapshot -> "), "");
  EXPECT_NE(a->lines.Wait(" byte(s) gzipped, prepared in "), "");
  auto want = a->r->Catalog().ListFiles(false);
  auto got = c->Catalog().ListFiles(false);
  ASSERT_TRUE(want && got);
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].Hash, (*want)[i].Hash);
    EXPECT_EQ((*got)[i].Name, (*want)[i].Name);
  }
  // The snapshot takes the place of a's history, so c ends with the same files but fewer
  // operations.
  EXPECT_LT(OpCount(*c), OpCount(*a->r));
}

// A peer that never says whether more is waiting: its first round sends n
// operations, every later one none.
TEST_F(RoundsTest, UnstatedMoreAfterAFullBatchAsksAgain) {
  // A full batch is 256 operations. When the peer does not say whether more is waiting, a full
  // batch is taken as a sign that there may be, so 256 leads to a second round, which brings none
  // and ends the loop; 255 is short of full and one round is enough.
  for (int n : {255, 256}) {
    SCOPED_TRACE(n);
    repo::testing::Author author;
    std::vector<ops::Op> list;
    for (int i = 0; i < n; ++i) {
      // All set the same key of the same file at rising times. Received counts operations, so it
      // still reaches n although one value remains.
      list.push_back(author.Make(1000 + i, "meta_set", {{"hash", repo::testing::H('a')}, {"key", "k"}, {"value", i}}));
    }
    Scripted peer(
        [&](Side& s, int round) {
          // The hello claims no secure wire, so the second round is plain as well and the script
          // can answer it with the same messages.
          s.Send({{"t", sync::kMsgHello}, {"node", std::string(64, 'e')}});
          (void)s.Next();
          (void)s.Next();
          s.Send({{"t", sync::kMsgVector}, {"v", "{}"}});
          s.Send({{"t", sync::kMsgOps}, {"ops", round == 0 ? *ops::EncodeList(list) : "[]"}});
          s.UntilBye();
        },
        2);
    // A new store for each pass, so operations from the 255 pass are not already held when the 256
    // pass begins.
    auto b = NewStore("u" + std::to_string(n));
    auto res = ConvergeWithin(base::Context(), *b, "127.0.0.1", peer.Port(), "");
    ASSERT_FALSE(res.Err) << res.Err->Text();
    EXPECT_TRUE(res.Converged);
    EXPECT_EQ(res.Received, n);
    EXPECT_EQ(res.Rounds, n == 256 ? 2 : 1);
  }
}

TEST_F(RoundsTest, RoundLimitAndContextEndTheRounds) {
  repo::testing::Author author;
  Scripted peer(
      [&](Side& s, int) {
        s.Send({{"t", sync::kMsgHello}, {"node", std::string(64, 'e')}});
        (void)s.Next();
        (void)s.Next();
        s.Send({{"t", sync::kMsgVector}, {"v", "{}"}});
        // Says in each round that more is waiting, so the rounds never converge and only the limit
        // can end them.
        s.Send({{"t", sync::kMsgOps}, {"ops", "[]"}, {"more", 1}});
        s.UntilBye();
      },
      2);
  zelt::testkit::ScopedEnv rounds("LIRSO_SYNC_ROUNDS", "2");
  auto b = NewStore("b");
  auto res = Converge(*b, "127.0.0.1", peer.Port());
  // Reaching the limit is not an error; the caller tells it from success by Converged alone.
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Rounds, 2);
  EXPECT_FALSE(res.Converged);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  // Cancelled before the call, so no round starts: the error is set and Rounds stays 0.
  cancel();
  auto ended = ConvergeWithin(ctx, *b, "127.0.0.1", peer.Port(), "");
  ASSERT_TRUE(ended.Err);
  EXPECT_EQ(ended.Rounds, 0);
}

// A plain round proves nothing about who answered it.
TEST_F(RoundsTest, PlainRoundsCannotSpeakForASecuredNode) {
  auto a = NewNode("a");
  // Its own key, but a hello naming a.
  auto impostor = std::make_unique<Node>(NewStore("i"), [&](sync::Identity& id) {
    id.NodeID = a->ID();
    id.NodeName = "evil";
  });
  impostor->Start();

  auto b = NewStore("b");
  // a is on record as speaking the secure wire, at an address that no round here dials. If that
  // address or the name "a" changes after a plain round, the answer was believed too far.
  ASSERT_TRUE(b->Peers().RememberPeer({.NodeID = a->ID(), .Host = "10.9.9.9", .Port = 7000, .Name = "a", .WireTls = 1}));
  zelt::testkit::ScopedEnv off("LIRSO_WIRE_TLS", "0");
  // Both servers have to know b at loopback, or they would refuse its plain rounds before the test
  // reaches its point.
  PlainFrom(*a, *b);
  PlainFrom(*impostor, *b);
  const auto addrs_before = b->Peers().PeerAddrs(a->ID());
  repo::Peer replica(*b);
  const std::string at_impostor = "127.0.0.1:" + std::to_string(impostor->server.Port());

  auto plain = Once(*b, replica, "127.0.0.1", impostor->server.Port());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_FALSE(plain->Secured);
  // A plain round reports the id it was told, so PeerNode alone does not show who answered;
  // Secured has to be read with it.
  EXPECT_EQ(plain->PeerNode, a->ID());
  auto rec = KnownIn(*b, a->ID());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "a");
  EXPECT_EQ(rec->Host + ":" + std::to_string(rec->Port), "10.9.9.9:7000");
  EXPECT_EQ(AddrsText(b->Peers().PeerAddrs(a->ID())), AddrsText(addrs_before));
  // The claim leaves one trace: the dial memory expects a at this address from now on. That is
  // what makes the next round demand a's key.
  EXPECT_EQ(sync::dialler().NodeFor(at_impostor), a->ID());
  EXPECT_EQ(sync::dialler().ProvenNodeFor(at_impostor), "") << "a plain hello proves nothing";

  // The next round there must prove a's key, which the impostor cannot.
  auto secured = Once(*b, replica, "127.0.0.1", impostor->server.Port());
  ASSERT_FALSE(secured);
  EXPECT_NE(secured.error().Text().find("server identity mismatch"), std::string::npos) << secured.error().Text();
  EXPECT_EQ(KnownIn(*b, a->ID())->Host, "10.9.9.9");

  // The real node at its new address: noted by a plain round, confirmed by the next.
  auto noted = Once(*b, replica, "127.0.0.1", a->server.Port());
  ASSERT_TRUE(noted) << noted.error().Text();
  EXPECT_FALSE(noted->Secured);
  EXPECT_EQ(KnownIn(*b, a->ID())->Host, "10.9.9.9");
  const std::string at_a = "127.0.0.1:" + std::to_string(a->server.Port());
  // Even the real node proves nothing in a plain round, so the address is noted but not yet
  // proven.
  EXPECT_EQ(sync::dialler().ProvenNodeFor(at_a), "");
  auto confirmed = Once(*b, replica, "127.0.0.1", a->server.Port());
  ASSERT_TRUE(confirmed) << confirmed.error().Text();
  EXPECT_TRUE(confirmed->Secured);
  EXPECT_EQ(sync::dialler().ProvenNodeFor(at_a), a->ID());
  rec = KnownIn(*b, a->ID());
  // A secured round moves the main address to where the node was reached. A proven hello does
  // less: it only adds its address to a known peer's list.
  EXPECT_EQ(rec->Host + ":" + std::to_string(rec->Port), "127.0.0.1:" + std::to_string(a->server.Port()));
  EXPECT_NE(AddrsText(b->Peers().PeerAddrs(a->ID())).find("127.0.0.1:" + std::to_string(a->server.Port()) + " ok "),
            std::string::npos);
}

// What the store knows of peers is in the dial memory before the round,
// under address texts as dialling forms them; an answer naming this node's
// own id teaches nothing.
TEST_F(RoundsTest, KnownPeersFillTheDialMemoryAndTheOwnIDIsNotRemembered) {
  auto b = NewStore("b");
  const std::string far(64, '7');
  // A peer that is recorded but not dialled. Its IPv6 host shows how address texts are formed, and
  // its separate QUIC host shows that both QUIC addresses are kept.
  ASSERT_TRUE(b->Peers().RememberPeer(
      {.NodeID = far, .Host = "fe80::1", .Port = 7000, .QuicHost = "203.0.113.5", .QuicPort = 7001, .QuicPub = 7002, .QuicN = 3}));
  const std::string own = b->Config().NodeID;
  Scripted peer([&](Side& s) {
    // Answers with b's own id along with a claim to the secure wire, an address and a port, each
    // of which would be worth noting if it came from another node.
    s.Send({{"t", sync::kMsgHello}, {"node", own}, {"tls", 1}, {"addr", "10.2.2.2"}, {"aport", 9}});
    (void)s.Next();
    (void)s.Next();
    s.Send({{"t", sync::kMsgVector}, {"v", "{}"}});
    s.Send({{"t", sync::kMsgHave}, {"hashes", "[\"x\"]"}});
    s.Send({{"t", sync::kMsgOps}, {"ops", "[]"}});
    s.UntilBye();
  });
  repo::Peer replica(*b);
  auto res = Once(*b, replica, "127.0.0.1", peer.Port());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->PeerNode, own);

  sync::Dialler& dm = sync::dialler();
  // The host is stored bare but looked up in brackets. The QUIC addresses are the peer's host with
  // QuicPort 7001, then QuicHost with QuicPub 7002, and the 3 is QuicN.
  EXPECT_EQ(dm.NodeFor("[fe80::1]:7000"), far);
  EXPECT_EQ(dm.QUICFor("[fe80::1]:7000"), (std::vector<std::string>{"[fe80::1]:7001", "203.0.113.5:7002"}));
  EXPECT_EQ(dm.PortsFor("[fe80::1]:7000"), 3);

  auto peers = b->Peers().KnownPeers(0);
  ASSERT_TRUE(peers);
  // Only the far peer is left: the own id was added neither as a peer, nor to the dial memory, nor
  // with the blob list from "have".
  EXPECT_EQ(peers->size(), 1u);
  EXPECT_TRUE(b->Peers().PeerAddrs(own).empty());
  EXPECT_EQ(dm.NodeFor("127.0.0.1:" + std::to_string(peer.Port())), "");
  EXPECT_EQ(replica.PeerBlobDigest(own), "");
}

// With LIRSO_SYNC_TIMEOUT unset a round may take 15 s. A deadline 5 s away cuts that to at most 5
// s, one 60 s away leaves 15 s, and one already passed gives an error without running a round.
TEST(RoundSettings, AContextDeadlineShortensTheNextRound) {
  using Clock = std::chrono::steady_clock;
  zelt::testkit::ScopedEnv timeout("LIRSO_SYNC_TIMEOUT", std::nullopt);
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> deadline_in;  // none: no deadline
    bool runs;
  } cases[] = {{"no deadline", std::nullopt, true},
               {"5 s away", 5s, true},
               {"beyond the time-out", 60s, true},
               {"passed", -1s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx;
    // Does nothing in the case without a deadline, so the call after the rounds needs no check.
    base::Context::CancelFunc cancel = [] {};
    std::optional<Clock::time_point> dl;
    if (c.deadline_in) {
      dl = Clock::now() + *c.deadline_in;
      std::tie(ctx, cancel) = base::Context::WithDeadline(base::Context(), *dl);
    }
    std::vector<std::pair<std::chrono::nanoseconds, Clock::time_point>> given;  // time-out, when
    auto res = detail::convergeRounds(ctx, [&](std::chrono::nanoseconds t) -> base::Result<sync::Result> {
      given.emplace_back(t, Clock::now());
      // An empty result has nothing pending on either side, so the loop converges after this one
      // round.
      return sync::Result{};
    });
    cancel();
    if (!c.runs) {
      EXPECT_TRUE(res.Err);
      EXPECT_TRUE(given.empty());
      continue;
    }
    ASSERT_EQ(given.size(), 1u);
    EXPECT_TRUE(res.Converged);
    const auto [t, at] = given[0];
    if (!dl || *c.deadline_in > 15s) {
      EXPECT_EQ(t, 15s);
    } else {
      // What was left of the deadline when the round was set up, no more.
      EXPECT_LE(t, *c.deadline_in);
      // The time-out was worked out before the round was called. If 4.999 s were left and the call
      // came 1 ms later, the sum lies 1 ms past the deadline; it can't fall before it unless the
      // time-out was cut too short.
      EXPECT_GE(at + t, *dl);
    }
  }
}

// One text is put in both variables. Blanks around a number are accepted, so " 7 " gives 7, while
// zero, negative numbers, fractions and words fall back to 50 rounds and 15 seconds.
TEST(RoundSettings, RoundLimitAndTimeOutComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t rounds;
    std::int64_t secs;
  } cases[] = {{std::nullopt, 50, 15}, {"30", 30, 30}, {" 7 ", 7, 7}, {"0", 50, 15},
               {"-3", 50, 15},         {"2.5", 50, 15}, {"x", 50, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    zelt::testkit::ScopedEnv rounds("LIRSO_SYNC_ROUNDS", c.value);
    zelt::testkit::ScopedEnv timeout("LIRSO_SYNC_TIMEOUT", c.value);
    EXPECT_EQ(MaxRounds(), c.rounds);
    EXPECT_EQ(Timeout(), std::chrono::seconds(c.secs));
  }
}

TEST_F(RoundsTest, ASecuredRoundRecordsTheProvenID) {
  // Its hello names another node; its key proves its own.
  const std::string other(64, 'f');
  auto d = std::make_unique<Node>(NewStore("d"), [&](sync::Identity& id) { id.NodeID = other; });
  d->Start();
  auto b = NewStore("b");
  // b knows d by its real id at this port, so the round is secured from the start and checks the
  // key against that id. d has to know b in turn to admit it as a member.
  repo::testing::Know(*b, d->ID(), d->server.Port());
  repo::testing::Know(*d->r, *b, 1);
  repo::Peer replica(*b);
  auto res = Once(*b, replica, "127.0.0.1", d->server.Port());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->Secured);
  // The id proven by the key wins over the one in the hello, and the claimed id gets no record at
  // all.
  EXPECT_EQ(res->PeerNode, d->ID());
  EXPECT_FALSE(KnownIn(*b, other));
  // Its hello is not believed, but the wire proved it speaks the secure wire.
  auto rec = KnownIn(*b, d->ID());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->WireTls, 1);
  EXPECT_NE(AddrsText(b->Peers().PeerAddrs(d->ID())).find(" ok "), std::string::npos);
  // A time other than zero shows that the secured round also marked the address as one that
  // worked.
  EXPECT_EQ(AddrsText(b->Peers().PeerAddrs(d->ID())).find(" ok 0;"), std::string::npos);
}

// A server that cannot dial this node back gets a reverse channel kept to
// its hub by the installed keeper; once it says it can, the channel goes.
TEST_F(RoundsTest, TheInstalledKeeperFollowsTheServersRevwant) {
  // Atomic because the Address callback may read it on another thread while the test sets it.
  // Declared first, so it outlives the hooks and the node that refer to it.
  std::atomic<bool> dialable{false};
  sync::ServerHooks hooks;
  auto hub = std::make_shared<sync::ReverseHub>();
  hooks.Reverse = hub;
  // The client's hellos name no address; the server learns one from its own records.
  hooks.Reachback = std::make_shared<sync::Reachback>(sync::ReachbackOptions{
      .Address = [&dialable](const std::string&) {
        // An empty host with port 0 means that no address is known.
        return dialable ? std::pair<std::string, int>{"127.0.0.1", 9} : std::pair<std::string, int>{};
      },
      .Dial = [](const std::string&, int, std::chrono::nanoseconds) { return base::Result<void>(base::Ok()); },
      .Log = {},
      .Clock = nullptr,
      .MaxNodes = sync::kReachbackNodes});
  // The hooks are copied, not moved, so the test can go on asking the same Reachback and hub that
  // the server uses.
  auto a = std::make_unique<Node>(NewStore("a"), nullptr, hooks);
  a->Start();
  auto b = NewStore("b");
  repo::testing::Know(*b, a->ID(), a->server.Port());
  repo::testing::Know(*a->r, *b, 1);

  sync::testing::Lines lines;
  auto seed = util::FromHex(b->Config().PrivateKey);
  auto pub = util::FromHex(b->Config().PublicKey);
  ASSERT_TRUE(seed && pub);
  auto keeper = std::make_shared<sync::ReverseKeeper>(sync::ReverseKeeperOptions{
      .Library = b->Config().Library,
      .ID = {.NodeID = b->Config().NodeID, .NodeName = "b", .Invite = "", .KeyHolder = false, .Version = ""},
      .Sec = {.PrivSeed = *seed, .Pub = *pub, .ExpectNodeID = ""},
      .Handler = [](const bencode::Dict&, const sync::ReverseSend&) { return base::Result<bencode::Dict>(bencode::Dict{}); },
      .Log = lines.Log(),
      .Max = 0,
      .Clock = nullptr});
  // The keeper is shared by the whole process, so this also checks that no earlier test left one
  // installed.
  EXPECT_EQ(InstalledReverseKeeper(), nullptr);
  SetReverseKeeper(keeper);
  // Takes the keeper out again on each way out of the test, failed assertions included, so later
  // rounds do not hand their peers to it.
  struct Uninstall {
    ~Uninstall() { SetReverseKeeper(nullptr); }
  } uninstall;

  repo::Peer replica(*b);
  const std::string target = "127.0.0.1:" + std::to_string(a->server.Port());
  auto first = Once(*b, replica, "127.0.0.1", a->server.Port());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Secured);
  // 1 means the server wants a reverse channel, as it knows no address for b. Once has then
  // already given the target to the keeper, but the channel itself comes up on its own time, hence
  // the wait below.
  EXPECT_EQ(first->PeerRev, 1);
  EXPECT_EQ(keeper->Targets(), std::vector<std::string>{target});
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return hub->Has(b->Config().NodeID); }, 10s));

  // A new address is probed first; a round after the probe hears "dialable".
  dialable = true;
  // -1 stands for a server that said nothing on the matter, 1 for one that wants the channel and 0
  // for one that can dial back. Starting at -1 lets the loop run at least once.
  std::int64_t heard = -1;
  for (int round = 0; round < 3 && heard != 0; ++round) {
    auto later = Once(*b, replica, "127.0.0.1", a->server.Port());
    ASSERT_TRUE(later) << later.error().Text();
    heard = later->PeerRev;
    // Silence from the server changes nothing: the channel is kept until it says 0.
    if (heard == -1) {
      EXPECT_EQ(keeper->Targets(), std::vector<std::string>{target});
    }
    // Waits for the probe to settle before dialling again, so that the next round can hear its
    // outcome and three rounds are enough.
    ASSERT_TRUE(zelt::testkit::WaitUntil([&] { return hooks.Reachback->WantsReverse(b->Config().NodeID) == false; }, 10s));
  }
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(keeper->Targets().empty());
  EXPECT_NE(lines.Wait("reverse: dropped the channel to " + target + " (it can dial us now)"), "");
  // The keeper forgets its target at once, but the hub sees the channel close only later, so this
  // side has to be waited for.
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return !hub->Has(b->Config().NodeID); }, 10s));
}

}  // namespace
}  // namespace kestrune::peersync
