#pragma once
// UTF-8 helpers that never split a character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// What an invalid byte reads as.
inline constexpr char32_t kRuneError = 0xFFFD;

// The character at the front of s and its width in bytes; an invalid byte (or
// an empty s) reads as kRuneError of width 1.
char32_t DecodeRune(std::string_view s, std::size_t* width);

// r written out in UTF-8 at the end of out.
void AppendRune(std::string& out, char32_t r);

// Unicode white space, as Go's unicode.IsSpace.
bool IsSpace(char32_t r);

// s without Unicode white space at either end, as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);

// s with every character mapped to its simple lower case, as Go's
// strings.ToLower; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// The pieces of s between runs of Unicode white space, as Go's strings.Fields.
std::vector<std::string_view> Fields(std::string_view s);

}  // namespace base
