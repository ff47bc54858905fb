#include "internal/question/text.h"

#include <charconv>

#include <utf8proc.h>

namespace zelt::question::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The character at the front of s and its width; an invalid byte reads as
// U+FFFD of width 1.
char32_t Decode(std::string_view s, std::size_t* width) {
  utf8proc_int32_t r;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &r);
  if (n <= 0) {
    *width = 1;
    return kReplacement;
  }
  *width = static_cast<std::size_t>(n);
  return static_cast<char32_t>(r);
}

void Append(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t w;
    if (!IsSpace(Decode(s.substr(begin), &w))) break;
    begin += w;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t w;
    bool space = IsSpace(Decode(s.substr(i), &w));
    i += w;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    std::size_t w;
    char32_t r = Decode(s.substr(i), &w);
    Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += w;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    bool space = IsSpace(Decode(s.substr(i), &w));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<std::int64_t> Atoi(std::string_view s) {
  // from_chars reads a leading '-' but no '+'.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  std::int64_t v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Normalise(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : ToLower(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

namespace {

bool IsLabelWord(std::string_view w) {
  static constexpr std::string_view kLabels[] = {"multiple", "choice", "question", "q",
                                                 "no",       "number", "item",     "part"};
  for (auto l : kLabels)
    if (w == l) return true;
  return false;
}

bool IsNumber(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string StripLabel(std::string_view normalised) {
  std::size_t pos = 0;
  std::size_t labels = 0;
  while (pos < normalised.size()) {
    std::size_t end = normalised.find(' ', pos);
    if (end == std::string_view::npos) end = normalised.size();
    std::string_view word = normalised.substr(pos, end - pos);
    if (!IsLabelWord(word) && !IsNumber(word)) break;
    ++labels;
    pos = end + 1;
  }
  if (labels > 0 && pos < normalised.size() && normalised.size() - pos > 23)
    return std::string(normalised.substr(pos));
  return std::string(normalised);
}

std::unordered_set<std::string> WordSet(std::string_view s) {
  std::unordered_set<std::string> out;
  const std::string normalised = Normalise(s);
  for (auto w : Fields(normalised)) out.emplace(w);
  return out;
}

}  // namespace zelt::question::text
