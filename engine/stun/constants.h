#pragma once
// STUN's fixed numbers (the Binding method of RFC 5389) and the public
// servers asked when nobody names any.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::stun {

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint8_t kFamilyIPv4 = 0x01;
// Reserved byte, family, port and an IPv4 address.
inline constexpr std::size_t kIPv4ValueSize = 8;

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kAttrHeaderSize = 4;
inline constexpr std::size_t kTransactionIDSize = 12;
// No datagram on the paths STUN crosses is longer.
inline constexpr std::size_t kReadBufferSize = 1500;

// Asked in this order.
inline constexpr std::array<std::string_view, 3> kDefaultServers = {
    "stun.l.google.com:19302",
    "stun.cloudflare.com:3478",
    "stun.nextcloud.com:443",
};

// A comma-separated list of host:port that replaces the default servers.
inline constexpr std::string_view kServersEnv = "LIRSO_STUN_SERVERS";

}  // namespace kestrune::stun
