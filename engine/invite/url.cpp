/*
 * Splits a URL into its parts, and decodes or writes percent escapes. ParseURL cuts the text from
 * the outside in: fragment, scheme, query, authority, and what is left is the path. The query
 * stays undecoded in the result, because ParseQuery has to split on '&' and '=' before it decodes.
 * Escaped reads a single escape for both Unescape and CheckHost. Failures come back as error
 * values, except in ParseQuery, which drops a bad pair and goes on.
 */
#include "engine/invite/url_internal.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "engine/util/hex.h"

namespace kestrune::invite::detail {

namespace {

// The byte of the escape "%XX" at s[i], or nullopt when it is broken.
std::optional<unsigned char> Escaped(std::string_view s, std::size_t i) {
  // Both digits must be there: in "a%4" the '%' is at 1, and 1 + 2 reaches the size 3, so the
  // escape counts as broken.
  if (i + 2 >= s.size()) return std::nullopt;
  auto b = util::FromHex(s.substr(i + 1, 2));
  if (!b) return std::nullopt;
  return static_cast<unsigned char>((*b)[0]);
}

// The cast matters: std::isalnum is undefined for most negative values, which bytes from 0x80 up
// are where char is signed.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// substr clips at the end of the text, so a cut-off escape is quoted as far as it goes, and at
// most three bytes of the URL reach the message.
std::unexpected<base::Error> BadEscape(std::string_view s, std::size_t i) {
  return base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  // A lone ":" passes too, since all_of holds for an empty range.
  return p[0] == ':' && std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters a host may hold as they are (Go's shouldEscape for hosts).
bool HostChar(char c) {
  return IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Checks the authority without changing or decoding it. In a bracketed host the port is looked for
// after the last ']', so the colons inside "[::1]:80" are not taken for its start; otherwise the
// last ':' starts it. An empty host passes.
base::Result<void> CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t end = host.rfind(']');
    if (end == std::string_view::npos) return base::Errorf("missing ']' in host");
    if (!ValidOptionalPort(host.substr(end + 1))) {
      return base::Errorf("invalid port {} after host", base::Quote(host.substr(end + 1)));
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) {
      return base::Errorf("invalid port {} after host", base::Quote(host.substr(colon)));
    }
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      // Only non-ASCII bytes and the percent sign itself may be escaped in a host.
      const auto b = Escaped(host, i);
      if (!b || (*b < 0x80 && *b != '%')) return BadEscape(host, i);
      i += 2;
    } else if (!HostChar(c)) {
      return base::Errorf("invalid character {} in host name", base::Quote(std::string_view(&c, 1)));
    }
  }
  return base::Ok();
}

}  // namespace

// Works in one pass, so a decoded byte is not looked at again: "%2541" gives "%41", not "A". The
// result is plain bytes, with no check that they are UTF-8.
base::Result<std::string> Unescape(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const auto b = Escaped(s, i);
      if (!b) return BadEscape(s, i);
      out += static_cast<char>(*b);
      i += 2;
    } else {
      out += form && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::Errorf("invalid control character in URL");
  }
  if (raw.empty()) return base::Errorf("empty url");
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so that a ':', '?' or '/' inside it is not taken for a delimiter of
  // the URL.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return std::unexpected(frag.error());
    u.Fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // A scheme is a letter, then letters, digits, '+', '-' or '.', up to ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (IsAlnum(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Errorf("missing protocol scheme");
      u.Scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Cut before the check, so that "u@h:1" is checked and stored as "h:1".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (auto h = CheckHost(authority); !h) return std::unexpected(h.error());
    u.Host = std::string(authority);
  }
  auto path = Unescape(rest, false);
  if (!path) return std::unexpected(path.error());
  // Both forms are kept because decoding loses a distinction: "a%2Fb" and "a/b" share a Path but
  // differ in RawPath.
  u.RawPath = std::string(rest);
  u.Path = std::move(*path);
  return u;
}

// Values of a repeated key keep the order of the text: "a=1&b=2&a=3" gives a the values "1" and
// "3". Empty pairs and pairs holding a ';' are skipped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The first '=' splits the pair, so "t=a=b" has the value "a=b"; a pair without one is a key
    // with an empty value.
    const std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (key && value) out[*key].push_back(std::move(*value));
  }
  return out;
}

// '/' and '%' are among the escaped bytes, so the result stays one segment and Unescape with form
// false gives s back: "a/b%" becomes "a%2Fb%25".
std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || std::string_view("-_.~:&=+$@").find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    // Unsigned before the shift, since a negative char would index outside kHex; byte 0xE9 gives
    // 14 and 9, hence "%E9".
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 0x0f];
  }
  return out;
}

}  // namespace kestrune::invite::detail
