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
  for (; i < s.size() && n > 0; --n) i += StepWidth(s.substr(i));
  return s.substr(0, i);
}

std::string_view TruncateBytes(std::string_view s, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w = StepWidth(s.substr(i));
    if (i + w > max_bytes) break;
    i += w;
  }
  return s.substr(0, i);
}

std::string Ellipsize(std::string_view s, std::size_t n) {
  std::string_view head = TruncateRunes(s, n);
  if (head.size() == s.size()) return std::string(s);
  std::string out(head);
  out += "…";
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool valid;
    i += StepWidth(s.substr(i), &valid);
    if (!valid) return false;
  }
  return true;
}

}  // namespace base
