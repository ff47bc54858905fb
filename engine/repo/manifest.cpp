/*
 * Turns a table entry into the exact text of its manifest. Values are encoded one by one as
 * compact JSON and gathered in a map by key: the entry's fields first, then the Extra keys they
 * left free. The joined object is indented in one last pass. Extra values are rewritten as text,
 * never from a parsed value, so their key order and number spelling survive.
 */
#include "engine/repo/manifest.h"

#include "base/gofmt.h"
#include "base/gojson.h"
#include "engine/repo/repo_internal.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string SchemaText(const std::vector<SchemaCol>& schema) {
  std::string out;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (i > 0) out += ", ";
    out += schema[i].Name + " " + schema[i].Type;
  }
  return out;
}

base::Result<std::string> CompactRawJSON(std::string_view raw) {
  // The scan below relies on this check: in valid JSON every string is closed and every backslash
  // has a character after it.
  if (!json::accept(raw)) return base::Errorf("invalid JSON");
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out.push_back(c);
      if (++i < raw.size()) out.push_back(raw[i]);
    } else if (c == '"') {
      in_string = false;
      out.push_back(c);
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (u == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) | 1) == 0xA9) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9, and the "| 1" in the test maps both
      // last bytes to A9. Two bytes are skipped here and the loop skips the third.
      out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> EncodeManifest(const TableEntry& e) {
  // Each key's value as compact JSON; a std::map keeps the keys in byte order.
  std::map<std::string, std::string> keys;
  // A value that fails to encode adds no key, so one NaN in Stats drops the whole "stats" key.
  auto put = [&keys](const std::string& key, const auto& value) {
    if (auto text = base::GoJSON(value)) keys.emplace(key, std::move(*text));
  };
  keys.emplace("lirsoTable", "1");
  keys.emplace("name", base::GoJSONString(e.Name));
  if (e.Members) {
    put("members", json(*e.Members));
  } else {
    keys.emplace("members", "null");
  }
  if (e.Stats) put("stats", json(*e.Stats));
  if (e.StrStats) put("strStats", json(*e.StrStats));
  if (!e.Schema.empty()) {
    ojson cols = ojson::array();
    for (const SchemaCol& c : e.Schema) cols.push_back({{"name", c.Name}, {"type", c.Type}});
    put("schema", cols);
  }
  if (e.Compacted) keys.emplace("compacted", "true");
  if (!e.Indexes.empty()) put("indexes", json(e.Indexes));
  if (!e.IxText.empty()) put("ixText", json(e.IxText));
  if (!e.TextIndex.empty()) put("textIndex", json(e.TextIndex));
  const bool has_marker = e.Encrypted && !e.Encrypted->is_null();
  if (has_marker) put("encrypted", *e.Encrypted);

  // Only keys actually written block an Extra key: "compacted" from Extra is used when e.Compacted
  // is false. A blocked value is not checked for being JSON. The views point into e.Extra, which
  // outlives them.
  std::map<std::string, std::string_view> extra;
  for (const auto& [k, raw] : e.Extra) {
    if (!keys.contains(k)) extra.emplace(k, raw);
  }
  // An encrypted table publishes no plaintext minima and maxima, wherever
  // they came from.
  if (has_marker && *e.Encrypted != json(false)) {
    // Both maps are cleared before Extra values are compacted, so malformed "stats" text in Extra
    // does not fail an encrypted entry. A marker of false is written but keeps the statistics.
    for (const char* k : {"stats", "strStats"}) {
      keys.erase(k);
      extra.erase(k);
    }
  }
  for (const auto& [k, raw] : extra) {
    auto text = CompactRawJSON(raw);
    if (!text) return base::Wrapf(text.error(), "manifest key {}", base::Quote(k));
    keys.emplace(k, std::move(*text));
  }

  std::string compact = "{";
  for (const auto& [k, v] : keys) {
    // A size above 1 means that a key already follows the opening brace.
    if (compact.size() > 1) compact.push_back(',');
    compact += base::GoJSONString(k);
    compact.push_back(':');
    compact += v;
  }
  compact.push_back('}');
  return base::GoJSONIndent(compact, " ");
}

}  // namespace kestrune::repo
