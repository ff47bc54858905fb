#pragma once
// Every blob is also a one-file BitTorrent v2 torrent: its info dictionary
// and infohash come from its catalogue record, and the peer wire names it by
// the infohash's first 20 bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/sync/seed.h"

namespace kestrune::xfer {

// Bytes of the infohash the peer wire carries and every index uses.
inline constexpr std::size_t kWireInfohash = 20;

// The bencoded v2 info dictionary of a one-file torrent; the name is one key
// of the file tree however it is spelled.
base::Result<std::string> InfoDict(std::string_view name, std::int64_t length, std::int64_t piece_length,
                                   std::string_view pieces_root);

// The SHA-256 of InfoDict: 32 bytes.
base::Result<std::string> InfohashV2(std::string_view name, std::int64_t length, std::int64_t piece_length,
                                     std::string_view pieces_root);

// A SeedFile with those fields; Info holds the info dictionary only when hash
// is hexadecimal of exactly 32 bytes (otherwise it is seeded without metadata).
sync::SeedFile SeedFile(std::string name, std::string path, std::int64_t length, std::int64_t piece_length,
                        std::string_view hash);

// The bencoded .torrent: "info", "piece layers" only for a non-empty layer,
// "nodes" only when contacts are given; no tracker.
base::Result<std::string> TorrentFile(std::string_view name, std::int64_t length, std::int64_t piece_length,
                                      std::string_view pieces_root, std::string_view piece_layer,
                                      const std::vector<std::pair<std::string, int>>& nodes);

// The bytes of a hash text read leniently: hex pairs up to the first
// character that is not a hex digit; a text with none gives half its length
// of zeros. Callers compare roots or infohashes afterwards.
std::string mustHex(std::string_view text);

}  // namespace kestrune::xfer
