/*
 * Both directions work one code point at a time, with DecodeRune and AppendRune handling the UTF-8
 * side and the surrogate arithmetic done here. The Windows pair adds no conversion of its own and
 * relies on wchar_t being 16 bits wide.
 */
#include "base/wide.h"

#include "base/utf8.h"

namespace base {

std::u16string Utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t width = 0;
    char32_t r = DecodeRune(s, &width);
    s.remove_prefix(width);
    // U+1F4C1 leaves 0xF4C1, whose top bits 0x3D give 0xD83D and low ten bits 0xC1 give 0xDCC1.
    if (r >= 0x10000) {
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
  }
  return out;
}

std::string Utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    // The size check comes before s[i + 1], so a high surrogate at the end falls through to the
    // replacement branch.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = kRuneError;
    }
    AppendRune(out, r);
  }
  return out;
}

#ifdef _WIN32
std::wstring Wide(std::string_view s) {
  const std::u16string u = Utf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view s) {
  return Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}
#endif

}  // namespace base
