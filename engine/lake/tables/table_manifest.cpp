/*
 * Converts table manifests between a decoded JSON object, the Manifest struct and the catalogue's
 * TableEntry. ParseManifest only decodes text and hands it to manifestFrom, which does the
 * checking; manifestObject goes the other way, from an entry to JSON. Keys without a field of
 * their own travel as pairs of key and JSON text: extrasFrom produces such pairs and
 * manifestObject parses them back. Malformed JSON or a wrong shape gives an empty optional, not an
 * exception.
 */
#include "engine/lake/tables/table_manifest.h"
#include "engine/lake/tables/table_manifest_internal.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/gojson.h"
#include "base/utf8.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// Sets out from the key's value when present and not null; throws when the
// value has another shape.
template <class T>
void field(const json& j, const char* key, T& out) {
  // Null counts as absent, so out keeps the default it came with. The throw on a wrong shape is
  // what manifestFrom catches to reject the whole manifest.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

bool allUTF8(const std::vector<std::string>& list) {
  return std::all_of(list.begin(), list.end(), [](const std::string& s) { return base::ValidUTF8(s); });
}

// Whether every key, and every value for text, of the statistics is UTF-8.
template <class Stats>
bool statsUTF8(const Stats& stats) {
  for (const auto& [member, cols] : stats) {
    if (!base::ValidUTF8(member)) return false;
    for (const auto& [col, bounds] : cols) {
      if (!base::ValidUTF8(col)) return false;
      // Numeric statistics hold no text below the column name, so this check is compiled only for
      // lists of strings.
      if constexpr (std::is_same_v<typename Stats::mapped_type::mapped_type, std::vector<std::string>>) {
        if (!allUTF8(bounds)) return false;
      }
    }
  }
  return true;
}

bool finite(const repo::NumStats& stats) {
  for (const auto& [member, cols] : stats) {
    for (const auto& [col, bounds] : cols) {
      // One NaN or infinity in one column is enough to fail the whole set; JSON has no way to
      // write either.
      if (!std::all_of(bounds.begin(), bounds.end(), [](double d) { return std::isfinite(d); })) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<json> manifestObject(const repo::TableEntry& e) {
  if (!base::ValidUTF8(e.Name) || (e.Members && !allUTF8(*e.Members)) || !allUTF8(e.Indexes) ||
      !allUTF8(e.IxText) || !allUTF8(e.TextIndex) || (e.Stats && !statsUTF8(*e.Stats)) ||
      (e.StrStats && !statsUTF8(*e.StrStats))) {
    return std::nullopt;
  }
  for (const repo::SchemaCol& c : e.Schema) {
    if (!base::ValidUTF8(c.Name) || !base::ValidUTF8(c.Type)) return std::nullopt;
  }
  // The keys as the encoding sets them: a value it cannot encode is left out.
  json j = json::object();
  j["lirsoTable"] = 1;
  j["name"] = e.Name;
  // Missing members are written as null, whereas the optional keys below are left out altogether.
  j["members"] = e.Members ? json(*e.Members) : json();
  // A single non-finite bound drops the numeric statistics of every column; the text ones are
  // kept.
  if (e.Stats && finite(*e.Stats)) j["stats"] = *e.Stats;
  if (e.StrStats) j["strStats"] = *e.StrStats;
  if (!e.Schema.empty()) {
    json cols = json::array();
    for (const repo::SchemaCol& c : e.Schema) cols.push_back({{"name", c.Name}, {"type", c.Type}});
    j["schema"] = std::move(cols);
  }
  if (e.Compacted) j["compacted"] = true;
  if (!e.Indexes.empty()) j["indexes"] = e.Indexes;
  if (!e.IxText.empty()) j["ixText"] = e.IxText;
  if (!e.TextIndex.empty()) j["textIndex"] = e.TextIndex;
  // A marker of false still counts as present and is written, but it does not strip the statistics
  // further down.
  const bool marker = e.Encrypted && !e.Encrypted->is_null();
  if (marker) {
    if (!base::GoJSON(*e.Encrypted)) return std::nullopt;
    j["encrypted"] = *e.Encrypted;
  }
  std::vector<std::pair<std::string, json>> extras;
  for (const auto& [k, raw] : e.Extra) {
    // Keys set above win over an extra of the same name, and that extra's text is not even parsed,
    // so it cannot cause a failure.
    if (j.contains(k)) continue;
    json v = json::parse(raw, nullptr, false);
    if (v.is_discarded() || !base::ValidUTF8(k)) return std::nullopt;
    extras.emplace_back(k, std::move(v));
  }
  // An encrypted table's blob carries no minima and maxima, from either source.
  const bool dropStats = marker && *e.Encrypted != json(false);
  if (dropStats) {
    j.erase("stats");
    j.erase("strStats");
  }
  for (auto& [k, v] : extras) {
    // The erase above is not enough: with no statistics in the entry, an extra called "stats"
    // passes the collision test and would be added here.
    if (dropStats && (k == "stats" || k == "strStats")) continue;
    j[k] = std::move(v);
  }
  return j;
}

std::optional<Manifest> ParseManifest(std::string_view bytes) {
  return manifestFrom(json::parse(bytes, nullptr, false));
}

std::optional<Manifest> manifestFrom(const json& j) {
  // Text that failed to parse arrives as a discarded value, which is no object either, so
  // ParseManifest needs no check of its own.
  if (!j.is_object()) return std::nullopt;
  Manifest m;
  try {
    field(j, "lirsoTable", m.LirsoTable);
    field(j, "name", m.Name);
    field(j, "members", m.Members);
    field(j, "stats", m.Stats);
    field(j, "strStats", m.StrStats);
    if (auto it = j.find("schema"); it != j.end() && !it->is_null()) {
      // get_ref throws when "schema" is not an array, which rejects the manifest like any other
      // wrong shape.
      for (const json& col : it->get_ref<const json::array_t&>()) {
        repo::SchemaCol c;
        field(col, "name", c.Name);
        field(col, "type", c.Type);
        m.Schema.push_back(std::move(c));
      }
    }
    field(j, "compacted", m.Compacted);
    field(j, "indexes", m.Indexes);
    field(j, "textIndex", m.TextIndex);
    // Copied whatever its shape; ResolveDataKeyMarker judges it when a key is needed.
    if (auto it = j.find("encrypted"); it != j.end()) m.Encrypted = *it;
    field(j, "aliasFor", m.AliasFor);
    field(j, "unionOf", m.UnionOf);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // A missing marker leaves the default 0 and is refused here as well.
  if (m.LirsoTable != 1) return std::nullopt;
  if (m.Members.empty() && m.AliasFor.empty() && m.UnionOf.empty()) return std::nullopt;
  return m;
}

std::map<std::string, std::string> extrasFrom(const nlohmann::json& raw) {
  static constexpr std::array<std::string_view, 10> kRebuilt = {
      "lirsoTable", "name", "members", "stats", "strStats", "schema", "compacted", "indexes", "textIndex", "encrypted"};
  std::map<std::string, std::string> out;
  if (!raw.is_object()) return out;
  for (const auto& [key, value] : raw.items()) {
    // "aliasFor" and "unionOf" are not in the list, so they come out as extras although
    // manifestFrom reads them.
    if (std::find(kRebuilt.begin(), kRebuilt.end(), key) != kRebuilt.end()) continue;
    if (auto text = base::GoJSON(value)) out.emplace(key, std::move(*text));
  }
  return out;
}

}  // namespace kestrune::lake
