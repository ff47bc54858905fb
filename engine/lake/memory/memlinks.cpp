/*
 * Finds the links of a note in both directions with two finds over its collection. Outgoing names
 * are scanned out of the note's own texts, incoming ones come from a regex find over all texts,
 * and each linked name costs one more find for its hook. A failed find of the first two ends the
 * call, while a failed hook is just left empty.
 */
#include "engine/lake/memory/memlinks.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/memory/memlinks_internal.h"

namespace kestrune::lake {

namespace {

using nlohmann::json;

constexpr std::size_t kHookBytes = 200;

const RE2& linkPattern() {
  static const RE2 re(R"(\[\[([A-Za-z0-9._-]+)\]\])");
  return re;
}

// The value of a string key; "" for any other.
std::string StringField(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

void SortByName(std::vector<MemoryLink>& links) {
  std::sort(links.begin(), links.end(), [](const MemoryLink& a, const MemoryLink& b) { return a.Name < b.Name; });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MemoryLink& l) {
  j = base::RecordWriter().Field("name", l.Name).OmitEmpty("hook", l.Hook).Done();
}

base::Result<MemoryLinkSets> MemoryLinks(repo::Repo& r, std::string_view collection, std::string_view name) {
  MemoryLinkSets out;
  auto own = DocFind(r, collection, json{{"source", std::string(name)}}, 0);
  if (!own) return std::unexpected(own.error());
  std::set<std::string, std::less<>> taken;
  for (const auto& text : *own) {
    // A text that does not parse acts as a document without the key, so it adds no links.
    const std::string body = StringField(json::parse(text, nullptr, false), "text");
    // The piece points into body, which must outlive it. Each match moves its start forward, which
    // ends the loop.
    re2::StringPiece rest(body);
    std::string target;
    while (RE2::FindAndConsume(&rest, linkPattern(), &target)) {
      if (target == name || !taken.insert(target).second) continue;
      out.Out.push_back({target, memoryHook(r, collection, target)});
    }
  }

  // Without the quoting, the "." of "a.b" would also match "[[aXb]]".
  const std::string pattern = R"(\[\[)" + RE2::QuoteMeta(name) + R"(\]\])";
  auto linking = DocFind(r, collection, json{{"text", {{"$regex", pattern}}}}, 0);
  if (!linking) return std::unexpected(linking.error());
  // Emptied because a note may stand in both sets.
  taken.clear();
  for (const auto& text : *linking) {
    const std::string source = StringField(json::parse(text, nullptr, false), "source");
    // A note linking from several chunks is listed once.
    if (source.empty() || source == name || !taken.insert(source).second) continue;
    out.In.push_back({source, memoryHook(r, collection, source)});
  }
  SortByName(out.Out);
  SortByName(out.In);
  return out;
}

std::string memoryHook(repo::Repo& r, std::string_view collection, std::string_view name) {
  auto found = DocFind(r, collection, json{{"_id", std::string(name) + "#00"}}, 1);
  if (!found || found->empty()) return "";
  const std::string text = StringField(json::parse(found->front(), nullptr, false), "text");
  if (text.size() <= kHookBytes) return text;
  return std::string(base::TruncateBytes(text, kHookBytes)) + "…";
}

}  // namespace kestrune::lake
