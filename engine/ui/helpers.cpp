/*
 * Gives the routes one shared way to normalise collection names, turn JSON values into text, read
 * numbers and make random identifiers. The reserved-name checks both go through collectionNamed,
 * so every spelling of a collection meets the same test. jsFilter builds on jsAny and adds only
 * the case of null. Failures take two forms: the random helpers return an error, while the parsing
 * and text helpers fall back to 0 or "". The functions share no mutable state and can be called in
 * any order.
 */
#include "engine/ui/helpers.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gojson.h"
#include "base/http/server.h"
#include "engine/keys/keys.h"
#include "engine/lake/tables/table_names.h"
#include "engine/util/hex.h"

namespace kestrune::ui {

namespace {

constexpr std::array<std::string_view, 4> kReserved = {"_lirso_filters", "_lirso_notebooks", "_kafka_offsets",
                                                       "_lirso_stores"};
constexpr std::string_view kCursors = "pipelines.cursors";

bool apiNamed(std::string_view name) { return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end(); }

}  // namespace

std::string collectionNamed(std::string_view name) {
  std::string out = lake::CollectionName(name);
  // Cuts a fixed 11 characters without looking at them, so it relies on CollectionName ending its
  // result in ".collection".
  out.resize(out.size() - std::string_view(".collection").size());
  return out;
}

bool isAPICollection(std::string_view collection) { return apiNamed(collectionNamed(collection)); }

bool isReserved(std::string_view collection) {
  const std::string name = collectionNamed(collection);
  if (apiNamed(name)) return true;
  // The dot is required after the prefix: "pipelines.cursors.a" is reserved, "pipelines.cursorsa"
  // is not.
  return name == kCursors || (name.starts_with(kCursors) && std::string_view(name).substr(kCursors.size()).starts_with('.'));
}

std::string jsAny(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::GoJSON(v).value_or("");
}

std::string jsFilter(const nlohmann::json& v) { return v.is_null() ? "{}" : jsAny(v); }

std::vector<std::string> sortedKeysOf(const nlohmann::json& obj) {
  std::vector<std::string> keys;
  if (!obj.is_object()) return keys;
  // nlohmann's objects are std::maps of std::string: already in byte order.
  keys.reserve(obj.size());
  for (const auto& [k, _] : obj.items()) keys.push_back(k);
  return keys;
}

std::int64_t parseI64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Gathered as a negative number, which reaches one further than a positive.
  std::int64_t n = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int d = text[i] - '0';
    // Tests for overflow before multiplying, as signed overflow is undefined. With n at
    // -922337203685477580 a next digit of 8 still fits and gives the minimum; 9 moves the bound to
    // -922337203685477579 and returns 0.
    if (n < (std::numeric_limits<std::int64_t>::min() + d) / 10) return 0;
    n = n * 10 - d;
    digits = true;
  }
  if (!digits) return 0;
  if (negative) return n;
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out of
  // range and gives 0.
  return n == std::numeric_limits<std::int64_t>::min() ? 0 : -n;
}

base::Result<std::string> randHex(std::size_t n) {
  auto bytes = keys::RandomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  return util::ToHex(*bytes);
}

base::Result<std::string> uuid4() {
  auto bytes = keys::RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  std::string& b = *bytes;
  // Keeps the low four bits and sets the high ones to 4, so 0xff becomes 0x4f. The next line fixes
  // the top two bits to 10, turning 0xff into 0xbf.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  const std::string h = util::ToHex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string urlEncode(std::string_view text) { return base::http::QueryEscape(text, false); }

std::string humanBytes(std::int64_t n) {
  const auto d = static_cast<double>(n);
  if (n > 1073741823) return fmt::format("{:.1f} GB", d / 1073741824.0);
  if (n > 1048575) return fmt::format("{:.1f} MB", d / 1048576.0);
  // Negative numbers also end here and are printed as plain bytes.
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", d / 1024.0);
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string clean = path.starts_with('/') ? base::CleanPath(path) : base::CleanPath("/" + std::string(path));
  // CleanPath drops the trailing slash, so it is put back: "/a//b/" becomes "/a/b/". The root is
  // left out, or "/a/../" would become "//".
  if (path.ends_with('/') && clean != "/") clean += '/';
  return clean;
}

}  // namespace kestrune::ui
