#pragma once
// BitTorrent v2 (BEP 52) merkle hashing of files: SHA-256 trees with two
// children a node over 16 KiB blocks. The pieces root in lower-case hex is a
// blob's identity everywhere in the engine. Every function is pure.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::merkle {

inline constexpr std::int64_t kBlockSize = 16384;

using Hash = std::array<std::uint8_t, 32>;

// The padding leaf of every tree: 32 zero bytes.
inline constexpr Hash kZeroHash{};

// A file's pieces root and piece layer.
struct Tree {
  std::string PiecesRoot;  // 32 bytes; empty for a file of length 0
  std::string PieceLayer;  // the piece roots in order, 32 bytes each; empty for a one-piece file
};

// The leaf hashes of a file and its length in bytes.
struct FileHashes {
  std::vector<Hash> Leaves;
  std::int64_t Length = 0;
};

// The SHA-256 of each 16 KiB block of data (a short last block as it is);
// empty data gives no hashes.
std::vector<Hash> BlockHashes(std::string_view data);

// BlockHashes of a file, read as a stream through one 16 KiB buffer. Gives the
// failure to open or read the file.
base::Result<FileHashes> HashBlocksFile(const std::string& path);

// The root of leaves padded with fill to a power of two; an empty list gives
// fill and a single leaf is its own root.
Hash MerkleRoot(std::span<const Hash> leaves, const Hash& fill);

// The root of a tree of n zero leaves (n a power of two; 1 gives the zero hash).
Hash ZeroSubtreeRoot(std::int64_t n);

// The root of one piece (a full one, or a file's shorter last piece): its block
// hashes padded with zero hashes to piece_length / 16 KiB leaves.
Hash PieceRootOf(std::string_view piece, std::int64_t piece_length);

// A file's tree from its leaf hashes. Fails for a piece length that is not a
// power of two of at least 16 KiB.
base::Result<Tree> FileTree(std::span<const Hash> leaves, std::int64_t length,
                            std::int64_t piece_length);

// Every level of a file's tree, leaves (padded with zero hashes) first and the
// one-hash root level last. Fails for a bad piece length and for a file without
// blocks.
base::Result<std::vector<std::vector<Hash>>> Layers(std::span<const Hash> leaves,
                                                    std::int64_t length,
                                                    std::int64_t piece_length);

// Largest piece length a transfer accepts; no blob of this system has more.
inline constexpr std::int64_t kMaxTransferPieceLength = 16 << 20;

// Whether a blob of this piece length can be seeded or fetched: a
// power-of-two multiple of 16 KiB up to kMaxTransferPieceLength, else the
// failure "piece length %d must be a power-of-two multiple of 16384".
base::Result<void> CheckTransferPieceLength(std::int64_t piece_length);

// The piece length of a new blob of file_length bytes: 1 MiB, doubled while
// below 16 MiB and the file would have more than 2048 pieces.
std::int64_t PieceLengthFor(std::int64_t file_length);

// The hash as a byte string.
inline std::string Bytes(const Hash& h) { return std::string(h.begin(), h.end()); }

}  // namespace kestrune::merkle
