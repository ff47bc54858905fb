#include "engine/jsonkey/jsonkey.h"

#include <charconv>
#include <cstring>

#include "base/utf8.h"

namespace kestrune::jsonkey {
namespace {

// The index just past the closing quote of the string whose opening quote is
// at open; doc.size() when it is not closed. A quote is escaped when an odd
// run of backslashes stands before it inside the string, which is what
// stepping over each backslash with the byte after it comes to.
std::size_t SkipString(std::string_view doc, std::size_t open) {
  const char* p = doc.data();
  const std::size_t n = doc.size();
  for (std::size_t i = open + 1; i < n;) {
    const void* q = std::memchr(p + i, '"', n - i);
    if (q == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    std::size_t run = 0;
    while (at - run > open + 1 && p[at - run - 1] == '\\') ++run;
    if (run % 2 == 0) return at + 1;
    i = at + 1;
  }
  return n;
}

std::size_t SkipContainer(std::string_view doc, std::size_t start) {
  const char* p = doc.data();
  const std::size_t n = doc.size();
  std::size_t depth = 0;
  for (std::size_t i = start; i < n;) {
    const char c = p[i];
    if (c == '"') {
      i = SkipString(doc, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return n;
}

// The four hex digits at s[at..at+4) as a number, or -1.
long Hex4(std::string_view s, std::size_t at) {
  if (s.size() - at < 4) return -1;
  const char* digits = s.data() + at;
  unsigned v = 0;
  const auto [end, err] = std::from_chars(digits, digits + 4, v, 16);
  if (err != std::errc() || end != digits + 4) return -1;
  return static_cast<long>(v);
}

// r in UTF-8 at out; the number of bytes.
std::size_t EncodeRune(char32_t r, char* out) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Decodes body, the bytes between a JSON string's quotes, handing the text to
// put piece by piece (put returns false to stop). False when body is not a
// valid string's inside (an unescaped quote or control byte, a bad or cut-off
// escape, a lone surrogate, invalid UTF-8) or when put stopped.
template <class Put>
bool Unescape(std::string_view body, Put&& put) {
  std::size_t run = 0;  // start of the bytes not yet handed on
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '"' || c < 0x20) return false;
    if (c >= 0x80) {
      std::size_t width;
      if (base::DecodeRune(body.substr(i), &width) == base::kRuneError && width == 1) return false;
      i += width;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i > run && !put(body.substr(run, i - run))) return false;
    if (i + 1 >= body.size()) return false;
    char buf[4];
    std::size_t len = 1;
    std::size_t used = 2;
    switch (body[i + 1]) {
      case '"': buf[0] = '"'; break;
      case '\\': buf[0] = '\\'; break;
      case '/': buf[0] = '/'; break;
      case 'b': buf[0] = '\b'; break;
      case 'f': buf[0] = '\f'; break;
      case 'n': buf[0] = '\n'; break;
      case 'r': buf[0] = '\r'; break;
      case 't': buf[0] = '\t'; break;
      case 'u': {
        long r = Hex4(body, i + 2);
        if (r < 0 || (r >= 0xDC00 && r <= 0xDFFF)) return false;
        used = 6;
        if (r >= 0xD800 && r <= 0xDBFF) {
          if (body.size() - i < 12 || body[i + 6] != '\\' || body[i + 7] != 'u') return false;
          const long low = Hex4(body, i + 8);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        }
        len = EncodeRune(static_cast<char32_t>(r), buf);
        break;
      }
      default:
        return false;
    }
    if (!put(std::string_view(buf, len))) return false;
    i += used;
    run = i;
  }
  return i == run || put(body.substr(run));
}

// Whether the raw bytes of a key, between its quotes, decode to key.
bool KeyMatches(std::string_view raw, std::string_view key) {
  // Escapes only ever shorten a text, so a shorter raw key cannot match.
  if (raw.size() < key.size()) return false;
  if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) return raw == key;
  std::size_t at = 0;
  const bool ok = Unescape(raw, [&](std::string_view piece) {
    if (key.substr(at, piece.size()) != piece) return false;
    at += piece.size();
    return true;
  });
  return ok && at == key.size();
}

}  // namespace

std::size_t SkipValue(std::string_view doc, std::size_t start) {
  const std::size_t n = doc.size();
  if (start >= n) return n;
  switch (doc[start]) {
    case '"':
      return SkipString(doc, start);
    case '{':
    case '[':
      return SkipContainer(doc, start);
    default:
      for (std::size_t i = start; i < n; ++i)
        if (doc[i] == ',' || doc[i] == ']' || doc[i] == '}') return i;
      return n;
  }
}

Occurrences TopLevelValue(std::string_view doc, std::string_view key) {
  Occurrences out;
  const std::size_t n = doc.size();
  if (n == 0 || doc[0] != '{') return out;
  std::size_t i = 1;
  while (i < n && doc[i] == '"') {
    const std::size_t close = SkipString(doc, i);
    if (close >= n || doc[close] != ':') break;
    const std::size_t start = close + 1;
    const std::size_t end = SkipValue(doc, start);
    if (end == start) break;
    if (KeyMatches(doc.substr(i + 1, close - i - 2), key) && out.Count++ == 0)
      out.Value = doc.substr(start, end - start);
    if (end >= n || doc[end] != ',') break;
    i = end + 1;
  }
  return out;
}

std::optional<std::string> StringValue(std::string_view doc, std::string_view key) {
  const Occurrences found = TopLevelValue(doc, key);
  const std::string_view v = found.Value;
  if (found.Count != 1 || v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string text;
  text.reserve(v.size() - 2);
  const bool ok = Unescape(v.substr(1, v.size() - 2), [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace kestrune::jsonkey
