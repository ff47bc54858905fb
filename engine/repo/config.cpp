#include "engine/repo/config.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && Space(s[i])) ++i;
  return i;
}

// The end of the JSON value that starts at i; s is known to be valid JSON.
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (s[i] == '"') return base::JSONStringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = base::JSONStringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !Space(s[i])) ++i;
  return i;
}

// The JSON text without the blanks between its tokens.
std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      const std::size_t end = base::JSONStringEnd(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    } else {
      if (!Space(s[i])) out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    default: return "number";
  }
}

base::Result<void> ReadString(const json& doc, std::string_view key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::Errorf("json: cannot unmarshal {} into config field {} of type string", TypeName(*it), key);
  }
  out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

base::Result<Config> ParseConfig(std::string_view text) {
  // The JSON reader skips a byte-order mark, and so must the scan for raw values.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return base::Errorf("invalid JSON in config.json at byte {}", e.byte);
  } catch (const json::out_of_range&) {  // a number past a double's range
    return base::Errorf("invalid JSON in config.json: a number out of range");
  }
  if (!doc.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into the config object", TypeName(doc));
  }
  Config c;
  for (auto [key, field] : {std::pair{"nodeId", &c.NodeID}, std::pair{"publicKey", &c.PublicKey},
                            std::pair{"privateKey", &c.PrivateKey}, std::pair{"nodeName", &c.NodeName},
                            std::pair{"library", &c.Library}}) {
    if (auto r = ReadString(doc, key, *field); !r) return std::unexpected(r.error());
  }
  if (auto it = doc.find("appliedOpsVersion"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return base::Errorf("json: cannot unmarshal {} into config field appliedOpsVersion of type int",
                          TypeName(*it));
    }
    c.AppliedOpsVersion = it->get<std::int64_t>();
  }

  // Each value's own text is kept, so that a rewrite changes no key it did not set.
  std::size_t i = SkipSpace(text, 0) + 1;  // past '{'
  for (;;) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    const std::size_t key_end = base::JSONStringEnd(text, i);
    const std::string key = json::parse(text.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(text, key_end) + 1;  // past ':'
    i = SkipSpace(text, i);
    const std::size_t value_end = ValueEnd(text, i);
    c.raw[key] = Compact(text.substr(i, value_end - i));
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') ++i;
  }
  return c;
}

std::string EncodeConfig(const std::map<std::string, std::string, std::less<>>& raw) {
  std::string compact = "{";
  for (const auto& [key, value] : raw) {
    if (compact.size() > 1) compact.push_back(',');
    compact += base::GoJSONString(key);
    compact.push_back(':');
    compact += value;
  }
  compact.push_back('}');
  return base::GoJSONIndent(compact, "  ");
}

}  // namespace kestrune::repo
