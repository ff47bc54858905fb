/*
 * Hashes data block by block with SHA-256 and folds the leaf hashes pairwise into binary trees.
 * Leaves come from memory or from a file, and the tree functions work on those leaves alone,
 * without the data. Levels are padded to a power of two, with the zero hash among leaves and with
 * the root of a zero-filled piece among piece roots. Because of that, FileTree and Layers reach
 * the same root for the same input.
 */
#include "engine/merkle/merkle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "base/fd.h"
#include "base/os_file.h"

namespace kestrune::merkle {

namespace {

// The parts together must fit the buffer of two hashes; nothing checks this. Callers pass a left
// and a right child, and their order changes the result.
Hash sha(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::uint8_t buf[2 * sizeof(Hash)];
  std::size_t n = 0;
  for (auto p : parts) {
    std::memcpy(buf + n, p.data(), p.size());
    n += p.size();
  }
  Hash out;
  SHA256(buf, n, out.data());
  return out;
}

Hash Leaf(const void* data, std::size_t n) {
  Hash out;
  SHA256(static_cast<const unsigned char*>(data), n, out.data());
  return out;
}

// A power of two has a single bit, which the mask clears: 32768 & 32767 is 0, but 49152 & 49151 is
// 32768. Zero would pass the mask too, so the lower bound is needed.
bool ValidPieceLength(std::int64_t pl) { return pl >= kBlockSize && (pl & (pl - 1)) == 0; }

std::unexpected<base::Error> PieceLengthError(std::int64_t pl) {
  return base::Errorf("piece length {} must be a power-of-two multiple of {}", pl, kBlockSize);
}

// 5 gives 8, 8 stays 8, and 0 gives 1.
std::size_t NextPow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Replaces a level by the hashes of its adjacent pairs.
std::vector<Hash> Up(const std::vector<Hash>& level) {
  // Needs an even level, since an odd last hash would be dropped; callers pad to a power of two
  // first.
  std::vector<Hash> next(level.size() / 2);
  for (std::size_t i = 0; i < next.size(); ++i) next[i] = sha({level[2 * i], level[2 * i + 1]});
  return next;
}

using base::Fd;

}  // namespace

// Adds an upper limit that FileTree and Layers do not apply.
base::Result<void> CheckTransferPieceLength(std::int64_t piece_length) {
  if (!ValidPieceLength(piece_length) || piece_length > kMaxTransferPieceLength) {
    return PieceLengthError(piece_length);
  }
  return base::Ok();
}

std::vector<Hash> BlockHashes(std::string_view data) {
  std::vector<Hash> out;
  out.reserve((data.size() + kBlockSize - 1) / kBlockSize);
  for (std::size_t off = 0; off < data.size(); off += kBlockSize) {
    // The last block is hashed at its real length, not filled up with zeros.
    const std::size_t n = std::min<std::size_t>(kBlockSize, data.size() - off);
    out.push_back(Leaf(data.data() + off, n));
  }
  return out;
}

base::Result<FileHashes> HashBlocksFile(const std::string& path) {
  Fd fd(base::OpenFd(path, O_RDONLY));
  if (fd.get() < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  FileHashes out;
  std::vector<std::uint8_t> buf(kBlockSize);
  for (;;) {
    const ssize_t n = base::ReadFull(fd.get(), buf.data(), buf.size());
    if (n < 0) return base::Errorf("read {}: {}", path, std::strerror(errno));
    const auto got = static_cast<std::size_t>(n);
    if (got == 0) break;
    out.Leaves.push_back(Leaf(buf.data(), got));
    out.Length += static_cast<std::int64_t>(got);
    // A short block is the last one. A file that ends on a block boundary leaves through the
    // zero-length read above instead, so no empty leaf is added.
    if (got < buf.size()) break;
  }
  return out;
}

Hash MerkleRoot(std::span<const Hash> leaves, const Hash& fill) {
  if (leaves.empty()) return fill;
  std::vector<Hash> level(leaves.begin(), leaves.end());
  level.resize(NextPow2(level.size()), fill);
  while (level.size() > 1) level = Up(level);
  return level[0];
}

// n counts leaves and should be a power of two: 1 gives the zero hash itself, 4 hashes the value
// with itself twice.
Hash ZeroSubtreeRoot(std::int64_t n) {
  Hash h = kZeroHash;
  for (; n > 1; n /= 2) h = sha({h, h});
  return h;
}

Hash PieceRootOf(std::string_view piece, std::int64_t piece_length) {
  std::vector<Hash> leaves = BlockHashes(piece);
  const auto per_piece = static_cast<std::size_t>(std::max<std::int64_t>(piece_length / kBlockSize, 1));
  // A short piece is padded to the full piece, so its root matches the one FileTree puts in the
  // piece layer of a longer file.
  if (leaves.size() < per_piece) leaves.resize(per_piece, kZeroHash);
  return MerkleRoot(leaves, kZeroHash);
}

base::Result<Tree> FileTree(std::span<const Hash> leaves, std::int64_t length,
                            std::int64_t piece_length) {
  if (!ValidPieceLength(piece_length)) return PieceLengthError(piece_length);
  Tree t;
  if (length == 0) return t;
  // A file of exactly one piece takes the path below and gets no piece layer.
  if (length > piece_length) {
    const auto per_piece = static_cast<std::size_t>(piece_length / kBlockSize);
    std::vector<Hash> roots;
    roots.reserve((leaves.size() + per_piece - 1) / per_piece);
    std::vector<Hash> run;
    for (std::size_t i = 0; i < leaves.size(); i += per_piece) {
      const auto part = leaves.subspan(i, std::min(per_piece, leaves.size() - i));
      run.assign(part.begin(), part.end());
      // With 4 blocks per piece and 10 leaves the runs hold 4, 4 and 2; the last is filled to 4,
      // giving three roots.
      run.resize(per_piece, kZeroHash);
      roots.push_back(MerkleRoot(run, kZeroHash));
    }
    // Those three roots are padded to four. The filler stands for a whole piece of zero leaves, so
    // it must be that subtree's root and not the bare zero hash.
    t.PiecesRoot = Bytes(MerkleRoot(roots, ZeroSubtreeRoot(static_cast<std::int64_t>(per_piece))));
    t.PieceLayer.reserve(roots.size() * sizeof(Hash));
    for (const Hash& r : roots) t.PieceLayer.append(r.begin(), r.end());
    return t;
  }
  t.PiecesRoot = Bytes(MerkleRoot(leaves, kZeroHash));
  return t;
}

base::Result<std::vector<std::vector<Hash>>> Layers(std::span<const Hash> leaves,
                                                    std::int64_t length,
                                                    std::int64_t piece_length) {
  if (!ValidPieceLength(piece_length)) return PieceLengthError(piece_length);
  if (length == 0 || leaves.empty()) return base::Errorf("no blocks to build a tree from");
  std::vector<Hash> level(leaves.begin(), leaves.end());
  if (length > piece_length) {
    const auto per_piece = static_cast<std::size_t>(piece_length / kBlockSize);
    const std::size_t pieces = (level.size() + per_piece - 1) / per_piece;
    // The same 10 leaves make 3 pieces, rounded up to 4, so 16 leaves. The levels returned then
    // hold 16, 8, 4, 2 and 1 hashes, leaves first, and the piece roots are at index 2.
    level.resize(per_piece * NextPow2(pieces), kZeroHash);
  } else {
    level.resize(NextPow2(level.size()), kZeroHash);
  }
  std::vector<std::vector<Hash>> out;
  out.push_back(std::move(level));
  while (out.back().size() > 1) out.push_back(Up(out.back()));
  return out;
}

std::int64_t PieceLengthFor(std::int64_t file_length) {
  constexpr std::int64_t kMaxPieceLength = 16 << 20;
  // Doubles from 1 MiB until the file fits in 2048 pieces or the limit of 16 MiB is reached. 2 GiB
  // stays at 1 MiB, 3 GiB would need 3072 pieces and gets 2 MiB, and above 32 GiB the count
  // exceeds 2048.
  std::int64_t pl = 1 << 20;
  while (pl < kMaxPieceLength && static_cast<double>(file_length) / static_cast<double>(pl) > 2048) pl *= 2;
  return pl;
}

}  // namespace kestrune::merkle
