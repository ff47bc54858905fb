#include "engine/merkle/merkle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/os_file.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::merkle {
namespace {

using zelt::testkit::TempDir;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t GiB = 1024 * MiB;

Hash H(std::string_view a, std::string_view b = {}) {
  std::string all(a);
  all.append(b);
  Hash out;
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), out.data());
  return out;
}
std::string S(const Hash& h) { return Bytes(h); }
Hash Pair(const Hash& l, const Hash& r) { return H(S(l), S(r)); }

std::string RandomData(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Merkle, BlockHashesSplitsInto16KiBBlocks) {
  EXPECT_TRUE(BlockHashes("").empty());
  const std::string data = RandomData(kBlockSize + 1, 1);
  auto leaves = BlockHashes(data);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0], H(data.substr(0, kBlockSize)));
  EXPECT_EQ(leaves[1], H(data.substr(kBlockSize)));
}

TEST(Merkle, MerkleRootPadsWithTheFillHash) {
  const Hash a = H("a"), b = H("b"), c = H("c"), fill = H("fill");
  EXPECT_EQ(MerkleRoot({}, fill), fill);
  const Hash one[] = {a};
  EXPECT_EQ(MerkleRoot(one, fill), a);
  const Hash three[] = {a, b, c};
  EXPECT_EQ(MerkleRoot(three, fill), Pair(Pair(a, b), Pair(c, fill)));
}

TEST(Merkle, ZeroSubtreeRoot) {
  EXPECT_EQ(ZeroSubtreeRoot(1), kZeroHash);
  EXPECT_EQ(ZeroSubtreeRoot(2), Pair(kZeroHash, kZeroHash));
  EXPECT_EQ(ZeroSubtreeRoot(4), Pair(ZeroSubtreeRoot(2), ZeroSubtreeRoot(2)));
}

TEST(Merkle, SmallFileRootIsTheHashOfItsBytes) {
  for (std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t(kBlockSize)}) {
    const std::string data = RandomData(n, 2);
    auto t = FileTree(BlockHashes(data), static_cast<std::int64_t>(n), MiB);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->PiecesRoot, S(H(data))) << n;
    EXPECT_TRUE(t->PieceLayer.empty());
  }
}

TEST(Merkle, ThreeBlocksInOnePiece) {
  const std::string data = RandomData(3 * kBlockSize, 3);
  auto leaves = BlockHashes(data);
  auto t = FileTree(leaves, static_cast<std::int64_t>(data.size()), MiB);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->PiecesRoot, S(Pair(Pair(leaves[0], leaves[1]), Pair(leaves[2], kZeroHash))));
}

TEST(Merkle, EmptyFileHasNoTree) {
  auto t = FileTree({}, 0, MiB);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->PiecesRoot.empty());
  EXPECT_TRUE(t->PieceLayer.empty());
  auto l = Layers({}, 0, MiB);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "no blocks to build a tree from");
}

TEST(Merkle, ExactlyOnePieceHasNoLayer) {
  const std::int64_t pl = 4 * kBlockSize;
  const std::string data = RandomData(pl, 4);
  auto t = FileTree(BlockHashes(data), pl, pl);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->PieceLayer.empty());
  EXPECT_EQ(t->PiecesRoot, S(PieceRootOf(data, pl)));
}

TEST(Merkle, OneByteOverAPieceMakesTwoPieces) {
  const std::int64_t pl = 4 * kBlockSize;
  const std::string data = RandomData(pl + 1, 5);
  auto t = FileTree(BlockHashes(data), pl + 1, pl);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->PieceLayer.size(), 64u);
  const Hash last = H(data.substr(pl));
  const Hash second = Pair(Pair(last, kZeroHash), Pair(kZeroHash, kZeroHash));
  EXPECT_EQ(t->PieceLayer.substr(32), S(second));
  EXPECT_EQ(t->PieceLayer.substr(0, 32), S(PieceRootOf(data.substr(0, pl), pl)));
  EXPECT_EQ(t->PieceLayer.substr(32), S(PieceRootOf(data.substr(pl), pl)));
}

TEST(Merkle, PiecesRootDoesNotDependOnThePieceLength) {
  const std::string data = RandomData(5 * kBlockSize + 7, 6);
  auto leaves = BlockHashes(data);
  const auto len = static_cast<std::int64_t>(data.size());
  auto small = FileTree(leaves, len, kBlockSize);
  auto big = FileTree(leaves, len, 2 * kBlockSize);
  auto whole = FileTree(leaves, len, MiB);
  ASSERT_TRUE(small && big && whole);
  EXPECT_EQ(small->PiecesRoot, whole->PiecesRoot);
  EXPECT_EQ(big->PiecesRoot, whole->PiecesRoot);
  EXPECT_EQ(small->PieceLayer.size(), 6 * 32u);
  EXPECT_EQ(big->PieceLayer.size(), 3 * 32u);
  EXPECT_NE(small->PieceLayer, big->PieceLayer);
}

TEST(Merkle, LayersEndAtTheRootAndHoldThePieceRoots) {
  const std::int64_t pl = 2 * kBlockSize;
  const std::string data = RandomData(5 * kBlockSize, 7);  // three pieces, padded to four
  auto leaves = BlockHashes(data);
  auto layers = Layers(leaves, static_cast<std::int64_t>(data.size()), pl);
  auto tree = FileTree(leaves, static_cast<std::int64_t>(data.size()), pl);
  ASSERT_TRUE(layers && tree);
  ASSERT_EQ(layers->size(), 4u);
  EXPECT_EQ((*layers)[0].size(), 8u);
  ASSERT_EQ((*layers)[1].size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(S((*layers)[1][i]), tree->PieceLayer.substr(32 * i, 32));
  EXPECT_EQ((*layers)[1][3], ZeroSubtreeRoot(2));
  ASSERT_EQ(layers->back().size(), 1u);
  EXPECT_EQ(S(layers->back()[0]), tree->PiecesRoot);

  auto one = Layers(leaves, static_cast<std::int64_t>(data.size()), MiB);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->front().size(), 8u);
  EXPECT_EQ(S(one->back()[0]), tree->PiecesRoot);
}

TEST(Merkle, BadPieceLengthsAreRefused) {
  const auto leaves = BlockHashes("x");
  for (std::int64_t pl : {std::int64_t{0}, std::int64_t{8192}, std::int64_t{49152}, std::int64_t{-16384}}) {
    const std::string want =
        "piece length " + std::to_string(pl) + " must be a power-of-two multiple of 16384";
    auto t = FileTree(leaves, 1, pl);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), want);
    auto l = Layers(leaves, 1, pl);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), want);
  }
}

TEST(Merkle, PieceLengthRule) {
  struct Case {
    std::int64_t length, want;
  } cases[] = {
      {0, MiB},          {1, MiB},           {2 * GiB, MiB},       {2 * GiB + 1, 2 * MiB},
      {3 * GiB, 2 * MiB}, {32 * GiB, 16 * MiB}, {40 * GiB, 16 * MiB}, {64 * GiB, 16 * MiB},
  };
  for (const auto& c : cases) EXPECT_EQ(PieceLengthFor(c.length), c.want) << c.length;
}

TEST(Merkle, HashBlocksFileStreamsTheFile) {
  TempDir dir;
  const std::string data = RandomData(3 * kBlockSize + 5, 8);
  const std::string path = dir.Path() + "/f";
  ASSERT_TRUE(base::WriteFile(path, data));
  auto got = HashBlocksFile(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Length, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(got->Leaves, BlockHashes(data));

  ASSERT_TRUE(base::WriteFile(path, ""));
  auto empty = HashBlocksFile(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Length, 0);
  EXPECT_TRUE(empty->Leaves.empty());

  auto missing = HashBlocksFile(dir.Path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("missing"), std::string::npos);
}

// libtorrent's trees of the files in folder at one piece length, by file name.
nlohmann::json LibtorrentTrees(std::int64_t piece_length, const std::string& folder) {
  auto r = zelt::testkit::RunProgram(
      {"/usr/bin/python3", std::string(MERKLE_TEST_DIR) + "/libtorrent_tree.py", std::to_string(piece_length), folder});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

void ExpectSameAsLibtorrent(const std::string& folder, std::int64_t piece_length) {
  const nlohmann::json want = LibtorrentTrees(piece_length, folder);
  ASSERT_TRUE(want.is_object());
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name + " at piece length " + std::to_string(piece_length));
    auto hashed = HashBlocksFile(entry.path().string());
    ASSERT_TRUE(hashed);
    auto tree = FileTree(hashed->Leaves, hashed->Length, piece_length);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(want.contains(name));
    EXPECT_EQ(want[name]["length"].get<std::int64_t>(), hashed->Length);
    EXPECT_EQ(util::ToHex(tree->PiecesRoot), want[name]["root"].get<std::string>());
    EXPECT_EQ(util::ToHex(tree->PieceLayer), want[name]["layer"].get<std::string>());
    ++files;
  }
  EXPECT_EQ(files, static_cast<int>(want.size()));
}

class AgainstLibtorrent : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELT_NEED(zelt::testkit::Libtorrent());
  }
};

TEST_F(AgainstLibtorrent, SmallFilesAtTheirPieceLengthAndAtOneBlock) {
  TempDir dir;
  const std::int64_t sizes[] = {0, 1, kBlockSize, kBlockSize + 1, MiB, 3 * MiB + MiB / 2 + 3};
  int i = 0;
  for (std::int64_t n : sizes) {
    ASSERT_TRUE(base::WriteFile(dir.Path() + "/f" + std::to_string(i) + "-" + std::to_string(n),
                                RandomData(static_cast<std::size_t>(n), 100 + i)));
    ++i;
  }
  // Every one of these sizes takes the 1 MiB piece length of a new blob.
  ExpectSameAsLibtorrent(dir.Path(), PieceLengthFor(3 * MiB + MiB / 2 + 3));
  ExpectSameAsLibtorrent(dir.Path(), kBlockSize);
  ExpectSameAsLibtorrent(dir.Path(), 4 * kBlockSize);
}

TEST_F(AgainstLibtorrent, FileThatNeedsADoubledPieceLength) {
  TempDir dir;
  const std::int64_t size = 2 * GiB + 1;
  ASSERT_EQ(PieceLengthFor(size), 2 * MiB);
  // Sparse, with random stretches so that pieces differ.
  const std::string path = dir.Path() + "/big";
  const int fd = base::OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  std::filesystem::resize_file(base::FsPath(path), static_cast<std::uintmax_t>(size));
  unsigned seed = 200;
  for (std::int64_t off : {std::int64_t{0}, 5 * MiB + 123, GiB, 2 * GiB - 150000}) {
    ASSERT_TRUE(base::PwriteAll(fd, RandomData(100000, seed++), off));
  }
  ASSERT_TRUE(base::PwriteAll(fd, "z", size - 1));
  ::close(fd);
  ExpectSameAsLibtorrent(dir.Path(), PieceLengthFor(size));
}

}  // namespace
}  // namespace kestrune::merkle
