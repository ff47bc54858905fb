#pragma once
// The BitTorrent peer wire's constants, in one place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::wire {

// Message ids.
inline constexpr std::uint8_t kChoke = 0;
inline constexpr std::uint8_t kUnchoke = 1;
inline constexpr std::uint8_t kInterested = 2;
inline constexpr std::uint8_t kBitfield = 5;
inline constexpr std::uint8_t kRequest = 6;
inline constexpr std::uint8_t kPiece = 7;
inline constexpr std::uint8_t kExtended = 20;
inline constexpr std::uint8_t kHashRequest = 21;
inline constexpr std::uint8_t kHashes = 22;
inline constexpr std::uint8_t kHashReject = 23;

// Extension message id of the extension handshake.
inline constexpr std::uint8_t kExtHandshakeID = 0;

// The handshake: 19, the protocol name, 8 reserved bytes, infohash, peer id.
inline constexpr std::string_view kProtocolHeader = "\x13" "BitTorrent protocol";
inline constexpr std::size_t kHandshakeLen = 68;
inline constexpr std::size_t kReservedOffset = 20;
inline constexpr std::size_t kInfohashOffset = 28;
inline constexpr std::size_t kPeerIDOffset = 48;
inline constexpr std::size_t kIDLen = 20;  // infohash and peer id
// The extension-protocol bit: reserved byte 25 is 0x10.
inline constexpr std::size_t kExtensionByte = 25;
inline constexpr std::uint8_t kExtensionBit = 0x10;

// Longest frame accepted: 32 MiB.
inline constexpr std::uint32_t kMaxMessage = 33554432;

// Every peer id sent starts with this client prefix.
inline constexpr std::string_view kPeerIDPrefix = "-LD7552-";
// The blob fetcher's fixed 12 characters after the prefix; never changed, so
// that peers can tell the fetcher apart over time.
inline constexpr std::string_view kFetcherTag = "KestruneXfer";
// The client version text of the extension handshake.
inline constexpr std::string_view kClientVersion = "kestrune 0.1";

// Extension names the engine announces.
inline constexpr std::string_view kExtMetadata = "ut_metadata";
inline constexpr std::string_view kExtPex = "ut_pex";

// The prefix followed by 12 bytes from the secure random source.
base::Result<std::string> FreshPeerID();
// The prefix followed by the fetcher's tag.
std::string FetcherPeerID();

}  // namespace kestrune::wire
