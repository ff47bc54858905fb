#pragma once
// Lower-case hexadecimal, the engine's spelling of hashes, keys and ids.

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::util {

// The bytes as lower-case hexadecimal, two digits a byte.
std::string ToHex(std::string_view bytes);

// The bytes of a hexadecimal text (either case); nullopt for an odd length or
// a character that is not a hex digit.
std::optional<std::string> FromHex(std::string_view hex);

// True when s is exactly n lower-case hexadecimal digits.
bool IsLowerHex(std::string_view s, std::size_t n);

// True when s can name a blob or file: exactly 64 lower-case hex digits. Only
// such a text may become part of a path.
inline bool IsHash(std::string_view s) { return IsLowerHex(s, 64); }

}  // namespace kestrune::util
