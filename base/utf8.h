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

// What ToLower makes of a byte that begins no character.
enum class InvalidUTF8 {
  kReplace,  // U+FFFD, as Go does
  kKeep,     // the byte itself, so that byte-wise matching is unchanged
};

// s with every character mapped to its simple lower case, as Go's
// strings.ToLower.
std::string ToLower(std::string_view s, InvalidUTF8 invalid = InvalidUTF8::kReplace);

// The pieces of s between runs of Unicode white space, as Go's strings.Fields.
std::vector<std::string_view> Fields(std::string_view s);

// The fields of s joined by single spaces.
std::string CollapseSpace(std::string_view s);

// s without the characters of cutset at either end (at the front, at the
// back), as Go's strings.Trim, TrimLeft and TrimRight. For sets that a format
// fixes, such as HTTP's " \t"; white space in general is TrimSpace's.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// The white space of C's isspace, for formats that define theirs as ASCII.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// ASCII case only, for protocol names and tokens, file extensions and
// keywords: A-Z and a-z change, every other byte stays as it is.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Whether a and b are the same but for the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
