#include "engine/xfer/torrent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/bencode/bencode.h"
#include "engine/keys/keys.h"
#include "engine/merkle/merkle.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::xfer {
namespace {

using namespace std::chrono_literals;

const std::string kRoot(32, '\x7a');

TEST(InfoDict, KeysSortedAndTheNameOneKeyOfTheTree) {
  const struct {
    const char* name;
    std::int64_t length;
    std::string want;
  } cases[] = {
      {"a.bin", 5,
       "d9:file treed5:a.bind0:d6:lengthi5e11:pieces root32:" + kRoot +
           "eee12:meta versioni2e4:name5:a.bin12:piece lengthi16384ee"},
      {"dir/x y", 0,
       "d9:file treed7:dir/x yd0:d6:lengthi0e11:pieces root32:" + kRoot +
           "eee12:meta versioni2e4:name7:dir/x y12:piece lengthi16384ee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = InfoDict(c.name, c.length, 16384, kRoot);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, c.want);
    EXPECT_EQ(*InfohashV2(c.name, c.length, 16384, kRoot), keys::Sha256({c.want}));
  }
}

TEST(TorrentFile, LayersAndNodesOnlyWhenGiven) {
  const std::string layer(64, '\x01');
  const struct {
    const char* name;
    std::string layer;
    std::vector<std::pair<std::string, int>> nodes;
    bool has_layers, has_nodes;
  } cases[] = {
      {"one piece, no contacts", "", {}, false, false},
      {"layer and a contact", layer, {{"192.0.2.7", 7000}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = TorrentFile("a.bin", 40000, 16384, kRoot, c.layer, c.nodes);
    ASSERT_TRUE(t);
    auto v = bencode::Decode(*t);
    ASSERT_TRUE(v && v->AsDict());
    const bencode::Dict& d = *v->AsDict();
    EXPECT_FALSE(d.contains("announce"));
    EXPECT_EQ(bencode::Encode(d.at("info")).value(), InfoDict("a.bin", 40000, 16384, kRoot).value());
    EXPECT_EQ(d.contains("piece layers"), c.has_layers);
    if (c.has_layers) {
      EXPECT_EQ(d.at("piece layers"), bencode::Value(bencode::Dict{{kRoot, layer}}));
    }
    EXPECT_EQ(d.contains("nodes"), c.has_nodes);
    if (c.has_nodes) {
      EXPECT_EQ(d.at("nodes"), bencode::Value(bencode::List{bencode::List{"192.0.2.7", 7000}}));
    }
  }
}

TEST(SeedFile, InfoOnlyFor32BytesOfHex) {
  const std::string hash = util::ToHex(kRoot);
  const struct {
    const char* name;
    std::string hash;
    bool info;
  } cases[] = {
      {"64 digits", hash, true},
      {"upper case", "7A" + hash.substr(2), true},
      {"63 digits", hash.substr(1), false},
      {"not hex", std::string(64, 'g'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sync::SeedFile f = SeedFile("a.bin", "/p", 5, 16384, c.hash);
    EXPECT_EQ(f.Name, "a.bin");
    EXPECT_EQ(f.Path, "/p");
    EXPECT_EQ(f.Length, 5);
    EXPECT_EQ(f.PieceLength, 16384);
    EXPECT_EQ(f.Info, c.info ? InfoDict("a.bin", 5, 16384, kRoot).value() : "");
    EXPECT_FALSE(f.tree.built);
  }
}

TEST(MustHex, LenientDecoding) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"00ff7A", std::string("\x00\xff\x7a", 3)},
      {"abzz", "\xab"},
      {"abc", "\xab"},
      {"zz", std::string(1, '\0')},
      {"zzzz", std::string(2, '\0')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mustHex(c.in), c.want) << c.in;
}

TEST(InfohashV2, EqualsLibtorrentsForOurTorrentAndItsOwn) {
  ZELT_NEED(zelt::testkit::Libtorrent());
  zelt::testkit::TempDir dir("xfer_torrent_test");
  const struct {
    const char* name;
    std::size_t size;
    std::int64_t piece_length;
  } cases[] = {{"a.bin", 5, 16384}, {"b.bin", 5 << 20, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    const std::string path = dir.Join(c.name);
    std::ofstream(path, std::ios::binary) << data;
    const auto blocks = merkle::BlockHashes(data);
    auto tree = merkle::FileTree(blocks, static_cast<std::int64_t>(data.size()), c.piece_length);
    ASSERT_TRUE(tree);
    auto t = TorrentFile(c.name, static_cast<std::int64_t>(data.size()), c.piece_length, tree->PiecesRoot,
                         tree->PieceLayer, {});
    ASSERT_TRUE(t);
    EXPECT_EQ(bencode::Decode(*t)->AsDict()->contains("piece layers"), c.size > 5);
    std::ofstream(path + ".torrent", std::ios::binary) << *t;
    auto run = zelt::testkit::RunProgram({"/usr/bin/python3", std::string(XFER_TEST_DIR) + "/libtorrent_torrent.py",
                                          path + ".torrent", path, std::to_string(c.piece_length)},
                                         {}, 60s);
    ASSERT_EQ(run.status, 0) << run.err;
    auto got = nlohmann::json::parse(run.out);
    const std::string ours =
        util::ToHex(*InfohashV2(c.name, static_cast<std::int64_t>(data.size()), c.piece_length, tree->PiecesRoot));
    EXPECT_EQ(got["ours"], ours);
    EXPECT_EQ(got["theirs"], ours);
  }
}

}  // namespace
}  // namespace kestrune::xfer
