/*
 * Walks UTF-8 text one character at a time with utf8proc and builds counting, cutting, trimming,
 * splitting and lower-casing on that walk. StepWidth and DecodeRune settle what a character is: a
 * valid sequence, or a single byte where none begins, so a step over remaining text moves forward
 * and stays inside it. Functions that return views point into their input, which has to outlive
 * them. The ASCII case functions at the end work on bytes and need no decoding.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace base {

namespace {

// Bytes taken by the character at the front of s; an invalid byte is a
// character of its own, as Go's decoder treats it.
std::size_t StepWidth(std::string_view s, bool* valid = nullptr) {
  utf8proc_int32_t rune;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &rune);
  if (valid != nullptr) *valid = n > 0;
  // utf8proc_iterate gives a negative code for an invalid sequence and 0 for no input. Without the
  // step of 1 the loops built on this would stand still or run backward.
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += StepWidth(s.substr(i))) ++count;
  return count;
}

std::string_view TruncateRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops at the end of s too, so an n above the number of characters gives all of s.
  for (; i < s.size() && n > 0; --n) i += StepWidth(s.substr(i));
  return s.substr(0, i);
}

std::string_view TruncateBytes(std::string_view s, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w = StepWidth(s.substr(i));
    // With three characters of 3 bytes each and a limit of 5, the first ends at 3 and the second
    // would end at 6, so 3 bytes are kept.
    if (i + w > max_bytes) break;
    i += w;
  }
  return s.substr(0, i);
}

std::string Ellipsize(std::string_view s, std::size_t n) {
  std::string_view head = TruncateRunes(s, n);
  // head is a prefix of s, so equal sizes mean that nothing was cut. Otherwise the mark comes on
  // top of the n characters, making n + 1.
  if (head.size() == s.size()) return std::string(s);
  std::string out(head);
  out += "…";
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    i += StepWidth(s.substr(i), &valid);
    // Goes by the flag and not by the character, so a U+FFFD properly written out in the text is
    // valid.
    if (!valid) return false;
  }
  return true;
}

char32_t DecodeRune(std::string_view s, std::size_t* width) {
  utf8proc_int32_t r;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &r);
  if (n <= 0) {
    *width = 1;
    // A U+FFFD written out in the text reads as the same value but with width 3, so the width
    // tells the two apart.
    return kRuneError;
  }
  *width = static_cast<std::size_t>(n);
  return static_cast<char32_t>(r);
}

void AppendRune(std::string& out, char32_t r) {
  // Four bytes hold the longest UTF-8 form. For a value above U+10FFFF the encoder returns 0 and
  // nothing is appended.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends just before U+200B, the zero-width space, which is not white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t w;
    if (!IsSpace(DecodeRune(s.substr(begin), &w))) break;
    begin += w;
  }
  // Moves to just past each character that is not white space, so white space inside the text
  // stays. When there is nothing else, begin is already at the end and the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t w;
    const bool space = IsSpace(DecodeRune(s.substr(i), &w));
    i += w;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s, InvalidUTF8 invalid) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += ToLowerASCII(static_cast<char>(c));
      ++i;
      continue;
    }
    bool valid;
    StepWidth(s.substr(i), &valid);
    // Has to come before DecodeRune, which reads the byte as U+FFFD. Under kReplace it goes on to
    // there, and the one byte becomes three in out.
    if (!valid && invalid == InvalidUTF8::kKeep) {
      out += s[i++];
      continue;
    }
    std::size_t w;
    const char32_t r = DecodeRune(s.substr(i), &w);
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += w;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise this is where the open one begins.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    const bool space = IsSpace(DecodeRune(s.substr(i), &w));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  // A field that runs to the end of s meets no white space to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view f : Fields(s)) {
    // Fields yields no empty pieces, so an empty out means that this is the first one.
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

namespace {

// Compares whole characters, so a lone byte in the cutset does not match inside a longer
// character. An empty cutset matches nothing.
bool InCutset(char32_t r, std::string_view cutset) {
  for (std::size_t i = 0; i < cutset.size();) {
    std::size_t w;
    if (DecodeRune(cutset.substr(i), &w) == r) return true;
    i += w;
  }
  return false;
}

// The character at the back of s and its width, read as Go's
// DecodeLastRuneInString reads it.
char32_t DecodeLastRune(std::string_view s, std::size_t* width) {
  // Needs a non-empty s, or the subtraction wraps round; both trims check this first. The loop
  // steps back over at most three continuation bytes to where a character could begin.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t w;
  const char32_t r = DecodeRune(s.substr(start), &w);
  // The character found has to reach exactly to the end. In e2 80 9d 80 the one at the front takes
  // 3 of the 4 bytes, so the last byte is invalid on its own.
  if (start + w != s.size()) {
    *width = 1;
    return kRuneError;
  }
  *width = w;
  return r;
}

}  // namespace

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    std::size_t w;
    if (!InCutset(DecodeRune(s, &w), cutset)) break;
    s.remove_prefix(w);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    std::size_t w;
    if (!InCutset(DecodeLastRune(s, &w), cutset)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Changing ASCII case keeps the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace base
