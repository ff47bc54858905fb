// The saved-library routes on real nodes on loopback: the saved list, a
// peek into a library, the summary of a peer's catalogue, the public
// directory of a rendezvous service (a loopback stand-in) and a new node
// started beside this one by a stand-in node program.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gzip.h"
#include "base/http/testing/serve.h"
#include "engine/directory/directory.h"
#include "engine/invite/invite.h"
#include "engine/keys/keys.h"
#include "engine/peersync/store_server.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/repo/snapshot.h"
#include "engine/repo/testing/store.h"
#include "engine/ui/peers_internal.h"
#include "engine/ui/testing/api_node.h"
#include "engine/util/hex.h"
#include "tests/support/closed_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrune::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Get;
using testing::Post;
using testing::StartNode;
using repo::testing::Know;

// Gives each test a temporary folder of its own. The nodes are locals of the test bodies, so they
// are gone before this member is destroyed.
class LibraryRoutes : public ::testing::Test {
 protected:
  zelt::testkit::TempDir dir{"library_routes"};
};

TEST_F(LibraryRoutes, SavedLibrariesAreDocumentsOfThisLibrary) {
  auto a = StartNode(dir.Join("a"), "a", -1);
  ASSERT_TRUE(a);
  // Before the first save the answer is an empty array, not null.
  EXPECT_EQ(Get(*a, "/api/libraries").body, json::array());

  const std::string node_id(64, 'b');
  const std::string link = invite::Format("127.0.0.1", 7001, "atlas", node_id);
  struct Case {
    json body;
    int status;
    // The cases run in order against one node and build on each other: the second save has the id
    // of the first, and the refused ones must leave no document behind.
    json want;
  } cases[] = {
      {{{"library", " maps "}, {"address", "10.0.0.5:7000"}, {"note", "first"}}, 200,
       {{"ok", true}, {"id", "maps@10.0.0.5:7000"}}},
      {{{"library", "maps"}, {"address", "10.0.0.5:7000"}, {"note", "second"}}, 200,
       {{"ok", true}, {"id", "maps@10.0.0.5:7000"}}},
      {{{"link", link}, {"note", "from a link"}}, 200, {{"ok", true}, {"id", "atlas@127.0.0.1:7001"}}},
      {{{"library", "maps"}, {"address", "10.0.0.5"}}, 400, {{"error", "address must be host:port"}}},
      {{{"library", "maps"}}, 400, {{"error", "a library name and an address (host:port), or an invite link"}}},
      {{{"library", 7}, {"address", "10.0.0.5:7000"}}, 400,
       {{"error", "a library name and an address (host:port), or an invite link"}}},
      {{{"link", "http://x"}}, 400, {{"error", "that is not an invite link: not a lirso:// link"}}},
  };
  // The bodies are compared whole, so an extra or missing key fails as well as a wrong value.
  for (const auto& c : cases) {
    const testing::Reply r = Post(*a, "/api/libraries", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body, c.want) << c.body.dump();
  }

  const json list = Get(*a, "/api/libraries").body;
  // Three saves were accepted under two ids, so two documents remain.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["_id"], "atlas@127.0.0.1:7001") << "sorted by _id";
  EXPECT_EQ(list[0]["library"], "atlas");
  EXPECT_EQ(list[0]["link"], link);
  EXPECT_EQ(list[0]["node_id"], node_id);
  EXPECT_EQ(list[1]["note"], "second") << "saving again replaces";
  // Saved by address, so there was no link to store and no node id to take from one.
  EXPECT_EQ(list[1]["link"], "");
  EXPECT_EQ(list[1]["node_id"], "");
  EXPECT_EQ(list[1]["added_by"], "a");
  EXPECT_GT(list[1]["added_at"].get<std::int64_t>(), 0);

  // An empty id matches no document; it must not be read as no filter at all, which would empty
  // the list.
  EXPECT_EQ(Post(*a, "/api/libraries/remove", {{"id", ""}}).body, (json{{"ok", true}, {"removed", 0}}));
  // The id is trimmed like the other fields, so the surrounding spaces do not hide the document.
  EXPECT_EQ(Post(*a, "/api/libraries/remove", {{"id", " maps@10.0.0.5:7000 "}}).body,
            (json{{"ok", true}, {"removed", 1}}));
  // The atlas entry is still there: the removal took one document and not the collection.
  EXPECT_EQ(Get(*a, "/api/libraries").body.size(), 1u);
}

// A snapshot made of the given files (name, length, deleted), holders and
// vector.
std::string SnapshotOf(const std::vector<std::tuple<std::string, std::int64_t, int>>& files,
                       std::vector<std::string> holders = {}, ops::VersionVector vector = {}) {
  repo::Snapshot s;
  s.Vector = std::move(vector);
  // The letter moves on with each file, so no two share a hash: the first has 64 times a, the
  // second 64 times b.
  char digit = 'a';
  for (const auto& [name, length, deleted] : files) {
    s.Files.push_back({.Hash = std::string(64, digit++), .Name = name, .Mime = "text/plain", .Origin = "n",
                       .Length = length, .PieceLength = 16384, .TS = 1, .Deleted = deleted});
  }
  // The holders all name the first file's hash; the summary counts distinct node ids, so the hash
  // plays no part.
  for (const auto& h : holders) s.Holders.push_back({.NodeID = h, .Hash = std::string(64, 'a'), .TS = 1});
  auto gz = repo::EncodeSnapshot(s);
  // An expectation and not an assertion, because ASSERT returns without a value and this function
  // has to return a string.
  EXPECT_TRUE(gz) << gz.error().Text();
  return gz.value_or("");
}

TEST(CatalogSummary, CountsKindsGroupsAndTheLongestFiles) {
  // What two deltas of 10 and 20 bytes add up to under their collection.
  const json group = {{"name", "a.collection"}, {"members", 2}, {"bytes", 30}};
  struct Case {
    const char* what;
    std::string gz;
    // Each case lists just the keys it is about; the others in the summary are not looked at.
    json want;  // the keys checked
  } cases[] = {
      {"a collection and its deltas",
       SnapshotOf({{"a.collection", 0, 0}, {"a.collection.delta.parquet", 10, 0}, {"a.collection.delta.parquet", 20, 0}}),
       {{"collections", {group}}, {"kinds", {{"collection", 1}, {"member", 2}}}, {"files", 3}, {"bytes", 30},
        {"bytes_by_kind", {{"collection", 0}, {"member", 30}}}, {"tables", json::array()}}},
      {"an engine file", SnapshotOf({{"_x.collection", 5, 0}}),
       {{"collections", json::array()}, {"kinds", {{"engine", 1}}}}},
      {"a deleted file", SnapshotOf({{"gone.txt", 5, 1}, {"t.table", 0, 1}}),
       {{"files", 0}, {"bytes", 0}, {"kinds", json::object()}, {"tables", json::array()}, {"top_files", json::array()}}},
      {"tables, members and releases",
       SnapshotOf({{"s.table", 1, 0}, {"m.parquet", 2, 0}, {"lirso-release-v1.2.3.json", 3, 0},
                   {"kestrune-v1.2.3-linux", 4, 0}}),
       {{"tables", {{{"name", "s.table"}, {"members", 0}, {"bytes", 0}}}},
        {"kinds", {{"table", 1}, {"member", 1}, {"release", 2}}}}},
      {"holders and the vector", SnapshotOf({}, {"n1", "n2", "n1"}, {{"n1", 4}, {"n2", 1}, {"n3", 9}}),
       {{"holders", 2}, {"nodes_in_vector", 3}}},
  };
  for (const auto& c : cases) {
    auto got = summarizeCatalog(c.gz);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    // A key missing from the summary reads as null here, so it fails the comparison rather than
    // going unnoticed.
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ((*got)[key], value) << c.what << " " << key;
  }

  std::vector<std::tuple<std::string, std::int64_t, int>> many;
  // 37 and 60 have no common factor, so i * 37 modulo 60 takes each value from 0 to 59 once. The
  // sixty files thus have the lengths 100 to 159 in mixed order, with no ties.
  for (int i = 0; i < 60; ++i) many.emplace_back(fmt::format("f{:02}.txt", i), 100 + (i * 37) % 60, 0);
  auto top = summarizeCatalog(SnapshotOf(many));
  ASSERT_TRUE(top);
  const json& rows = (*top)["top_files"];
  // The list stops at fifty although sixty plain files went in.
  ASSERT_EQ(rows.size(), 50u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_GE(rows[i - 1]["length"].get<int>(), rows[i]["length"].get<int>()) << "longest first";
  }
  EXPECT_EQ(rows[0]["length"], 159);
  // The fifty longest of 100 to 159 run from 159 down to 110; another value here would mean that
  // the cut came before the sort.
  EXPECT_EQ(rows[49]["length"], 110);
  // Name, length, mime and hash, and nothing more of the file record.
  EXPECT_EQ(rows[0].size(), 4u) << rows[0].dump();

  // What a peer sends is not trusted to be a snapshot.
  const std::string good = SnapshotOf({{"a.txt", 1, 0}});
  // Three ways to fail, at different depths: bytes that are not gzip, a gzip stream cut in half,
  // and a whole gzip stream whose JSON has text where the list of files belongs.
  for (const std::string& bad : {std::string("not gzip at all"), good.substr(0, good.size() / 2),
                                 base::Gzip(R"({"files": "x"})").value_or("")}) {
    EXPECT_FALSE(summarizeCatalog(bad)) << bad.size();
  }
}

// B looks into A's library: at an address, at the node a known peer's id
// names, and at itself; a node that does not know B tells it nothing.
TEST_F(LibraryRoutes, PeekDescribesTheLibraryAndItsCatalogue) {
  auto a = StartNode(dir.Join("a"), "a");
  auto b = StartNode(dir.Join("b"), "b");
  // Runs like the others but is introduced to nobody, so it stands for a library that does not
  // know B.
  auto stranger = StartNode(dir.Join("c"), "c");
  ASSERT_TRUE(a && b && stranger);
  const std::string path = dir.Join("notes.txt");
  ASSERT_TRUE(base::WriteFile(path, "some notes"));
  ASSERT_TRUE(a->Repo().Files().AddFileFull(path, {.Name = "notes.txt"}));
  const std::string a_id = a->Repo().Config().NodeID, b_id = b->Repo().Config().NodeID;
  // Nothing listens at this port. A peek that names it and still succeeds must have found the
  // node's address some other way.
  const std::string closed = "127.0.0.1:" + std::to_string(zelt::testkit::ClosedPort());
  // Both directions are needed, for different reasons: A answers B because it knows it, and B
  // finds A's address by node id through its own peer list.
  Know(a->Repo(), b->Repo(), b->Port());
  Know(b->Repo(), a->Repo(), a->Port());

  testing::Reply r = Post(*b, "/api/library/peek",
                          {{"library", "corvale"}, {"address", "127.0.0.1:" + std::to_string(a->Port())}, {"catalog", true}});
  // Asserted, because the checks below index into a body that a refusal would not have.
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["library"], "corvale");
  EXPECT_EQ(r.body["peer_node"], a_id);
  EXPECT_EQ(r.body["peer_name"], "a");
  // A node of this build describes only its shape.
  EXPECT_EQ(r.body["shape"]["files"], 1);
  // The parts that a node of this build leaves out are still present as empty arrays, so a page
  // can loop over them without a check.
  for (const char* key : {"nodes", "pipelines", "notebooks", "stores"}) EXPECT_EQ(r.body[key], json::array()) << key;
  EXPECT_TRUE(r.body.contains("peer_version"));
  EXPECT_FALSE(r.body.contains("catalog_error")) << r.body.dump();
  const json& catalog = r.body["catalog"];
  EXPECT_EQ(catalog["kinds"]["file"], 1);
  EXPECT_EQ(catalog["top_files"][0]["name"], "notes.txt");
  // The ten bytes of "some notes".
  EXPECT_EQ(catalog["top_files"][0]["length"], 10);
  EXPECT_GE(catalog["nodes_in_vector"].get<int>(), 1);

  struct Case {
    json body;
    int status;
    // The node that must have answered; empty for the refused cases, where it is not compared.
    std::string peer_node;
  } cases[] = {
      {{{"library", "corvale"}, {"address", closed}, {"node_id", a_id}}, 200, a_id},
      {{{"library", "corvale"}, {"address", closed}, {"node_id", b_id}}, 200, b_id},
      {{{"library", "corvale"}, {"address", closed}}, 502, ""},
      {{{"library", "corvale"}, {"address", "127.0.0.1:" + std::to_string(stranger->Port())}}, 502, ""},
      {{{"library", "corvale"}, {"address", "nowhere"}}, 400, ""},
  };
  // The first two cases give a dead address with a node id: A is then reached through the peer
  // list and B itself at its own peer port. Without an id the dead address is dialled and gives
  // 502, as does the stranger. "nowhere" has no port and is refused with 400 before a dial.
  for (const auto& c : cases) {
    r = Post(*b, "/api/library/peek", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body.dump();
    if (c.status != 200) {
      // The wording depends on how the dial failed, so the test asks only that there is some.
      EXPECT_FALSE(r.body.value("error", "").empty());
      continue;
    }
    EXPECT_EQ(r.body["peer_node"], c.peer_node) << c.body.dump();
    EXPECT_FALSE(r.body.contains("catalog")) << "asked for by catalog only";
  }
  // The refusal for a missing address comes from reading the body, so it has an exact text.
  EXPECT_EQ(Post(*b, "/api/library/peek", {{"library", "corvale"}}).body,
            (json{{"error", "a library name and an address (host:port) are needed"}}));
}

// A library whose peer server sends, when asked for its catalogue snapshot,
// the bytes the test gives in place of its own; it admits node member.
class SnapshotSender {
 public:
  // Builds a real library and serves it on a real peer server, with the one difference that
  // served_ answers for the snapshot. If Init fails the members stay null, and NodeID() returns an
  // empty string, by which the test notices.
  SnapshotSender(zelt::testkit::TempDir& dir, const repo::Repo& member, int member_port) {
    // The same library name as the test's nodes use, since the peek asks for the library by name.
    auto made = repo::Init(dir.Join("sender"), "corvale", "sender", {.Log = {}});
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return;
    store_ = std::move(*made);
    // Without this the sender would not know the test's node and would turn its peek away.
    Know(*store_, member, member_port);
    served_ = std::make_unique<Served>(*store_);
    srv_ = std::make_unique<peersync::StoreServer>(*store_, sync::ServerOptions{}, sync::ServerHooks{}, served_.get());
    // Listening comes before the thread starts, so Address() has the real port as soon as the
    // constructor is done.
    EXPECT_TRUE(srv_->Listen());
    serving_ = std::jthread([this] { (void)srv_->Serve(); });
  }
  ~SnapshotSender() {
    // Shutdown must come before the thread is joined, because Serve returns only once the server
    // is told to stop. Assigning an empty jthread then joins the old one while the server and the
    // store still exist.
    if (srv_) (void)srv_->Shutdown(std::chrono::steady_clock::now() + 10s);
    serving_ = {};
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(srv_ ? srv_->Port() : 0); }
  std::string NodeID() const { return store_ ? store_->Config().NodeID : ""; }
  // Can be called between peeks; the next request for the snapshot gets the new bytes.
  void Send(std::string gz) { served_->Send(std::move(gz)); }

 private:
  // Overrides the snapshot alone and leaves the rest to repo::Peer, so the other answers of the
  // peek are the library's real ones.
  class Served final : public repo::Peer {
   public:
    explicit Served(repo::Repo& r) : repo::Peer(r) {}
    void Send(std::string gz) {
      std::lock_guard lock(mu_);
      gz_ = std::move(gz);
    }
    base::Result<std::string> Snapshot() override {
      std::lock_guard lock(mu_);
      // Copied while the lock is held, so a Send during a request cannot change the bytes being
      // returned.
      return gz_;
    }

   private:
    std::mutex mu_;  // guards gz_, which the server's tasks read
    std::string gz_;
  };
  // The order matters: members are destroyed from the last to the first, so the thread goes first,
  // then the server, then the two objects it refers to.
  std::unique_ptr<repo::Repo> store_;
  std::unique_ptr<Served> served_;
  std::unique_ptr<peersync::StoreServer> srv_;
  std::jthread serving_;
};

// A peer's snapshot is whatever it sends: one that does not read is said in
// place of the summary, and the rest of the peek stands.
TEST_F(LibraryRoutes, PeekSaysWhenThePeersCatalogueDoesNotRead) {
  auto b = StartNode(dir.Join("b"), "b");
  ASSERT_TRUE(b);
  // Declared after b and so destroyed before it.
  SnapshotSender peer(dir, b->Repo(), b->Port());
  // Shows that the sender was really set up; the calls below would otherwise use null members.
  ASSERT_FALSE(peer.NodeID().empty());
  const std::string good = SnapshotOf({{"a.txt", 1, 0}});
  struct Case {
    const char* what;
    std::string gz;
    bool reads;
  } cases[] = {
      {"a snapshot", good, true},
      {"not gzip", "not gzip at all", false},
      {"cut short", good.substr(0, good.size() / 2), false},
      {"no snapshot inside", base::Gzip(R"({"files": "x"})").value_or(""), false},
  };
  // One sender serves all the cases, each with new bytes, so a good snapshot followed by bad ones
  // also shows that nothing of the earlier answer is kept.
  for (const auto& c : cases) {
    peer.Send(c.gz);
    const testing::Reply r =
        Post(*b, "/api/library/peek", {{"library", "corvale"}, {"address", peer.Address()}, {"catalog", true}});
    // Also 200 for the unreadable snapshots: the peer did answer, and its name and shape are worth
    // showing.
    EXPECT_EQ(r.status, 200) << c.what << " " << r.body.dump();
    EXPECT_EQ(r.body["peer_node"], peer.NodeID()) << c.what;
    EXPECT_TRUE(r.body.contains("shape")) << c.what;
    // The two checks together say that exactly one of catalog and catalog_error is filled.
    EXPECT_EQ(r.body.contains("catalog"), c.reads) << c.what << " " << r.body.dump();
    EXPECT_EQ(!r.body.value("catalog_error", "").empty(), !c.reads) << c.what << " " << r.body.dump();
    if (c.reads) {
      EXPECT_EQ(r.body["catalog"]["top_files"][0]["name"], "a.txt") << "the sent snapshot, not the library's";
    }
  }
}

// A loopback stand-in for a rendezvous service's directory: it lists what it
// is told to and records what is put or deleted.
class Directory {
 public:
  // The handler runs on the server's side with this object captured, so all that it touches has to
  // exist before the server starts. That holds because server_ is the last member: it is made last
  // and destroyed first.
  Directory() : server_(base::http::testkit::Serve([this](base::http::Exchange& ex) { Handle(ex); })) {}
  std::string Base() const { return base::http::testkit::Url(*server_, ""); }
  void List(json answer) {
    std::lock_guard lock(mu_);
    list_ = std::move(answer);
  }
  // There is no way back: once set, requests are answered with 500 until the object is gone.
  void Fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }
  // Returns a copy made under the lock, so the test can read it while more requests arrive.
  std::vector<base::http::Request> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void Handle(base::http::Exchange& ex) {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a request that is answered with 500 is seen as well.
    got_.push_back(ex.Req());
    if (failing_) return ex.Reply(base::http::Response{500, {}, "down for repairs"});
    // Reading gets the list the test gave. Publishing and withdrawing get an empty object,
    // whatever they sent: the signature is left for the test to check.
    if (ex.Req().method == "GET") return ex.Reply(base::http::Response::Json(200, list_.dump()));
    ex.Reply(base::http::Response::Json(200, "{}"));
  }
  std::mutex mu_;
  // Until a test sets a list the directory is there but empty.
  json list_ = {{"entries", json::array()}};
  bool failing_ = false;
  std::vector<base::http::Request> got_;
  std::unique_ptr<base::http::Server> server_;
};

// Signs the entry as given and, when description_after is set, changes the description afterwards.
// The signature then belongs to the old text, which is how a listing altered on the way looks.
json Signed(const directory::Entry& e, const keys::Keypair& k, const std::string& description_after = "") {
  nlohmann::ordered_json entry = e;
  const std::string sig = util::ToHex(*keys::SignOp(k.PrivateKey, directory::Canonical(e)));
  if (!description_after.empty()) entry["description"] = description_after;
  return json{{"entry", json::parse(entry.dump())}, {"pubkey", util::ToHex(k.PublicKey)}, {"sig", sig}};
}

TEST_F(LibraryRoutes, PublicDirectoryListsVerifiedEntriesAndPublishesSigned) {
  Directory stub;
  auto a = StartNode(dir.Join("a"), "a", -1, [&](ServerOptions& o, ServerHooks&) { o.Rendezvous = stub.Base(); });
  ASSERT_TRUE(a);
  // A fixed seed gives the same key pair in each run. The node id of the entry below is derived
  // from its public key, so entry and signer belong together.
  const auto theirs = *keys::KeypairFromSeed(std::string(32, '\x02'));
  const directory::Entry listed{.NodeID = directory::NodeIDOf(theirs.PublicKey), .Library = "maps",
                                .Description = "city maps", .Address = "198.51.100.2:47910", .Nodes = 2,
                                .PublishedAt = 1700000000000};
  // The same signed entry twice, the second with its description changed after signing.
  stub.List({{"entries", {Signed(listed, theirs), Signed(listed, theirs, "free <b>maps</b>")}}});

  testing::Reply r = Get(*a, "/api/libraries/public");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["directory"], stub.Base());
  EXPECT_EQ(r.body["self"], a->Repo().Config().NodeID);
  // Both are listed: an entry that does not verify is marked, not dropped.
  ASSERT_EQ(r.body["entries"].size(), 2u);
  EXPECT_EQ(r.body["entries"][0]["verified"], true);
  EXPECT_EQ(r.body["entries"][0]["entry"]["library"], "maps");
  EXPECT_FALSE(r.body["entries"][0].contains("problem"));
  EXPECT_EQ(r.body["entries"][1]["verified"], false) << "kept, marked";
  EXPECT_EQ(r.body["entries"][1]["problem"], "signature does not verify");
  EXPECT_EQ(r.body["entries"][1]["entry"]["description"], "free <b>maps</b>");

  // Without an address, none in the node state of this library: nothing to publish.
  r = Post(*a, "/api/library/publish", {{"description", "ours"}});
  // Refused for want of an address even though a description was given; the directory is not
  // asked.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "no address to publish: give host:port a guest can reach, or run the node with --nat so it has one");

  for (const char* id : {"p1", "p2"}) {
    repo::PeerInfo p;
    // The second character of the name fills the id, so the two peers are 64 times 1 and 64 times
    // 2. They are there to be counted, and nothing is dialled at their address.
    p.NodeID = std::string(64, id[1]);
    p.Host = "10.0.0.1";
    p.Port = 7000;
    ASSERT_TRUE(a->Repo().Peers().RememberPeer(p));
  }
  // The node state of the library's own store folder gives the address.
  ASSERT_TRUE(base::WriteFile(a->Repo().Root() + "/node-state.json",
                              R"({"pid":1,"port":47910,"ts":1,"public":"203.0.113.7:47910"})"));
  r = Post(*a, "/api/library/publish", {{"description", " our notes "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["published"], true);
  const auto got = stub.Got();
  // The last request the directory saw is the publication; the earlier ones are from the listing.
  ASSERT_EQ(got.back().method, "PUT");
  const std::string& id = a->Repo().Config().NodeID;
  EXPECT_EQ(got.back().target, "/v1/dir/" + id);
  const json put = json::parse(got.back().body);
  EXPECT_EQ(put["pubkey"], a->Repo().Config().PublicKey);
  const json& e = put["entry"];
  // What the user is shown is the same entry that was signed and sent.
  EXPECT_EQ(e, r.body["entry"]);
  // Rebuilt from the JSON that went over the wire, so the signature below is checked against what
  // a reader of the directory would get, not against what the node had in memory.
  const directory::Entry sent{.NodeID = e["node_id"], .Library = e["library"], .Description = e["description"],
                              .Address = e["address"], .Nodes = e["nodes"], .PublishedAt = e["published_at"]};
  EXPECT_EQ(sent.NodeID, id);
  EXPECT_EQ(sent.Library, "corvale");
  // The spaces around the description are gone, and they were gone before signing, or the
  // signature would not verify.
  EXPECT_EQ(sent.Description, "our notes");
  EXPECT_EQ(sent.Address, "203.0.113.7:47910");
  EXPECT_EQ(sent.Nodes, 3) << "the known peers and this node";
  EXPECT_TRUE(directory::Verify(sent, put["pubkey"].get<std::string>(), put["sig"].get<std::string>()));

  // The node state still holds the other address, so this shows that one given in the request
  // wins, trimmed like the rest.
  r = Post(*a, "/api/library/publish", {{"address", " 198.51.100.9:47920 "}});
  EXPECT_EQ(r.body["entry"]["address"], "198.51.100.9:47920");
  r = Post(*a, "/api/library/publish", {{"unpublish", true}});
  EXPECT_EQ(r.body, (json{{"ok", true}, {"published", false}}));
  // Withdrawing reaches the directory too and does not stop at the local mark.
  EXPECT_EQ(stub.Got().back().method, "DELETE");

  // From here on the directory answers with 500, which the node reports as 502: the fault lies
  // with the service behind it and not with the request.
  stub.Fail();
  r = Get(*a, "/api/libraries/public");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.value("error", "").starts_with("the directory could not be read: ")) << r.body.dump();
  r = Post(*a, "/api/library/publish", {{"address", "198.51.100.9:47920"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(r.body.value("error", "").empty());
}

// The refusals of a join, in their order, before anything is dialled or made.
TEST_F(LibraryRoutes, JoinRefusesInOrderWithoutANodeProgram) {
  // The node lives in a folder named corvale, so the test folder is its parent, and the two
  // folders made below stand beside it just where a join would put a new library.
  auto a = StartNode(dir.Join("corvale"), "a", -1);
  ASSERT_TRUE(a);
  // This folder exists, yet the case expects the refusal of the name: the name is checked before
  // the disk is looked at. The case for corvale likewise hears that the node is already in it, not
  // that the folder exists.
  ASSERT_TRUE(base::MkdirAll(dir.Join("a b")));
  ASSERT_TRUE(base::MkdirAll(dir.Join("atlas")));
  const std::string closed = "127.0.0.1:" + std::to_string(zelt::testkit::ClosedPort());
  // A node id in the body lets the join build its link without asking the address, so the dead
  // port does not get in the way of the later refusals.
  const std::string id(64, 'c');
  struct Case {
    json body;
    int status;
    std::string error;  // "" for any
  } cases[] = {
      {{{"library", "a b"}, {"address", closed}, {"node_id", id}}, 400, "the library name is not usable as a directory name"},
      {{{"library", "corvale"}, {"address", closed}, {"node_id", id}}, 400, "this node is already in corvale"},
      {{{"link", invite::Format("127.0.0.1", 9, "atlas", id)}}, 400,
       "a directory named atlas already exists beside this node's; join it from there, or remove it"},
      {{{"library", "maps"}, {"address", closed}, {"node_id", id}}, 500, "this program cannot start a node for another library"},
      {{{"library", "maps"}, {"address", closed}}, 502, ""},
      {{{"library", "maps"}}, 400, "a library name and an address (host:port) are needed"},
      {{{"link", "lirso://x"}}, 400, ""},
  };
  for (const auto& c : cases) {
    const testing::Reply r = Post(*a, "/api/library/join", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body.dump();
    const std::string error = r.body.value("error", "");
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    } else if (c.status == 502) {
      // The case without a node id: the join first has to ask the address who it is, and nobody
      // answers there.
      EXPECT_TRUE(error.starts_with("cannot reach the library to join it: ")) << error;
    } else {
      EXPECT_TRUE(error.starts_with("that is not an invite link: ")) << error;
    }
  }
  // The refused joins for maps left no folder behind and, as the next line checks, no job.
  EXPECT_FALSE(fs::exists(dir.Join("maps")));
  EXPECT_EQ(Get(*a, "/api/jobs").body, json::object());
}

#ifndef _WIN32  // the stand-in is a shell script and a FIFO
// A stand-in node program: it prints its arguments and its working folder,
// says it started, and ends with the status the test writes to its pipe.
class StandIn {
 public:
  explicit StandIn(zelt::testkit::TempDir& dir) : started_(dir.Join("started")), pipe_(dir.Join("pipe")), program_(dir.Join("node.sh")) {
    // Made once for all runs; the script blocks on reading it, which keeps the program running
    // until the test calls End.
    EXPECT_EQ(mkfifo(pipe_.c_str(), 0600), 0);
    // Prints every argument in brackets on a line of its own, so that spaces or empty arguments
    // would show, then its working folder. One line goes to stderr to tell the streams apart. It
    // writes its process id when all output is done, then waits for the status to exit with.
    EXPECT_TRUE(base::WriteFile(program_,
                                fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\npwd -P\n"
                                            "echo 'on stderr' >&2\necho $$ > '{}'\nread code < '{}'\nexit \"$code\"\n",
                                            started_, pipe_),
                                0755));
  }
  const std::string& Program() const { return program_; }
  // The started program's process id, 0 when it did not start.
  pid_t WaitStarted() {
    pid_t pid = 0;
    // Polls, because the file is not there until the script gets that far. A read that fails
    // leaves pid at 0 and the wait goes on.
    zelt::testkit::WaitUntil(
        [&] {
          std::ifstream(started_) >> pid;
          return pid > 0;
        },
        60s);
    // Cleared for the next run, which would otherwise read the old process id and take the program
    // for started.
    fs::remove(started_);
    return pid;
  }
  // Opening a FIFO for writing waits for a reader, so the status reaches the running script and
  // cannot be lost by coming too early.
  void End(int code) { std::ofstream(pipe_) << code << "\n"; }

 private:
  std::string started_, pipe_, program_;
};

// Linux alone: its stand-in node program is a shell script reading a FIFO.
TEST_F(LibraryRoutes, JoinRunsTheNodeProgramInTheNewFolder) {
  // Declared before the node and so destroyed after it, as are the log and its mutex, which the
  // node's tasks may still use while it stops.
  StandIn program(dir);
  std::mutex log_mu;  // guards logged, which the node's tasks write
  std::vector<std::string> logged;
  auto a = StartNode(dir.Join("lib/corvale"), "a", -1, [&](ServerOptions& o, ServerHooks&) {
    o.NodeProgram = program.Program();
    o.Log = base::Logf([&](std::string_view line) {
      std::lock_guard lock(log_mu);
      logged.emplace_back(line);
    });
  });
  ASSERT_TRUE(a);
  const std::string id(64, 'c');
  const std::string link = invite::Format("127.0.0.1", 7001, "atlas", id);
  // Resolved, because the script prints its folder with pwd -P, which follows symbolic links; a
  // temporary folder behind a link would otherwise compare unequal.
  const fs::path folder = fs::canonical(dir.Join("lib")) / "atlas";
  // Gives an address and a node id in place of a link; the join must build from them the very link
  // made above, which the arguments below confirm.
  const json body = {{"library", "atlas"}, {"address", "127.0.0.1:7001"}, {"node_id", id}};

  testing::Reply r = Post(*a, "/api/library/join", body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["job"], "join:atlas");
  EXPECT_EQ(fs::path(r.body["dir"].get<std::string>()), folder);
  const int port = r.body["port"];
  // The candidates are the multiples of ten in this range; which of them is free depends on the
  // machine.
  EXPECT_TRUE(port >= 47910 && port <= 47980 && port % 10 == 0) << port;
  const std::string ui = r.body["ui"];
  ASSERT_TRUE(ui.starts_with("http://127.0.0.1:75") && ui.ends_with("/")) << ui;
  const std::string page_port = ui.substr(17, 4);
  EXPECT_EQ(r.body["note"], "the new node's page appears when the join finishes; a join without an invite link is a "
                            "guest that the library's nodes serve no bytes to");
  // The folder is about to be removed, so the program has to be in it and past its output first.
  ASSERT_GT(program.WaitStarted(), 0);

  // While it runs, a new join of that library answers the running job once
  // the folder check lets it through.
  EXPECT_EQ(Post(*a, "/api/library/join", body).status, 400);
  // The folder made by the first run would stop the next request before it reaches the job. The
  // program keeps running without it, since its other files lie elsewhere.
  ASSERT_TRUE(fs::remove(folder));
  r = Post(*a, "/api/library/join", body);
  // The running job's own record comes back, and the program is not started a second time.
  EXPECT_EQ(r.body["status"], "running") << r.body.dump();
  EXPECT_EQ(r.body["note"], "starting a node for atlas in " + folder.string());

  auto finished = [&] {
    json job;
    // Asks the same route a page would use, until the job leaves the running state.
    EXPECT_TRUE(zelt::testkit::WaitUntil(
        [&] {
          job = Get(*a, "/api/jobs").body["join:atlas"];
          return job.value("status", "") != "running";
        },
        60s));
    return job;
  };
  program.End(0);
  json job = finished();
  EXPECT_EQ(job["status"], "done") << job.dump();
  // The job hands over the address of the new page, the same one that the first answer gave.
  EXPECT_EQ(job["code"], ui);
  EXPECT_EQ(job["error"], nullptr);
  std::string note = job["note"];
  const auto at = note.find("on stderr");
  ASSERT_NE(at, std::string::npos) << note;
  // The two streams are read side by side, so the stderr line may land anywhere among the others.
  // It is cut out here, and the comparison below then covers the stdout lines in their order.
  note.erase(at, std::string("on stderr").size());
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < note.size();) {
    const auto end = note.find('\n', from);
    const std::string line = note.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // The cut above leaves an empty line behind, which is skipped.
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  // Eleven arguments, then the working folder. No --rendezvous is among them, because this node
  // runs without a service. The node name is this node's with the library's added: a-atlas.
  const std::vector<std::string> want = {"[join]", "[" + link + "]", "[--port]", "[" + std::to_string(port) + "]",
                                         "[--ui-port]", "[" + page_port + "]", "[--bind]", "[127.0.0.1]",
                                         "[--node-name]", "[a-atlas]", "[--detach]", folder.string()};
  EXPECT_EQ(lines, want);

  // A failed run: its status, and its output in the note only.
  fs::remove(folder);
  // A finished job does not block a new one under the same key.
  ASSERT_EQ(Post(*a, "/api/library/join", body).status, 200);
  ASSERT_GT(program.WaitStarted(), 0);
  program.End(1);
  job = finished();
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["error"], "join failed: exit status 1");
  // The output is kept for a failed run too, since that is where the reason would be.
  EXPECT_NE(job["note"].get<std::string>().find("[--detach]"), std::string::npos) << job.dump();
  // No page came up, so no address is offered.
  EXPECT_FALSE(job.contains("code"));

  // A node that stops ends a program still running for it.
  fs::remove(folder);
  ASSERT_EQ(Post(*a, "/api/library/join", body).status, 200);
  const pid_t running = program.WaitStarted();
  // Must be a real id: kill with 0 would ask about the test's own process group.
  ASSERT_GT(running, 0);
  // Destroys the node while the script still waits for its status, which this time is not sent.
  a.reset();
  // Signal 0 sends nothing and just asks whether the process exists. ESRCH means that it has ended
  // and was also waited for, as a process not yet collected would still be found.
  EXPECT_EQ(kill(running, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The program's output went to the jobs' notes only, never the node's log.
  for (const auto& line : logged) {
    // The node is gone by now, so nothing writes to logged any more and it is read without the
    // lock.
    for (const char* out : {"on stderr", "[join]", "[--detach]"}) EXPECT_EQ(line.find(out), std::string::npos) << line;
  }
}
#endif

}  // namespace
}  // namespace kestrune::ui
