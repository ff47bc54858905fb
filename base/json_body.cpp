#include "base/json_body.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_raw.h"
#include "base/utf8.h"

namespace base {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The code of the escape \uXXXX at s[i]; -1 when none is there.
long Escape(std::string_view s, std::size_t i) {
  if (i > s.size() || s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long r = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    r = r * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
  }
  return r;
}

bool IsHigh(long r) { return r >= 0xD800 && r < 0xDC00; }
bool IsLow(long r) { return r >= 0xDC00 && r < 0xE000; }

// text with its invalid bytes turned into U+FFFD and each lone surrogate
// escape into \ufffd, which the decoder would otherwise refuse. Neither
// change makes valid JSON invalid or invalid JSON valid, so it is made
// without regard to where strings begin and end.
std::string Mend(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      const long r = Escape(text, i);
      const std::size_t n = IsHigh(r) && IsLow(Escape(text, i + 6)) ? 12 : IsHigh(r) || IsLow(r) ? 6 : 2;
      // The byte after a backslash goes with it, so "\\" never starts another escape.
      out.append(n == 6 ? std::string_view("\\ufffd") : text.substr(i, n));
      i += n;
      continue;
    }
    std::size_t width;
    if (DecodeRune(text.substr(i), &width) == kRuneError && width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
  return out;
}

bool NeedsMending(std::string_view text) {
  // Plain ASCII, the usual body, needs no rune-by-rune look.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !ValidUTF8(text)) return true;
  for (std::size_t i = text.find('\\'); i < text.size(); i = text.find('\\', i)) {
    const long r = Escape(text, i);
    if (IsHigh(r) && IsLow(Escape(text, i + 6))) {
      i += 12;
    } else if (IsHigh(r) || IsLow(r)) {
      return true;
    } else {
      i += 2;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> DecodeJSON(std::string_view text) {
  if (!ValidJSON(text)) return Errorf("invalid JSON");
  std::string mended;
  if (NeedsMending(text)) {
    mended = Mend(text);
    text = mended;
  }
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return Errorf("invalid JSON");
  return v;
}

Result<nlohmann::json> ReadJSONBody(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) {
    if (body.empty()) return nlohmann::json::object();
    auto v = DecodeJSON(body);
    if (v && v->is_null()) return nlohmann::json::object();
    if (v && v->is_object()) return v;
  }
  return Errorf("invalid JSON body (or larger than the {}-byte limit)", limit);
}

const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) found = &it.value();
  }
  return found;
}

}  // namespace base
