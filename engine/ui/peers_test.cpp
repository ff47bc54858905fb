// The peer and replication routes on real nodes on loopback: the answers of
// a node without the optional parts, dials to peers that answer and peers
// that do not, rounds until two libraries agree, and the holder rows a DHT
// would give.

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"
#include "engine/sync/dial.h"
#include "engine/ui/peers_internal.h"
#include "engine/ui/testing/api_node.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using testing::Get;
using testing::Post;
using testing::Send;
using testing::StartNode;
using repo::testing::Know;

// The derived catalogue of a library as the store tests read it, but for
// what each node records of itself only: who holds which blob, and the text
// of the blobs it holds.
struct Catalogue : repo::testing::StoreTest {
  static std::string Of(repo::Repo& r) {
    std::istringstream in(Dump(r));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("INSERT INTO peer_blobs")) continue;
      if (line.starts_with("fts|")) line.erase(line.rfind('|'));
      out += line + "\n";
    }
    return out;
  }
  void TestBody() override {}
};

std::string AddFile(zelt::testkit::TempDir& dir, repo::Repo& r, const std::string& name, const std::string& text) {
  const std::string path = dir.Join(name);
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  auto added = r.Files().AddFileFull(path, {.Name = name});
  EXPECT_TRUE(added) << added.error().Text();
  return added ? added->Hash : "";
}

class PeerRoutes : public ::testing::Test {
 protected:
  zelt::testkit::TempDir dir{"peer_routes"};
};

// A node with no hooks, no reverse channels and no rendezvous answers every
// optional part with its absent form; none of these dials anything. The dial
// counts are the process's, so other tests of this process may have added to
// them before.
TEST_F(PeerRoutes, AbsentFormsWithoutHooks) {
  const auto [quic_before, tcp_before] = sync::dialler().TransportCounts();
  const json failures_before = dialFailureRows();
  auto a = StartNode(dir.Join("a"), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(Post(*a, "/api/sync", json::object()).body, (json{{"synced", json::array()}})) << "no peer known";
  repo::PeerInfo known;
  known.NodeID = std::string(64, 'e');
  known.Host = "10.0.0.9";
  known.Port = 7000;
  known.Name = "quay";
  ASSERT_TRUE(a->Repo().Peers().RememberPeer(known));

  const testing::Reply reach = Get(*a, "/api/reachability");
  ASSERT_EQ(reach.status, 200);
  EXPECT_EQ(reach.body["self"], (json{{"quic_port", 0}, {"quic_ports", 1}, {"advertise", ""}})) << "no public_udp";
  EXPECT_EQ(reach.body["transport"], (json{{"quic", quic_before}, {"tcp", tcp_before}}));
  EXPECT_EQ(reach.body["failures"], failures_before);
  EXPECT_EQ(reach.body["latest"], "");
  EXPECT_EQ(reach.body["self_stale"], false);
  EXPECT_EQ(reach.body["channels"], json::array());
  EXPECT_EQ(reach.body["keeping"], nullptr);
  EXPECT_EQ(reach.body["verdicts"], json::array());
  EXPECT_EQ(reach.body["peers"], Get(*a, "/api/peers").body);
  EXPECT_EQ(reach.body["peers"].size(), 1u);
  EXPECT_EQ(reach.body["peers"][0]["name"], "quay");

  struct Case {
    std::string method, path, body;
    int status;
    json want;
  } cases[] = {
      {"GET", "/api/reverse", "", 200, {{"channels", json::array()}, {"keeping", nullptr}, {"verdicts", json::array()}}},
      {"GET", "/api/unreachable", "", 200, {{"failures", failures_before}}},
      {"GET", "/api/table/anything/holders", "", 200, {{"holders", json::array()}, {"dht", false}}},
      {"GET", "/api/table/a/b/holders", "", 404, {{"error", "no such endpoint"}}},
      {"POST", "/api/table/holders/add", "{}", 400, {{"error", "host and port required"}}},
      {"POST", "/api/table/holders/add", R"({"host":" h ","port":7000.9})", 200,
       {{"error", "this node has no DHT, so it cannot verify a holder"}}},
      {"POST", "/api/table/replicate", R"({"table":" t "})", 200,
       {{"error", "this node cannot replicate to itself (no serve loop)"}}},
      {"POST", "/api/table/replicate", R"({"table":"t","host":"h","port":0})", 400,
       {{"error", "table, host and port required"}}},
      {"POST", "/api/table/replicate", R"({"host":"h","port":7000})", 400, {{"error", "table, host and port required"}}},
      {"POST", "/api/table/replicate", "{", 400, {{"error", "table, host and port required"}}},
      {"POST", "/api/update-peer", "{", 400, {{"error", "invalid JSON body (or larger than the 1048576-byte limit)"}}},
      {"POST", "/api/update-peer", R"({"host":"h","port":"7000"})", 400, {{"error", "host and port required"}}},
      {"POST", "/api/update-peer", R"({"port":7000})", 400, {{"error", "host and port required"}}},
      {"GET", "/api/libraries/public", "", 200,
       {{"entries", json::array()},
        {"note", "this node runs with no rendezvous service, so there is no public directory to read"}}},
      {"POST", "/api/library/publish", R"({"address":"10.0.0.5:7000"})", 400,
       {{"error", "this node runs with no rendezvous service, so there is nowhere to publish"}}},
  };
  for (const auto& c : cases) {
    const testing::Reply r = Send(*a, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.want) << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(Get(*a, "/api/unreachable").body, (json{{"failures", failures_before}})) << "nothing above dialled";
  const auto [quic_after, tcp_after] = sync::dialler().TransportCounts();
  EXPECT_EQ(quic_after, quic_before);
  EXPECT_EQ(tcp_after, tcp_before);
}

// A peer that does not answer gives the fixed message and a recorded
// failure; a live node's answer to a member is its own message, over the
// secure wire, and the node it must prove is the one named. A plain request
// proves no id, so the live node refuses it as it refuses any stranger.
TEST_F(PeerRoutes, UpdatePeerAndReplicateDialThePeer) {
  auto a = StartNode(dir.Join("a"), "a", -1);
  auto b = StartNode(dir.Join("b"), "b");
  ASSERT_TRUE(a && b);
  // Members of one library; a has no peer port.
  Know(b->Repo(), a->Repo(), 0);
  Know(a->Repo(), b->Repo(), b->Port());
  const int closed = zelt::testkit::ClosedPort();
  const std::string no_answer = "no answer (peer may be too old to support this)";

  testing::Reply r = Post(*a, "/api/update-peer", {{"host", "127.0.0.1"}, {"port", closed}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"msg", no_answer}}));
  const json failure = {{"op", "update-now"}, {"peer", "127.0.0.1:" + std::to_string(closed)}, {"count", 1}};
  r = Get(*a, "/api/unreachable");
  ASSERT_EQ(r.body["failures"].size(), 1u) << r.body.dump();
  json row = r.body["failures"][0];
  EXPECT_FALSE(row["error"].get<std::string>().empty());
  row.erase("error");
  EXPECT_EQ(row, failure);
  EXPECT_EQ(Get(*a, "/api/reachability").body["failures"], r.body["failures"]);

  const std::string b_id = b->Repo().Config().NodeID;
  const std::string answered = "this node does not support update-now";
  struct Case {
    const char* what;
    json body;
    std::optional<std::string> wire_tls_env;
    std::string msg;
  } cases[] = {
      {"plain", {{"port", b->Port()}}, std::nullopt, no_answer},
      {"secured, the right node", {{"port", b->Port()}, {"wire_tls", 1}, {"node_id", b_id}}, std::nullopt, answered},
      {"secured, any node", {{"port", b->Port()}, {"wire_tls", 1}}, std::nullopt, answered},
      {"secured, another node", {{"port", b->Port()}, {"wire_tls", 1}, {"node_id", std::string(64, 'f')}}, std::nullopt,
       no_answer},
      // Sent plain although the right node is named, so refused.
      {"secure wire off", {{"port", b->Port()}, {"wire_tls", 1}, {"node_id", b_id}}, "0", no_answer},
  };
  for (auto& c : cases) {
    zelt::testkit::ScopedEnv env("LIRSO_WIRE_TLS", c.wire_tls_env);
    c.body["host"] = "127.0.0.1";
    r = Post(*a, "/api/update-peer", c.body);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, (json{{"msg", c.msg}})) << c.what;
  }

  r = Post(*a, "/api/table/replicate", {{"table", "shop.sales"}, {"host", " 127.0.0.1 "}, {"port", b->Port()}});
  EXPECT_EQ(r.body, (json{{"msg", "this node does not support replicate"}}));
  r = Post(*a, "/api/table/replicate", {{"table", "shop.sales"}, {"host", "127.0.0.1"}, {"port", closed}});
  EXPECT_EQ(r.body, (json{{"msg", no_answer}}));
  bool replicate_failed = false;
  const json failures = Get(*a, "/api/unreachable").body["failures"];
  for (const auto& f : failures) replicate_failed |= f["op"] == "replicate";
  EXPECT_TRUE(replicate_failed);
}

// Rounds with the peer until both libraries hold the same catalogue; the
// known peers are the targets when no address is given, never this node,
// and a target that refuses or does not answer gets its error and zeros.
TEST_F(PeerRoutes, SyncConvergesWithEachTarget) {
  auto a = StartNode(dir.Join("a"), "a");
  auto b = StartNode(dir.Join("b"), "b");
  auto c = StartNode(dir.Join("c"), "c");
  ASSERT_TRUE(a && b && c);
  // A and B are members of one library, so their rounds are secured; C
  // knows neither.
  Know(a->Repo(), b->Repo(), b->Port());
  Know(b->Repo(), a->Repo(), a->Port());
  AddFile(dir, a->Repo(), "notes.txt", "from a");
  AddFile(dir, a->Repo(), "plan.txt", "also from a");
  AddFile(dir, b->Repo(), "b.txt", "from b");
  const std::int64_t a_ops = a->Repo().OpsHigh(), b_ops = b->Repo().OpsHigh();
  ASSERT_NE(Catalogue::Of(a->Repo()), Catalogue::Of(b->Repo()));

  testing::Reply r = Post(*b, "/api/sync", {{"host", " 127.0.0.1 "}, {"port", a->Port()}});
  ASSERT_EQ(r.status, 200);
  // The totals of every round, in the line's own order.
  EXPECT_EQ(r.raw, fmt::format(R"({{"synced":[{{"host":"127.0.0.1","port":{},"sent":{},"received":{}}}]}})", a->Port(),
                               b_ops, a_ops));
  EXPECT_EQ(Catalogue::Of(a->Repo()), Catalogue::Of(b->Repo()));

  // Beside A: a peer recorded under B's own id, one that is gone and one
  // that refuses B.
  repo::PeerInfo self;
  self.NodeID = b->Repo().Config().NodeID;
  self.Host = "127.0.0.1";
  self.Port = b->Port();
  self.Name = "me";
  ASSERT_TRUE(b->Repo().Peers().RememberPeer(self));
  repo::PeerInfo gone;
  gone.NodeID = std::string(64, 'd');
  gone.Host = "127.0.0.1";
  gone.Port = zelt::testkit::ClosedPort();
  gone.Name = "gone";
  ASSERT_TRUE(b->Repo().Peers().RememberPeer(gone));
  Know(b->Repo(), c->Repo(), c->Port());
  const std::string c_catalogue = Catalogue::Of(c->Repo());
  AddFile(dir, a->Repo(), "late.txt", "later from a");

  r = Post(*b, "/api/sync", {{"host", "127.0.0.1"}, {"port", 0}});
  ASSERT_EQ(r.status, 200);
  const json& lines = r.body["synced"];
  ASSERT_EQ(lines.size(), 3u) << lines.dump();
  json by_name;
  for (const auto& l : lines) by_name[l.value("name", "")] = l;
  EXPECT_FALSE(by_name.contains("me"));
  EXPECT_EQ(by_name["a"]["port"], a->Port());
  EXPECT_EQ(by_name["a"]["received"], 1);
  EXPECT_FALSE(by_name["a"].contains("error"));
  EXPECT_EQ(by_name["gone"]["sent"], 0);
  EXPECT_EQ(by_name["gone"]["received"], 0);
  EXPECT_FALSE(by_name["gone"].value("error", "").empty());
  EXPECT_EQ(by_name["c"]["sent"], 0);
  EXPECT_EQ(by_name["c"]["received"], 0);
  EXPECT_FALSE(by_name["c"].value("error", "").empty());
  EXPECT_EQ(Catalogue::Of(c->Repo()), c_catalogue) << "a stranger's round ingests nothing";
  EXPECT_EQ(Catalogue::Of(a->Repo()), Catalogue::Of(b->Repo()));
}

// With a DHT's hooks the holder rows count the table's members: this node's
// own, each named node's from the record of peer blobs (-1 when none is
// recorded), and a row for each known peer that holds some and the DHT did
// not name.
TEST_F(PeerRoutes, HoldersAndAddWithHooks) {
  const std::string named(64, '1'), unnamed(64, '2'), unseen(64, '3');
  testing::Tune tune = [&](ServerOptions&, ServerHooks& h) {
    h.TableHolders = [&](const std::string&) {
      return std::vector<TableHolder>{{.Host = "127.0.0.1", .Port = 1, .Self = true, .Name = "a", .NodeID = "", .Known = false},
                                      {.Host = "10.0.0.2", .Port = 2, .Self = false, .Name = "n", .NodeID = named, .Known = true},
                                      {.Host = "10.0.0.3", .Port = 3, .Self = false, .Name = "u", .NodeID = unseen, .Known = false}};
    };
    h.AddPeer = [](const std::string& host, int port) -> base::Result<std::string> {
      if (port == 13) return base::Errorf("{} did not answer", host);
      return "holder-" + std::to_string(port);
    };
  };
  auto a = StartNode(dir.Join("a"), "a", 0, tune);
  ASSERT_TRUE(a);
  ASSERT_EQ(Post(*a, "/api/doc/put", {{"collection", "shop.items"}, {"documents", {{{"_id", "1"}}}}}).status, 200);
  ASSERT_EQ(Post(*a, "/api/doc/put", {{"collection", "shop.items"}, {"documents", {{{"_id", "2"}}}}}).status, 200);
  std::vector<std::string> members;
  auto rows = a->Repo().DB().Query("SELECT hash FROM files WHERE name = 'shop.items.collection.delta.parquet'");
  ASSERT_TRUE(rows);
  while (rows->Next()) members.push_back(rows->Current().Text(0));
  ASSERT_EQ(members.size(), 2u);
  for (const auto& [node, hash] : {std::pair{named, members[0]}, {unnamed, members[0]}, {unnamed, members[1]}}) {
    ASSERT_TRUE(a->Repo().DB().Exec("INSERT INTO peer_blobs (node_id, hash) VALUES (?, ?)", node, hash));
  }
  repo::PeerInfo peer;
  peer.NodeID = unnamed;
  peer.Host = "10.0.0.4";
  peer.Port = 4;
  peer.Name = "w";
  ASSERT_TRUE(a->Repo().Peers().RememberPeer(peer));

  testing::Reply r = Get(*a, "/api/table/shop.items/holders");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["dht"], true);
  const json want = json::array({
      {{"host", "127.0.0.1"}, {"port", 1}, {"self", true}, {"name", "a"}, {"known", false}, {"node_id", ""}, {"members", 2}, {"of", 2}},
      {{"host", "10.0.0.2"}, {"port", 2}, {"self", false}, {"name", "n"}, {"known", true}, {"node_id", named}, {"members", 1}, {"of", 2}},
      {{"host", "10.0.0.3"}, {"port", 3}, {"self", false}, {"name", "u"}, {"known", false}, {"node_id", unseen}, {"members", -1}, {"of", 2}},
      {{"host", "10.0.0.4"}, {"port", 4}, {"self", false}, {"name", "w"}, {"known", true}, {"node_id", unnamed}, {"members", 2}, {"of", 2}},
  });
  EXPECT_EQ(r.body["holders"], want);

  // A table without members: only the DHT's rows, without counts.
  r = Get(*a, "/api/table/nothing.here/holders");
  ASSERT_EQ(r.body["holders"].size(), 3u);
  EXPECT_FALSE(r.body["holders"][1].contains("members"));

  EXPECT_EQ(Post(*a, "/api/table/holders/add", {{"host", " 10.0.0.7 "}, {"port", 7}}).body,
            (json{{"ok", true}, {"name", "holder-7"}}));
  EXPECT_EQ(Post(*a, "/api/table/holders/add", {{"host", "10.0.0.7"}, {"port", 13}}).body,
            (json{{"error", "10.0.0.7 did not answer"}}));
  EXPECT_EQ(Post(*a, "/api/table/holders/add", {{"host", "10.0.0.7"}}).status, 400);
}

TEST_F(PeerRoutes, ReplicateHereAnswersTheHooksMessage) {
  auto a = StartNode(dir.Join("a"), "a", -1, [](ServerOptions&, ServerHooks& h) {
    h.ReplicateHere = [](const std::string& table) { return "fetched the members of " + table; };
  });
  ASSERT_TRUE(a);
  EXPECT_EQ(Post(*a, "/api/table/replicate", {{"table", " shop.sales "}}).body,
            (json{{"msg", "fetched the members of shop.sales"}}));
}

}  // namespace
}  // namespace kestrune::ui
