// The parts of server.h that need no networking library, kept apart so that
// changing them does not rebuild the Beast translation unit.

#include "base/http/server.h"
#include "base/utf8.h"

namespace base::http {

namespace {

// -1 marks a byte that is no hex digit; PercentDecode tests for it before it computes.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns a copy of the first match, so a repeated header yields its earliest value.
std::optional<std::string> FindHeader(const Headers& h, std::string_view name) {
  for (const auto& [key, value] : h) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// Calls f(raw key, raw value or nullopt) for each part of a query, in order,
// until f returns false.
template <typename F>
void EachParam(std::string_view query, F f) {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) continue;
    // Splits at the first = only: "a=b=c" gives the value "b=c". Without one the whole part is the
    // key and value stays nullopt, which f can tell from the zero-length value of "a=".
    auto eq = part.find('=');
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = part.substr(eq + 1);
    if (!f(part.substr(0, eq), value)) return;
  }
}

}  // namespace

std::optional<std::string> Request::Param(std::string_view name) const {
  std::optional<std::string> found;
  EachParam(query, [&](std::string_view key, std::optional<std::string_view> value) {
    // Keys are decoded before the comparison, so "k%20ey" is found as "k ey". Returning false ends
    // the walk at the first match.
    if (PercentDecode(key, true) != name) return true;
    found = value ? PercentDecode(*value, true) : std::string();
    return false;
  });
  return found;
}

std::map<std::string, std::string> Request::Params() const {
  std::map<std::string, std::string> out;
  EachParam(query, [&](std::string_view key, std::optional<std::string_view> value) {
    // try_emplace keeps an existing entry, so the first of several equal keys wins, as in Param.
    out.try_emplace(PercentDecode(key, true), value ? PercentDecode(*value, true) : std::string());
    return true;
  });
  return out;
}

Response Response::Json(int status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Response Response::Text(int status, std::string body, std::string content_type) {
  return Response{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A % without two hex digits after it is copied as written. "%2F" gives 2 * 16 + 15 = 47, the
    // slash. The result is not scanned again, so "%2541" becomes "%41".
    if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The shift below needs an unsigned value: char may be signed, and a negative one would index
    // outside kHex. Byte 0xC3 gives "%C3" from its halves 12 and 3.
    auto u = static_cast<unsigned char>(c);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    }
  }
  return out;
}

}  // namespace base::http
