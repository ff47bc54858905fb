// The catalogue and file change routes over a real library served on a
// loopback port.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/merkle/merkle.h"
#include "engine/repo/manifest.h"
#include "engine/ui/catalogue_internal.h"
#include "engine/ui/testing/live_api.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"
#include "tests/support/raw_conn.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using testing::LiveApi;

TEST(Classify, ByNameThenMembership) {
  const std::string member(64, 'a'), other(64, 'b');
  const std::map<std::string, std::string> parents = {{member, "sales.table"}};
  struct Case {
    std::string hash, name;
    Classified want;
  } cases[] = {
      {other, "lirso-release-v1.2.3.json", {"release", "", "v1.2.3"}},
      {other, "kestrune-v0.4.1-linux-amd64", {"release", "", "v0.4.1"}},
      {other, "lirso-node-v2.0.0-darwin", {"release", "", "v2.0.0"}},
      {other, "lirso-release-1.2.3.json", {"file", "", ""}},
      {member, "_lirso_stores.x.parquet", {"engine", "", ""}},
      {other, "_anything", {"engine", "", ""}},
      {member, "sales.table", {"table", "", ""}},
      {other, "crm.orders.collection", {"collection", "", ""}},
      {member, "part-0.parquet", {"member", "sales.table", ""}},
      {member, "notes.txt", {"member", "sales.table", ""}},
      {other, "crm.orders.collection.delta.parquet", {"member", "crm.orders.collection", ""}},
      {other, "part-0.parquet", {"member", "", ""}},
      {other, "notes.txt", {"file", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.hash, c.name, parents), c.want) << c.name;
}

class Catalogue : public ::testing::Test {
 protected:
  LiveApi api;

  json Add(const std::string& query, const std::string& bytes, int want = 200) {
    auto r = api.Post("/api/add?" + query, bytes);
    EXPECT_EQ(r.status, want) << query << ": " << r.body;
    return LiveApi::JSON(r);
  }
  json GetJSON(const std::string& path) {
    auto r = api.Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return LiveApi::JSON(r);
  }
  // The types and bodies of the operations appended so far, in order.
  std::vector<std::pair<std::string, json>> Ops() {
    std::vector<std::pair<std::string, json>> out;
    auto rows = api.Repo().DB().Query("SELECT type, body FROM ops ORDER BY rowid");
    while (rows && rows->Next()) out.emplace_back(rows->Current().Text(0), json::parse(rows->Current().Text(1)));
    return out;
  }
};

TEST_F(Catalogue, EmptyLibraryListsNothing) {
  EXPECT_EQ(GetJSON("/api/files"), json::array());
  EXPECT_EQ(GetJSON("/api/search?q=x"), json::array());
  EXPECT_EQ(GetJSON("/api/graph"), (json{{"nodes", json::array()}, {"edges", json::array()}}));
  EXPECT_EQ(GetJSON("/api/peers"), json::array());
}

TEST_F(Catalogue, AddVersionsAndListings) {
  zelt::testkit::TempDir uploads("uploads");
  zelt::testkit::ScopedEnv tmpdir("TMPDIR", uploads.Path());
  json first = Add("name=dir/a.txt", "hello");
  EXPECT_EQ(first["name"], "a.txt");
  EXPECT_TRUE(util::IsHash(first.value("hash", ""))) << first;
  EXPECT_EQ(first["length"], 5);
  EXPECT_EQ(first["prev"], nullptr);
  const std::string h1 = first["hash"];
  json second = Add("name=a.txt&update=a.txt", "hello again");
  EXPECT_EQ(second["prev"], h1);
  const std::string h2 = second["hash"];

  struct Failure {
    std::string query, body;
    int status;
    std::string error;  // a prefix
  } failures[] = {
      {"", "bytes", 400, "name query param required"},
      {"name=e.txt", "", 400, "empty file"},
      {"name=b.txt&update=nosuch", "bytes", 500, "update ref: "},
  };
  for (const auto& f : failures) {
    json r = Add(f.query, f.body, f.status);
    EXPECT_TRUE(r.value("error", "").starts_with(f.error)) << f.query << ": " << r;
  }
  EXPECT_TRUE(std::filesystem::is_empty(uploads.Path())) << "an upload outlived its request";

  json heads = GetJSON("/api/files");
  ASSERT_EQ(heads.size(), 1u) << heads;
  const json& row = heads[0];
  EXPECT_EQ(row["hash"], h2);
  EXPECT_EQ(row["mime"], "text/plain");
  EXPECT_EQ(row["kind"], "file");
  EXPECT_EQ(row["head"], true);
  EXPECT_EQ(row["local"], true);
  EXPECT_EQ(row["partial"], nullptr);
  EXPECT_EQ(row["tags"], json::array());
  EXPECT_EQ(row["meta"], json::object());
  EXPECT_EQ(row["holders"], json::array());
  EXPECT_EQ(GetJSON("/api/files?all=1").size(), 2u);
  EXPECT_EQ(GetJSON("/api/files?all=true").size(), 1u) << "only the exact value 1 asks for every version";

  json detail = GetJSON("/api/file/" + h1);
  EXPECT_EQ(detail["head"], false);
  EXPECT_EQ(detail["relations"], json::array()) << "the version chain is not a relation";
  ASSERT_EQ(detail["versions"].size(), 2u) << detail;
  EXPECT_EQ(detail["versions"][0]["hash"], h2);
  EXPECT_EQ(detail["versions"][1]["hash"], h1);
  EXPECT_TRUE(detail["pieceLength"].get<std::int64_t>() > 0);
  const std::string ih = util::ToHex(*xfer::InfohashV2("a.txt", 5, detail["pieceLength"], *util::FromHex(h1)));
  EXPECT_EQ(detail["infohash"], ih);
  EXPECT_EQ(detail["magnet"], "magnet:?xt=urn:btmh:1220" + ih + "&dn=a.txt&xl=5");

  json graph = GetJSON("/api/graph");
  EXPECT_EQ(graph["nodes"].size(), 2u);
  EXPECT_EQ(graph["edges"], (json::array({{{"from", h2}, {"to", h1}, {"type", "prev-version"}, {"version", true}}})));

  auto upper = api.Get("/api/file/" + util::ToHex(std::string(32, '\xab')).replace(0, 2, "AB"));
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(LiveApi::JSON(upper)["error"], "no such endpoint");
  auto unknown = api.Get("/api/file/" + std::string(64, '0'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(LiveApi::JSON(unknown)["error"], "unknown file");
}

TEST_F(Catalogue, UploadOverTheLimitIsRefusedUnread) {
  // Only the head claims the size: the route answers before the body is sent.
  auto r = zelt::testkit::RawExchange(
      api.Port(), fmt::format("POST /api/add?name=big HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                              "Content-Length: 1073741825\r\n\r\nabc",
                              api.Port()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(LiveApi::JSON(r), (json{{"error", "the upload is larger than the 1073741824-byte limit"}}));
  EXPECT_EQ(GetJSON("/api/files"), json::array());
}

TEST_F(Catalogue, PreviewAndBlob) {
  std::string big(100000, 'x');
  big[0] = 'A';
  const std::string h = Add("name=big.html", big)["hash"];
  struct Case {
    std::string query;
    std::size_t size;
    char first;
  } cases[] = {
      {"", 16384, 'A'},
      {"?off=-5&len=3", 3, 'A'},
      {"?len=0", 1, 'A'},
      {"?len=abc", 1, 'A'},
      {"?len=1000000", 65536, 'A'},
      {"?off=99998&len=10", 2, 'x'},
      {"?off=200000", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = api.Get("/api/preview/" + h + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body.size(), c.size) << c.query;
    if (c.size > 0) {
      EXPECT_EQ(r.body[0], c.first) << c.query;
    }
    EXPECT_EQ(r.Header("X-File-Length"), "100000") << c.query;
    EXPECT_EQ(r.Header("X-Mime"), "text/html") << c.query;
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream") << c.query;
  }

  auto blob = api.Get("/api/blob/" + h);
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.body, big);
  EXPECT_EQ(blob.Header("Content-Type"), "text/html");
  EXPECT_EQ(blob.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(blob.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(blob.Header("Content-Disposition"), "");
  const std::string a = Add("name=a.txt", "hello")["hash"];
  EXPECT_EQ(api.Get("/api/blob/" + a + "?dl=1").Header("Content-Disposition"), "attachment; filename*=UTF-8''a.txt");

  // Bytes that are not here, for a file the catalogue knows and for one it does not.
  std::filesystem::remove(*api.Repo().BlobPath(a));
  for (const std::string& path : {"/api/blob/" + a, "/api/preview/" + a, "/api/blob/" + std::string(64, '1')}) {
    auto r = api.Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(LiveApi::JSON(r)["error"], "bytes not local") << path;
  }
}

TEST_F(Catalogue, TorrentOfAHeldBlob) {
  // More than one piece of the catalogue's piece length (1 MiB for this
  // size), so the torrent carries its layer.
  const std::string bytes((2 << 20) + 7, 'q');
  const std::string h = Add("name=t%22x.bin", bytes)["hash"];
  auto f = api.Repo().Catalog().FileRecord(h);
  ASSERT_TRUE(f);
  auto tree = merkle::FileTree(merkle::BlockHashes(bytes), static_cast<std::int64_t>(bytes.size()), f->PieceLength);
  ASSERT_TRUE(tree) << tree.error().Text();
  ASSERT_FALSE(tree->PieceLayer.empty()) << "piece length " << f->PieceLength;

  struct Case {
    std::string name, host;
    int wire_port;
    std::vector<std::pair<std::string, int>> nodes;
  } cases[] = {
      {"no peer server", "127.0.0.1", 0, {}},
      {"a contact from the Host header", "localhost", 7000, {{"localhost", 7000}}},
      {"an IPv6 host", "[::1]", 7000, {{"::1", 7000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.Serve({.WirePort = c.wire_port});
    auto r = api.Send("GET", "/api/file/" + h + "/torrent", "", c.host + ":" + std::to_string(api.Port()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/x-bittorrent");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"tx.bin.torrent\"");
    auto want = xfer::TorrentFile(f->Name, static_cast<std::int64_t>(bytes.size()), f->PieceLength, tree->PiecesRoot,
                                  tree->PieceLayer, c.nodes);
    ASSERT_TRUE(want) << want.error().Text();
    EXPECT_EQ(r.body, *want);
  }
  api.Serve({.WirePort = 0});

  // A name comes from any peer: its control characters never reach the header.
  ASSERT_TRUE(api.Repo().Files().RenameFile(h, "t\r\nSet-Cookie: a=b\x7f\x01.bin"));
  {
    auto r = api.Get("/api/file/" + h + "/torrent");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"tSet-Cookie: a=b.bin.torrent\"");
    EXPECT_EQ(r.Header("Set-Cookie"), "");
  }
  ASSERT_TRUE(api.Repo().Files().RenameFile(h, "t\"x.bin"));
  EXPECT_EQ(api.Get("/api/file/" + std::string(64, '1') + "/torrent").status, 404);
  {
    std::ofstream(*api.Repo().BlobPath(h), std::ios::binary | std::ios::trunc) << "not the bytes";
    auto r = api.Get("/api/file/" + h + "/torrent");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(LiveApi::JSON(r)["error"],
              "the blob on disk does not hash to its catalog name; refusing to publish a torrent for it");
  }
  std::filesystem::remove(*api.Repo().BlobPath(h));
  auto gone = api.Get("/api/file/" + h + "/torrent");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(LiveApi::JSON(gone)["error"], "this node does not hold t\"x.bin — a torrent for bytes nobody here can serve would fail at the client");
}

TEST_F(Catalogue, MetaTagsLinksRenameAndRemove) {
  const std::string a = Add("name=a.txt", "hello")["hash"];
  const std::string b = Add("name=b.txt", "other")["hash"];
  const auto before = Ops().size();
  auto meta = api.Post("/api/file/" + a + "/meta", R"({"set": {"b": 1, "a": "x", "gone": true}, "del": ["gone"]})");
  EXPECT_EQ(LiveApi::JSON(meta), (json{{"meta", {{"a", "x"}, {"b", "1"}}}})) << meta.body;
  auto ops = Ops();
  ASSERT_EQ(ops.size(), before + 4);
  EXPECT_EQ(ops[before].first, "meta_set");
  EXPECT_EQ(ops[before].second["key"], "a");
  EXPECT_EQ(ops[before + 1].second["key"], "b");
  EXPECT_EQ(ops[before + 1].second["value"], "1");
  EXPECT_EQ(ops[before + 2].second["value"], "true");
  EXPECT_EQ(ops[before + 3].first, "meta_del");

  auto tags = api.Post("/api/file/" + a + "/tags", R"({"add": [1.5, true, "keep"], "rm": ["keep"]})");
  EXPECT_EQ(LiveApi::JSON(tags), (json{{"tags", {"1.5", "true"}}})) << tags.body;
  EXPECT_EQ(LiveApi::JSON(api.Post("/api/file/" + a + "/tags", R"({"add": "not a list"})")),
            (json{{"tags", {"1.5", "true"}}}));
  EXPECT_EQ(GetJSON("/api/search?q=%20%20&tag=1.5").size(), 1u) << "a blank query counts as none";

  struct Case {
    std::string path, body;
    int status;
    json reply;
  } cases[] = {
      {"/api/file/" + std::string(64, '0') + "/meta", "{}", 404, {{"error", "unknown file"}}},
      {"/api/file/" + std::string(64, '0') + "/tags", "{}", 404, {{"error", "unknown file"}}},
      {"/api/link", json{{"from", a}, {"to", b}, {"type", "prev-version"}}.dump(), 400, {{"error", "bad relation type"}}},
      {"/api/link", json{{"from", a}, {"to", b}}.dump(), 400, {{"error", "bad relation type"}}},
      {"/api/link", json{{"from", a}, {"to", std::string(64, '0')}, {"type", "cites"}}.dump(), 404,
       {{"error", "unknown file"}}},
      {"/api/link", json{{"from", a}, {"to", b}, {"type", "cites"}}.dump(), 200, {{"ok", true}}},
      {"/api/rename", json{{"hash", b}, {"name", "x/y"}}.dump(), 400, {{"error", "bad name"}}},
      {"/api/rename", json{{"hash", b}, {"name", ""}}.dump(), 400, {{"error", "bad name"}}},
      {"/api/rename", json{{"hash", std::string(64, '0')}, {"name", "c"}}.dump(), 404, {{"error", "unknown file"}}},
      {"/api/rm", json{{"hash", 5}}.dump(), 404, {{"error", "unknown file"}}},
  };
  for (const auto& c : cases) {
    auto r = api.Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(LiveApi::JSON(r), c.reply) << c.path << " " << c.body;
  }
  json detail = GetJSON("/api/file/" + b);
  EXPECT_EQ(detail["relations"],
            (json::array({{{"dir", "in"}, {"type", "cites"}, {"hash", a}, {"name", "a.txt"}}})));
  EXPECT_EQ(api.Post("/api/unlink", json{{"from", a}, {"to", b}, {"type", "cites"}}.dump()).status, 200);
  EXPECT_EQ(GetJSON("/api/file/" + b)["relations"], json::array());

  EXPECT_EQ(LiveApi::JSON(api.Post("/api/rename", json{{"hash", b}, {"name", "  c.txt "}}.dump())), (json{{"ok", true}}));
  EXPECT_EQ(api.Repo().Catalog().FileRecord(b)->Name, "c.txt");

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(LiveApi::JSON(api.Post("/api/rm", json{{"hash", a}}.dump())), (json{{"ok", true}})) << i;
  }
  EXPECT_EQ(api.Get("/api/file/" + a).status, 200) << "a removed file keeps its detail";
  for (const auto& f : GetJSON("/api/files")) EXPECT_NE(f["hash"], a);
}

TEST_F(Catalogue, AnUploadWaitsInTheStoresOwnFolderForItsOwnerAlone) {
  namespace fs = std::filesystem;
  zelt::testkit::RawConn c(api.Port());
  ASSERT_TRUE(c.connected());
  // Half the body: the upload is spooled and waits for the rest.
  ASSERT_TRUE(c.Send(fmt::format("POST /api/add?name=half.bin HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                 "Connection: close\r\nContent-Length: 10\r\n\r\nhello",
                                 api.Port())));
  const fs::path spool = fs::path(api.Repo().Root()) / "spool";
  std::vector<fs::path> spooled;
  zelt::testkit::WaitUntil([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool, ec)) spooled.push_back(e.path());
    return !spooled.empty();
  }, std::chrono::seconds(10));
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(fs::status(spool).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(spooled[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(c.Send("world"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.input().starts_with("HTTP/1.1 200")) << c.input();
  EXPECT_FALSE(fs::exists(spooled[0])) << "the spooled upload goes once it is a blob";
}

TEST_F(Catalogue, ChangesTheLogRefusesAnswerItsError) {
  const std::string a = Add("name=a.txt", "hello")["hash"];
  const std::string b = Add("name=b.txt", "other")["hash"];
  ASSERT_EQ(api.Post("/api/link", json{{"from", a}, {"to", b}, {"type", "cites"}}.dump()).status, 200);
  // The catalogue takes no more operations, as a full disk would have it.
  ASSERT_TRUE(api.Repo().DB().Exec(
      "CREATE TRIGGER no_more_ops BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'the log is full'); END"));
  const auto before = Ops().size();
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/file/" + a + "/meta", R"({"set": {"k": "v"}})"},
      {"/api/file/" + a + "/meta", R"({"del": ["k"]})"},
      {"/api/file/" + a + "/tags", R"({"add": ["t"]})"},
      {"/api/file/" + a + "/tags", R"({"rm": ["t"]})"},
      {"/api/link", json{{"from", a}, {"to", b}, {"type", "quotes"}}.dump()},
      {"/api/unlink", json{{"from", a}, {"to", b}, {"type", "cites"}}.dump()},
      {"/api/rm", json{{"hash", a}}.dump()},
  };
  for (const auto& c : cases) {
    auto r = api.Post(c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.path << " " << c.body;
    EXPECT_THAT(LiveApi::JSON(r)["error"].get<std::string>(), ::testing::HasSubstr("the log is full"))
        << c.path << " " << r.body;
  }
  EXPECT_EQ(Ops().size(), before);
  EXPECT_EQ(GetJSON("/api/file/" + b)["relations"].size(), 1u) << "the link stays";
  for (const auto& f : GetJSON("/api/files")) {
    if (f["hash"] == a) return;
  }
  ADD_FAILURE() << "the file stays listed";
}

TEST_F(Catalogue, MembersOfLocalTables) {
  const std::string member = Add("name=part-7.bin", "column bytes")["hash"];
  repo::TableEntry e;
  e.Name = "sales.table";
  e.Members = std::vector<std::string>{member};
  e.Schema = {{"id", "BIGINT"}};
  ASSERT_TRUE(api.Repo().Files().CommitTables({e}));
  ASSERT_TRUE(api.Repo().Peers().StorePeerBlobs("n1", std::vector<std::string>{member, std::string(64, '9')}));
  json rows = GetJSON("/api/files");
  auto it = std::find_if(rows.begin(), rows.end(), [&](const json& r) { return r["hash"] == member; });
  ASSERT_NE(it, rows.end()) << rows;
  EXPECT_EQ((*it)["kind"], "member");
  EXPECT_EQ((*it)["parent"], "sales.table");

  for (const std::string name : {"sales", "sales.table"}) {
    MemberCounts n = tableMemberCounts(api.Repo(), name);
    EXPECT_EQ(n.members, 1) << name;
    EXPECT_EQ(n.local, 1) << name;
    EXPECT_EQ(n.byNode, (std::map<std::string, std::int64_t>{{"n1", 1}})) << name;
  }
  EXPECT_EQ(tableMemberCounts(api.Repo(), "nothing").members, 0);
}

TEST_F(Catalogue, PeerRows) {
  ASSERT_TRUE(api.Repo().Peers().RememberPeer(
      {.NodeID = "n1", .Host = "10.0.0.2", .Port = 7000, .Name = "one", .Version = "v1.0.0", .QuicHost = "1.2.3.4",
       .QuicPort = 7001, .QuicPub = 9001, .QuicN = 2}));
  ASSERT_TRUE(api.Repo().Peers().RememberPeer({.NodeID = "n2", .Host = "10.0.0.3", .Port = 7002}));
  json peers = GetJSON("/api/peers");
  ASSERT_EQ(peers.size(), 2u) << peers;
  json one = peers[0]["node_id"] == "n1" ? peers[0] : peers[1];
  json two = peers[0]["node_id"] == "n1" ? peers[1] : peers[0];
  EXPECT_EQ(one["quic"], (json{"10.0.0.2:7001", "1.2.3.4:9001"}));
  EXPECT_EQ(one["quic_ports"], 2);
  EXPECT_EQ(one["version"], "v1.0.0");
  EXPECT_EQ(one["latest"], "") << "no release key is trusted";
  EXPECT_EQ(one["stale"], false);
  EXPECT_EQ(two["quic"], json::array());
  EXPECT_EQ(two["name"], "");
}

}  // namespace
}  // namespace kestrune::ui
