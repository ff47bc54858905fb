#pragma once
// Blob seeding on the peer server: a local blob offered to BitTorrent peers
// as a one-file v2 torrent, and the few helpers that side shares.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/merkle/merkle.h"

namespace kestrune::sync {

// A blob's merkle layers, computed once on the first hash request.
struct hashTree {
  std::vector<std::vector<merkle::Hash>> layers;  // 16 KiB block hashes first, the pieces root last
  bool built = false;
};

// One blob offered to BitTorrent peers; a connection owns its copy.
struct SeedFile {
  std::string Name;
  std::string Path;
  std::int64_t Length = 0;
  std::int64_t PieceLength = 0;
  std::string Info;  // the bencoded v2 info dictionary; empty seeds without metadata
  hashTree tree;
};

// A peer to tell a seeded peer about.
struct PexPeer {
  std::string Host;
  int Port = 0;
};

// A seed slot is waited for this long before the peer is told to wait.
inline constexpr std::chrono::seconds kSeedSlotWait{45};
// Idle time of a seeding connection, and the budget of what one message writes.
inline constexpr std::chrono::seconds kSeedIdle{60};
// Longest block a peer may request.
inline constexpr std::int64_t kMaxRequest = 131072;
// Metadata travels in pieces of this size.
inline constexpr std::int64_t kMetadataPiece = 16384;
// Extension ids this server announces while seeding.
inline constexpr int kSeedMetadataID = 1;
inline constexpr int kSeedPexID = 2;

// The id a peer's extension handshake announces under "m" for name; -1 when
// the payload is not a dictionary, "m" is not one or the entry is no integer.
std::int64_t peerExtID(std::string_view payload, std::string_view name);

// Whether a TCP connection to host:port opens within 4 s (closed at once);
// false for a port below 1 or above 65535. A pull asks it of its pusher.
bool dialable(const std::string& host, std::int64_t port);

}  // namespace kestrune::sync
