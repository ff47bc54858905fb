#pragma once
// UTF-8 helpers that never split a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Number of characters (invalid bytes count one each, as Go's range does).
std::size_t RuneCount(std::string_view s);

// The first n characters of s.
std::string_view TruncateRunes(std::string_view s, std::size_t n);

// The longest prefix of s of at most max_bytes that ends on a character boundary.
std::string_view TruncateBytes(std::string_view s, std::size_t max_bytes);

// s cut to n characters with "…" appended when it was longer.
std::string Ellipsize(std::string_view s, std::size_t n);

bool ValidUTF8(std::string_view s);

}  // namespace base
