#include "engine/lake/tables/table_manifest.h"
#include "engine/lake/tables/table_manifest_internal.h"

#include <algorithm>
#include <array>

#include "base/gojson.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// Sets out from the key's value when present and not null; throws when the
// value has another shape.
template <class T>
void field(const json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

std::optional<Manifest> ParseManifest(std::string_view bytes) {
  const json j = json::parse(bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Manifest m;
  try {
    field(j, "lirsoTable", m.LirsoTable);
    field(j, "name", m.Name);
    field(j, "members", m.Members);
    field(j, "stats", m.Stats);
    field(j, "strStats", m.StrStats);
    if (auto it = j.find("schema"); it != j.end() && !it->is_null()) {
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
    if (auto it = j.find("encrypted"); it != j.end()) m.Encrypted = *it;
    field(j, "aliasFor", m.AliasFor);
    field(j, "unionOf", m.UnionOf);
  } catch (const json::exception&) {
    return std::nullopt;
  }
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
    if (std::find(kRebuilt.begin(), kRebuilt.end(), key) != kRebuilt.end()) continue;
    if (auto text = base::GoJSON(value)) out.emplace(key, std::move(*text));
  }
  return out;
}

}  // namespace kestrune::lake
