#include "engine/repo/snapshot.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/gzip.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo_internal.h"
#include "engine/repo/testing/store.h"
#include "engine/util/base64.h"

namespace kestrune::repo {
namespace {

using testing::Author;
using testing::H;
using testing::StoreTest;
using json = nlohmann::json;

constexpr std::string_view kHasHistory =
    "this library already has a history; a snapshot only starts an empty one";

// Every row of a query, columns joined by "|", NULL as "NULL".
std::vector<std::string> Rows(Repo& r, std::string_view sql) {
  std::vector<std::string> out;
  auto rows = r.DB().Query(sql);
  EXPECT_TRUE(rows) << rows.error().Text();
  if (!rows) return out;
  while (rows->Next()) {
    const util::Row& row = rows->Current();
    std::string line;
    for (int i = 0; i < row.Columns(); ++i) {
      if (i > 0) line += "|";
      line += row.IsNull(i) ? "NULL" : row.Text(i);
    }
    out.push_back(std::move(line));
  }
  EXPECT_TRUE(rows->Err());
  return out;
}

// The derived catalogue row by row, and the full-text rows without content
// (which only a node holding the blob can index).
std::vector<std::string> Derived(Repo& r) {
  std::vector<std::string> out;
  for (std::string_view sql : {
           "SELECT 'file', hash, name, length, piece_length, mime, deleted, ts, origin FROM files "
           "ORDER BY hash",
           "SELECT 'meta', hash, key, value, deleted, ts, origin FROM meta ORDER BY hash, key",
           "SELECT 'tag', hash, tag, deleted, ts, origin FROM tags ORDER BY hash, tag",
           "SELECT 'rel', from_hash, to_hash, type, deleted, ts, origin FROM relations "
           "ORDER BY from_hash, to_hash, type",
           "SELECT 'layer', hash, hex(layer) FROM piece_layers ORDER BY hash",
           "SELECT 'fts', hash, name, tags, meta FROM fts ORDER BY hash",
       }) {
    auto rows = Rows(r, sql);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

class SnapshotTest : public StoreTest {
 protected:
  // Imports a real file into r and records it.
  std::string AddFile(Repo& r, const std::string& name, const std::string& content,
                      AddOpts opts = {}) {
    const std::string path = tmp_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(path, content, 0644));
    opts.Name = name;
    auto res = r.Files().AddFileFull(path, opts);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? res->Hash : std::string();
  }
};

// One library makes changes, an empty one starts from its snapshot and takes
// the rest through the replica adapter: both end with the same catalogue, and
// the newcomer's vector and floor say what it holds.
TEST_F(SnapshotTest, AnEmptyLibraryCatchesUpFromASnapshotAndTheOpsAfterIt) {
  Repo& a = *repo_;
  Author x;
  const std::string notes =
      AddFile(a, "notes.md", "alpha bravo", {.Tags = {"urgent"}, .Meta = {{"owner", "ada"}}});
  // More than one piece, so the file has a piece layer.
  const std::string big = AddFile(a, "big.bin", std::string(2621440, 'z'));
  ASSERT_TRUE(a.AppendOp("meta_del", {{"hash", notes}, {"key", "draft"}}));
  ASSERT_TRUE(a.AppendOp("rel_add", {{"from", big}, {"to", notes}, {"rel", "cites"}}));
  ASSERT_TRUE(a.IngestOps(std::vector{
                              x.Make(10, "file_add", {{"hash", H('c')}, {"name", "c.txt"}}),
                              x.Make(11, "file_add", {{"hash", H('d')}, {"name", "d.txt"}}),
                          })
                  .Err);
  ASSERT_TRUE(a.AppendOp("file_rm", {{"hash", H('c')}}));
  ASSERT_EQ(Rows(a, "SELECT count(*) FROM piece_layers"), std::vector<std::string>{"1"});
  ASSERT_EQ(Rows(a, "SELECT count(*) FROM meta WHERE value IS NULL"),
            std::vector<std::string>{"1"});

  auto b_store = NewStore("b");
  ASSERT_TRUE(b_store);
  Repo& b = *b_store;
  Peer pa(a), pb(b);
  ASSERT_TRUE(pb.NeedsSnapshot());
  ASSERT_EQ(*pb.Vector(), ops::VersionVector{});  // now cached

  const ops::VersionVector at_snapshot = *pa.Vector();
  auto snap = pa.Snapshot();
  ASSERT_TRUE(snap) << snap.error().Text();
  auto live = pb.ApplySnapshot(*snap);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(*live, 3);  // notes, big and d; c is removed
  EXPECT_FALSE(pb.NeedsSnapshot());
  EXPECT_EQ(*pb.Vector(), at_snapshot);
  ops::VersionVector floor;
  for (const auto& line : Rows(b, "SELECT node_id || '=' || seq FROM vector_floor")) {
    floor[line.substr(0, line.find('='))] = std::stoll(line.substr(line.find('=') + 1));
  }
  EXPECT_EQ(floor, at_snapshot);
  auto again = pb.ApplySnapshot(*snap);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kHasHistory);

  // The rest of the history goes the usual way.
  ASSERT_TRUE(a.AppendOp("tag_add", {{"hash", big}, {"tag", "later"}}));
  ASSERT_TRUE(a.AppendOp("meta_set", {{"hash", notes}, {"key", "owner"}, {"value", "grace"}}));
  const std::string late = AddFile(a, "late.txt", "charlie");
  ASSERT_TRUE(
      a.IngestOps(std::vector{x.Make(12, "tag_add", {{"hash", H('d')}, {"tag", "t"}})}).Err);
  auto missing = pa.OpsSince(*pb.Vector());
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 4u);  // nothing the snapshot covered is offered again
  auto counts = pb.Ingest(*missing);
  ASSERT_TRUE(counts) << counts.error().Text();
  EXPECT_EQ(counts->Applied, 4);
  EXPECT_EQ(counts->Rejected, 0);

  EXPECT_EQ(Derived(b), Derived(a));
  EXPECT_EQ(*pb.Vector(), *pa.Vector());
  EXPECT_TRUE(pa.OpsSince(*pb.Vector())->empty());
  EXPECT_TRUE(pb.OpsSince(*pa.Vector())->empty());

  // b learned who holds what, itself not included; a holds no blob of d.
  const std::string id_a = a.Config().NodeID;
  std::vector<std::string> holders{id_a + "|" + notes, id_a + "|" + big, id_a + "|" + late,
                                   x.ID() + "|" + H('c'), x.ID() + "|" + H('d')};
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(Rows(b, "SELECT node_id, hash FROM peer_blobs ORDER BY node_id, hash"), holders);

  // A replay rebuilds the same catalogue from the kept snapshot and the log.
  ASSERT_TRUE(b.DB().Exec("DELETE FROM files; DELETE FROM tags; UPDATE meta SET value = 'junk'"));
  ASSERT_TRUE(b.ReplayOps());
  EXPECT_EQ(Derived(b), Derived(a));
  EXPECT_EQ(Search(b, "grace"), std::vector<std::string>{notes});
}

// Bytes that are not a snapshot are refused with what is wrong with them,
// and the library stays empty, able to take a good one.
TEST_F(SnapshotTest, ACorruptSnapshotIsRefusedAndLeavesTheLibraryEmpty) {
  const auto gz = [](std::string_view text) { return *base::Gzip(text); };
  std::string good;
  {
    Snapshot s;
    s.Vector = {{"n", 3}};
    s.Files = {{.Hash = H('a'), .Name = "a.txt", .Origin = "n", .TS = 1}};
    good = *EncodeSnapshot(s);
  }
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x55;

  const struct {
    std::string name;
    std::string bytes;
    std::string want;  // the whole message, or its start when it ends in "…"
  } cases[] = {
      {"empty", "", "snapshot: gzip: empty input"},
      {"not gzip", "{\"vector\":{}}", "snapshot: gzip: …"},
      {"cut short", good.substr(0, good.size() / 2), "snapshot: gzip: unexpected end of stream"},
      {"bad checksum", bad_crc, "snapshot: gzip: …"},
      {"trailing junk", good + "junk", "snapshot: gzip: …"},
      {"not JSON", gz("{\"vector\":"), "snapshot: invalid JSON: …"},
      {"not an object", gz("[1,2]"), "snapshot: not a JSON object"},
      {"vector not an object", gz(R"({"vector":[1]})"), "snapshot: \"vector\" is not an object"},
      {"sequence not an integer", gz(R"({"vector":{"n":1.5}})"),
       "snapshot: vector: \"n\" is not an integer"},
      {"list not a list", gz(R"({"files":{"Hash":"x"}})"), "snapshot: \"files\" is not a list"},
      {"row not an object", gz(R"({"tags":["x"]})"), "snapshot: tags[0] is not an object"},
      {"field of the wrong type", gz(R"({"files":[{"Hash":"a"},{"Hash":"b","Length":"12"}]})"),
       "snapshot: files[1]: \"Length\" is not an integer"},
      {"meta value not a string", gz(R"({"meta":[{"Value":3}]})"),
       "snapshot: meta[0]: \"Value\" is not a string or null"},
  };
  Peer p(*repo_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = p.ApplySnapshot(c.bytes);
    ASSERT_FALSE(res);
    const std::string msg = res.error().Text();
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_TRUE(p.NeedsSnapshot());
  }
  EXPECT_TRUE(Derived(*repo_).empty());
  EXPECT_EQ(Rows(*repo_, "SELECT count(*) FROM snapshot"), std::vector<std::string>{"0"});
  EXPECT_EQ(*p.Vector(), ops::VersionVector{});

  // A failure while installing takes back every row of the snapshot.
  Snapshot tagged;
  tagged.Vector = {{"n", 3}};
  tagged.Files = {{.Hash = H('a'), .Name = "a.txt", .Origin = "n", .TS = 1}};
  tagged.Tags = {{.Hash = H('a'), .Tag = "t", .Origin = "n", .TS = 1}};
  ASSERT_TRUE(repo_->DB().Exec(
      "CREATE TRIGGER boom BEFORE INSERT ON tags BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  auto res = p.ApplySnapshot(*EncodeSnapshot(tagged));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("boom"), std::string::npos) << res.error().Text();
  EXPECT_TRUE(Derived(*repo_).empty());
  EXPECT_TRUE(p.NeedsSnapshot());
  EXPECT_EQ(*p.Vector(), ops::VersionVector{});

  ASSERT_TRUE(repo_->DB().Exec("DROP TRIGGER boom"));
  auto ok = p.ApplySnapshot(good);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, 1);
  EXPECT_EQ(*p.Vector(), (ops::VersionVector{{"n", 3}}));
}

// Rows go in many to a statement: a snapshot longer than one statement's worth
// keeps every row, a later row of the same key still replaces an earlier one,
// and the first layer of a hash and the holders of other nodes still stand.
TEST_F(SnapshotTest, ALongSnapshotInstallsEveryRow) {
  const auto hash = [](int i) { return fmt::format("{:064x}", i); };
  Snapshot s;
  s.Vector = {{"n", 1}};
  for (int i = 0; i < 200; ++i) {
    s.Files.push_back({.Hash = hash(i), .Name = fmt::format("f{}", i), .Origin = "n", .TS = i});
    s.Meta.push_back({.Hash = hash(i), .Key = "k", .Origin = "n", .Value = "v", .TS = i});
    s.Holders.push_back({.NodeID = "peer", .Hash = hash(i), .TS = i});
    s.PieceLayers.push_back({.Hash = hash(i), .Layer = util::Base64Encode("first")});
  }
  s.Files.push_back({.Hash = hash(5), .Name = "again", .Origin = "n", .TS = 300});
  s.Holders.push_back({.NodeID = repo_->Config().NodeID, .Hash = hash(7), .TS = 1});
  s.PieceLayers.push_back({.Hash = hash(199), .Layer = util::Base64Encode("second")});
  s.PieceLayers.push_back({.Hash = hash(300), .Layer = "not base64!"});

  auto applied = Peer(*repo_).ApplySnapshot(*EncodeSnapshot(s));
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(*applied, 201);
  for (const auto& [sql, want] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT count(*) FROM files", "200"},
           {"SELECT count(*) FROM meta", "200"},
           {"SELECT count(*) FROM fts", "200"},
           {"SELECT name || '|' || ts FROM files WHERE hash = '" + hash(5) + "'", "again|300"},
           {"SELECT name FROM files WHERE hash = '" + hash(199) + "'", "f199"},
           {"SELECT count(*) FROM piece_layers", "200"},
           {"SELECT CAST(layer AS TEXT) FROM piece_layers WHERE hash = '" + hash(199) + "'",
            "first"},
           {"SELECT count(*) FROM peer_blobs WHERE node_id = 'peer'", "200"},
           {"SELECT count(*) FROM peer_blobs WHERE node_id <> 'peer'", "0"},
       }) {
    EXPECT_EQ(Rows(*repo_, sql), std::vector<std::string>{want}) << sql;
  }
}

// The bytes are a stored and shipped format: member order, null for an empty
// list, sorted vector keys, Go's escapes, the fastest gzip level.
TEST_F(SnapshotTest, BytesFollowTheShippedFormat) {
  Snapshot s;
  s.Vector = {{"b", 2}, {"a", 1}};
  s.Files = {{.Hash = "h",
              .Name = "<x&y>",
              .Mime = "",
              .Origin = "o",
              .Length = 5,
              .PieceLength = 16384,
              .TS = 7,
              .Deleted = 0}};
  s.Meta = {{.Hash = "h", .Key = "k", .Origin = "o", .Value = std::nullopt, .Deleted = 1, .TS = 8}};
  s.Holders = {{.NodeID = "n", .Hash = "h", .TS = 9}};
  auto gz = EncodeSnapshot(s);
  ASSERT_TRUE(gz);
  ASSERT_GT(gz->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[8]), 4) << "gzip XFL of the fastest level";
  EXPECT_EQ(*base::Gunzip(*gz, kSnapshotTextLimit, base::OverLimit::kFail),
            R"({"vector":{"a":1,"b":2},"files":[{"Hash":"h","Name":"\u003cx\u0026y\u003e",)"
            R"("Mime":"","Origin":"o","Length":5,"PieceLength":16384,"TS":7,"Deleted":0}],)"
            R"("meta":[{"Hash":"h","Key":"k","Origin":"o","Value":null,"Deleted":1,"TS":8}],)"
            R"("tags":null,"relations":null,"piece_layers":null,)"
            R"("holders":[{"NodeID":"n","Hash":"h","TS":9}]})");
  EXPECT_EQ(*DecodeSnapshot(*gz), s);

  // A reader skips keys it does not know and takes absent ones as empty.
  auto lenient = DecodeSnapshot(
      *base::Gzip(R"({"future":{"x":1},"files":[{"Hash":"h","Colour":"red"}],"tags":null})"));
  ASSERT_TRUE(lenient) << lenient.error().Text();
  Snapshot want;
  want.Files = {{.Hash = "h"}};
  EXPECT_EQ(*lenient, want);
}

TEST_F(SnapshotTest, ASnapshotPastTheLimitIsRefusedAsTooLong) {
  // Too long, not cut JSON.
  const std::string gz = *EncodeSnapshot(Snapshot{.Vector = {{"n", 1}}});
  ASSERT_TRUE(DecodeSnapshot(gz));
  auto big = DecodeSnapshot(gz, 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "gzip: more than 10 bytes of text");
}

TEST_F(SnapshotTest, ShapeCountsLiveFilesTablesAndTheLog) {
  const struct {
    char hash;
    const char* name;
    int length;
  } files[] = {{'a', "sales.table", 10},
               {'b', "lab.Sales.TABLE", 20},
               {'c', "docs.collection", 30},
               {'d', "notes.txt", 40},
               {'e', "old.table", 50}};
  for (const auto& f : files) {
    ASSERT_TRUE(
        repo_->AppendOp("file_add", {{"hash", H(f.hash)}, {"name", f.name}, {"length", f.length}}));
  }
  ASSERT_TRUE(repo_->AppendOp("file_rm", {{"hash", H('e')}}));
  std::int64_t body_chars = 0;
  const auto log = repo_->OpsSince({});
  ASSERT_TRUE(log);
  for (const ops::Op& op : *log) body_chars += static_cast<std::int64_t>(op.Body.size());

  auto shape = Peer(*repo_).Shape();
  ASSERT_TRUE(shape) << shape.error().Text();
  EXPECT_EQ(*shape, (std::map<std::string, std::int64_t>{{"files", 4},
                                                         {"bytes", 100},
                                                         {"ops", 6},
                                                         {"catalog_bytes", body_chars},
                                                         {"tables", 2},
                                                         {"collections", 1}}));
}

}  // namespace
}  // namespace kestrune::repo
