#include "engine/lake/read/indexspec.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "engine/keys/keys.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/delta_columns.h"
#include "engine/lake/read/delta_columns_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/indexspec_internal.h"
#include "engine/lake/write/policy_internal.h"
#include "engine/lake/read/policydoc.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/repo/repo.h"
#include "engine/util/hex.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kKeyMessage = R"(index needs a key, e.g. {"status": 1})";

// Reads the entries of the top-level object as they stream by, so that the
// client's order and repeated fields are kept and a broken entry ends the
// list with what came before it.
class keyReader : public nlohmann::json_sax<json> {
 public:
  std::vector<keyPart> parts;

  bool null() override { return scalar(""); }
  bool boolean(bool) override { return scalar(""); }
  bool number_integer(number_integer_t v) override { return scalar(v < 0 ? "-1" : "1"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("1"); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v < 0 ? "-1" : "1"); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return scalar(""); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(std::string kind) {
    if (depth_ == 0) return false;
    if (depth_ == 1) parts.push_back({field_, std::move(kind)});
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1) parts.push_back({field_, ""});
    ++depth_;
    return true;
  }
  // The key object ends the read; whatever follows it is not looked at.
  bool close() { return --depth_ > 0; }

  int depth_ = 0;
  std::string field_;
};

bool hasKind(const std::vector<keyPart>& parts, std::string_view kind) {
  return std::any_of(parts.begin(), parts.end(), [&](const keyPart& p) { return p.Kind == kind; });
}

bool scalarKind(std::string_view kind) { return kind == "1" || kind == "-1"; }

// The key's text without insignificant blanks, its tokens as written.
std::string compactJSON(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = base::JSONStringEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    ++i;
  }
  return out;
}

ojson ordered(const json& v) { return ojson::parse(v.dump()); }

ojson keyJSON(std::string_view key) {
  ojson k = ojson::parse(key, nullptr, false);
  return k.is_discarded() ? ojson() : k;
}

json listJSON(const std::vector<IndexSpec>& specs) {
  json out = json::array();
  for (const IndexSpec& s : specs) out.push_back(json::parse(indexSpecJSON(s).dump()));
  return out;
}

bool stringsOf(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const json& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

bool textOf(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<IndexSpec> specFrom(const json& v) {
  if (!v.is_object()) return std::nullopt;
  IndexSpec s;
  if (!textOf(v, "name", s.Name) || !textOf(v, "type", s.Type)) return std::nullopt;
  if (auto k = v.find("key"); k != v.end()) s.Key = k->dump();
  for (auto [key, flag] : {std::pair{"unique", &s.Unique}, {"sparse", &s.Sparse}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *flag = it->get<bool>();
  }
  if (auto it = v.find("partialFilterExpression"); it != v.end() && !it->is_null()) s.Partial = *it;
  if (auto it = v.find("weights"); it != v.end() && !it->is_null()) s.Weights = *it;
  if (auto it = v.find("expireAfterSeconds"); it != v.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    s.Expire = it->get<double>();
  }
  return s;
}

IndexSpec fieldSpec(const std::string& field, std::string name, std::string type) {
  IndexSpec s;
  s.Key = keyOf({{field, "1"}});
  s.Name = std::move(name);
  s.Type = std::move(type);
  return s;
}

bool unknownCollection(const base::Error& e) { return e.Text().find("unknown collection") != std::string::npos; }

std::string viewOf(std::string_view collection) { return ViewNameOf(CollectionName(collection)); }

// Checks one new declaration against the working list and applies it; the
// expiry it asks for is returned for the caller to record last.
base::Result<void> applyOne(repo::Repo& r, std::string_view collection, IndexSpec spec, std::vector<IndexSpec>& specs,
                            std::vector<std::string>& unique, const std::vector<std::string>& held,
                            std::optional<json>& ttl) {
  const std::vector<keyPart> parts = keyParts(spec.Key);
  if (parts.empty()) return base::Errorf("{}", kKeyMessage);
  if (parts.size() == 1 && parts[0].Field == "_id") return base::Errorf("_id is always indexed");
  for (const keyPart& p : parts) {
    if (!scalarKind(p.Kind) && p.Kind != "text" && p.Kind != "2dsphere") {
      return base::Errorf("index kind {} on {} is not supported (1, -1, 2dsphere, text)", base::Quote(p.Kind),
                          base::Quote(p.Field));
    }
  }
  if (!spec.Type.empty() && spec.Type != "number" && spec.Type != "string" && spec.Type != "array") {
    return base::Errorf("type must be number, string or array, not {}", base::Quote(spec.Type));
  }
  if (spec.Name.empty()) spec.Name = defaultIndexName(spec.Key);
  if (hasKind(parts, "text")) {
    if (spec.Unique || spec.Expire) return base::Errorf("a text index is neither unique nor expiring");
    std::erase_if(specs, [&](const IndexSpec& s) { return s.Name != spec.Name && hasKind(keyParts(s.Key), "text"); });
  }
  if (spec.Unique) {
    if (parts[0].Kind == "2dsphere") return base::Errorf("a unique index is on scalar fields");
    if (parts.size() == 1) {
      if (!spec.Partial && !held.empty()) {
        if (auto ok = uniqueDuplicates(r, collection, held, parts[0].Field); !ok) return ok;
      }
      if (std::find(unique.begin(), unique.end(), parts[0].Field) == unique.end()) unique.push_back(parts[0].Field);
    }
  }
  if (spec.Expire) {
    if (parts.size() != 1 || !scalarKind(parts[0].Kind)) return base::Errorf("an expiring index is on one date field");
    for (const IndexSpec& s : specs) {
      if (s.Expire && s.Name != spec.Name) {
        return base::Errorf("one expiring index per collection ({} already expires)", s.Name);
      }
    }
    ttl = json{{"field", parts[0].Field}, {"seconds", *spec.Expire}};
  }
  specs = upsertSpec(std::move(specs), std::move(spec));
  return base::Ok();
}

}  // namespace

std::vector<keyPart> keyParts(std::string_view key) {
  keyReader reader;
  json::sax_parse(key, &reader, nlohmann::detail::input_format_t::json, false);
  return std::move(reader.parts);
}

std::string keyOf(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out = "{";
  for (const auto& [field, kind] : parts) {
    if (out.size() > 1) out += ",";
    out += base::GoJSONString(field) + ":" + (scalarKind(kind) ? kind : base::GoJSONString(kind));
  }
  return out + "}";
}

std::string defaultIndexName(std::string_view key) {
  std::string out;
  for (const keyPart& p : keyParts(key)) out += (out.empty() ? "" : "_") + p.Field + "_" + p.Kind;
  return out;
}

std::vector<IndexSpec> upsertSpec(std::vector<IndexSpec> specs, IndexSpec spec) {
  if (spec.Name.empty()) spec.Name = defaultIndexName(spec.Key);
  for (IndexSpec& s : specs) {
    if (s.Name == spec.Name) {
      s = std::move(spec);
      return specs;
    }
  }
  specs.push_back(std::move(spec));
  return specs;
}

ojson indexSpecJSON(const IndexSpec& s) {
  ojson j;
  j["name"] = s.Name;
  j["key"] = keyJSON(s.Key);
  if (s.Unique) j["unique"] = true;
  if (s.Partial) j["partialFilterExpression"] = ordered(*s.Partial);
  if (s.Expire) j["expireAfterSeconds"] = *s.Expire;
  if (s.Sparse) j["sparse"] = true;
  if (s.Weights) j["weights"] = ordered(*s.Weights);
  if (!s.Type.empty()) j["type"] = s.Type;
  return j;
}

ojson indexListingJSON(const IndexListing& l) {
  ojson j;
  if (l.Specs) {
    j["indexes"] = ojson::array();
    for (const IndexSpec& s : *l.Specs) j["indexes"].push_back(indexSpecJSON(s));
  } else {
    j["indexes"] = nullptr;
  }
  j["materialized"] = l.Materialized;
  j["pendingRewrite"] = l.Pending;
  j["members"] = l.Members;
  j["bytes"] = l.Bytes;
  if (!l.NotEnforced.empty()) j["notEnforced"] = l.NotEnforced;
  return j;
}

std::optional<std::vector<IndexSpec>> indexSpecsFrom(const json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<IndexSpec> out;
  for (const json& v : list) {
    auto s = specFrom(v);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

memberCols wantedOf(const std::vector<IndexSpec>& specs) {
  memberCols w;
  std::set<std::string, std::less<>> taken, columns;
  for (const IndexSpec& s : specs) {
    for (const keyPart& p : keyParts(s.Key)) {
      if (scalarKind(p.Kind)) {
        if (s.Expire || taken.contains(p.Field) || p.Field == "_id" || p.Field.starts_with("_fts")) continue;
        taken.insert(p.Field);
        if (!columns.insert(indexColumnSuffix(p.Field)).second) continue;
        if (s.Type == "array") {
          w.Arr.push_back(p.Field);
        } else if (s.Type == "number") {
          w.Num.push_back(p.Field);
        } else {
          w.Text.push_back(p.Field);
        }
      } else if (p.Kind == "text") {
        if (s.Weights && s.Weights->is_object()) {
          w.Search.clear();
          for (const auto& [k, v] : s.Weights->items()) w.Search.push_back(k);
          std::sort(w.Search.begin(), w.Search.end());
        } else if (p.Field != "_fts" && p.Field != "_ftsx") {
          w.Search.push_back(p.Field);
        }
      } else if (p.Kind == "2dsphere") {
        if (w.Geo.empty()) w.Geo = p.Field;
      }
    }
  }
  return w;
}

std::string specsHash(const std::vector<IndexSpec>& specs) {
  if (specs.empty()) return "";
  std::vector<IndexSpec> sorted = specs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const IndexSpec& a, const IndexSpec& b) { return a.Name < b.Name; });
  std::string text;
  for (IndexSpec s : sorted) {
    s.Key = compactJSON(s.Key);
    auto line = base::GoJSON(indexSpecJSON(s));
    text += (line ? *line : std::string()) + "\n";
  }
  return util::ToHex(keys::Sha256({text}));
}

std::optional<materializedRec> materializedOf(const json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find("materialized");
  if (it == manifest.end() || !it->is_object()) return std::nullopt;
  materializedRec rec;
  memberCols& c = rec.Cols;
  if (!textOf(*it, "from", rec.From) || !textOf(*it, "geo", c.Geo) || !stringsOf(*it, "num", c.Num) ||
      !stringsOf(*it, "text", c.Text) || !stringsOf(*it, "arr", c.Arr) || !stringsOf(*it, "search", c.Search)) {
    return std::nullopt;
  }
  return rec;
}

bool carries(const std::optional<materializedRec>& rec, const memberCols& wanted) {
  if (!rec) return false;
  const memberCols& have = rec->Cols;
  auto in = [](const std::vector<std::string>& list, const std::string& f) {
    return std::find(list.begin(), list.end(), f) != list.end();
  };
  for (const auto& f : wanted.Num) {
    if (!in(have.Num, f)) return false;
  }
  for (const auto& f : wanted.Text) {
    if (!in(have.Text, f) && !in(have.Num, f)) return false;
  }
  for (const auto& f : wanted.Arr) {
    if (!in(have.Arr, f)) return false;
  }
  if (!wanted.Search.empty() && !sameStrings(have.Search, wanted.Search)) return false;
  if (!wanted.Geo.empty() && have.Geo != wanted.Geo) return false;
  return true;
}

std::map<std::string, json> uniquePartialFilters(repo::Repo& r, std::string_view collection) {
  std::map<std::string, json> out;
  for (const IndexSpec& s : collectionIndexSpecs(r, collection)) {
    const auto parts = keyParts(s.Key);
    if (s.Unique && s.Partial && parts.size() == 1) out[parts[0].Field] = *s.Partial;
  }
  return out;
}

std::vector<IndexSpec> collectionIndexSpecs(repo::Repo& r, std::string_view collection) {
  const PolicyLookup p = policyValue(r, collection, "indexes");
  if (!p.Found) return legacyIndexSpecs(r, collection);
  if (!p.Value) return {};
  auto specs = indexSpecsFrom(*p.Value);
  return specs ? std::move(*specs) : std::vector<IndexSpec>{};
}

std::vector<IndexSpec> legacyIndexSpecs(repo::Repo& r, std::string_view collection) {
  const auto raw = latestManifestRaw(r, collection);
  std::vector<IndexSpec> specs;
  for (auto [key, type] : {std::pair{"indexes", "number"}, {"ixText", "string"}, {"ixArr", "array"}}) {
    for (const std::string& f : stringList(raw.get(), key)) specs = upsertSpec(std::move(specs), fieldSpec(f, "", type));
  }
  if (const auto fields = stringList(raw.get(), "textIndex"); !fields.empty()) {
    IndexSpec s;
    s.Name = "text";
    s.Key = keyOf({{"_fts", "text"}});
    s.Weights = json::object();
    for (const std::string& f : fields) (*s.Weights)[f] = 1;
    specs = upsertSpec(std::move(specs), std::move(s));
  }
  if (const std::string geo = policyString(r, collection, "geoIndex"); !geo.empty()) {
    IndexSpec s;
    s.Key = keyOf({{geo, "2dsphere"}});
    specs = upsertSpec(std::move(specs), std::move(s));
  }
  for (const std::string& f : policyStrings(r, collection, "unique")) {
    IndexSpec s = fieldSpec(f, f + "_1_unique", "string");
    s.Unique = true;
    specs = upsertSpec(std::move(specs), std::move(s));
  }
  if (const auto ttl = policyObject(r, collection, "ttl")) {
    const auto field = ttl->find("field");
    const auto seconds = ttl->find("seconds");
    const bool decodes = field != ttl->end() && field->is_string() &&
                         (seconds == ttl->end() || seconds->is_null() || seconds->is_number());
    if (decodes && !field->get<std::string>().empty()) {
      const std::string f = field->get<std::string>();
      IndexSpec s = fieldSpec(f, f + "_1_ttl", "");
      s.Expire = seconds != ttl->end() && seconds->is_number() ? seconds->get<double>() : 0;
      specs = upsertSpec(std::move(specs), std::move(s));
    }
  }
  return specs;
}

base::Result<IndexListing> DocIndexes(repo::Repo& r, std::string_view collection) {
  auto cm = collectionMembers(r, CollectionName(collection), false, true);
  if (!cm && !unknownCollection(cm.error())) return std::unexpected(cm.error());
  const bool listed = cm && *cm;
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, collection);
  IndexListing out;
  if (!specs.empty()) out.Specs = specs;
  if (!listed) {
    if (specs.empty()) return base::Errorf("unknown collection {}", base::Quote(collection));
    out.Pending = true;
    return out;
  }
  const std::vector<std::string>& members = (*cm)->Members;
  out.Members = static_cast<std::int64_t>(members.size());
  if (auto files = r.Catalog().ListFiles(true)) {
    std::map<std::string, std::int64_t, std::less<>> lengths;
    for (const repo::FileRec& f : *files) lengths.emplace(f.Hash, f.Length);
    for (const std::string& m : members) {
      if (auto it = lengths.find(m); it != lengths.end()) out.Bytes += it->second;
    }
  }
  const memberCols wanted = wantedOf(specs);
  const auto raw = latestManifestRaw(r, collection);
  const auto rec = raw ? materializedOf(*raw) : std::nullopt;
  if (rec) {
    out.Materialized = carries(rec, wanted) && (members.size() == 1 || deltaAware(r, collection, members));
  } else {
    const PolicyLookup p = policyValue(r, collection, "indexes");
    out.Materialized = members.size() == 1 && !(p.Found && p.Value);
  }
  const bool anything = !wanted.Num.empty() || !wanted.Text.empty() || !wanted.Arr.empty() ||
                        !wanted.Search.empty() || !wanted.Geo.empty();
  out.Pending = !out.Materialized && anything;
  for (const IndexSpec& s : specs) {
    if (s.Unique && keyParts(s.Key).size() > 1) {
      out.NotEnforced.push_back(s.Name + ": compound unique is recorded, not enforced");
    }
  }
  return out;
}

base::Result<std::vector<IndexSpec>> DocCreateIndexes(repo::Repo& r, std::string_view collection,
                                                      const std::vector<IndexSpec>& add) {
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  auto cm = collectionMembers(r, CollectionName(collection), true, true);
  if (!cm && !unknownCollection(cm.error())) return std::unexpected(cm.error());
  const bool versions = cm && *cm;
  const std::vector<std::string> held = versions ? (*cm)->Members : std::vector<std::string>{};
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, collection);
  std::vector<std::string> unique = policyStrings(r, collection, "unique");
  const std::size_t uniqueBefore = unique.size();
  std::optional<json> ttl;
  for (const IndexSpec& s : add) {
    if (auto ok = applyOne(r, collection, s, specs, unique, held, ttl); !ok) return std::unexpected(ok.error());
  }
  if (unique.size() != uniqueBefore) {
    if (versions) {
      auto ok = declareCollectionPolicy(r, collection, {{"unique", json(unique)}});
      if (!ok) return std::unexpected(ok.error());
    } else if (auto ok = setPolicy(r, collection, "unique", json(unique)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = setPolicy(r, collection, "indexes", listJSON(specs)); !ok) return std::unexpected(ok.error());
  if (ttl) {
    if (auto ok = setPolicy(r, collection, "ttl", *ttl); !ok) return std::unexpected(ok.error());
  }
  return specs;
}

base::Result<std::vector<IndexSpec>> DocDropIndex(repo::Repo& r, std::string_view collection, std::string_view name) {
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, collection);
  const IndexSpec* dropped = nullptr;
  for (const IndexSpec& s : specs) {
    if (s.Name == name) dropped = &s;
  }
  if (dropped == nullptr) return base::Errorf("no index named {} on {}", base::Quote(name), collection);
  const IndexSpec gone = *dropped;
  std::erase_if(specs, [&](const IndexSpec& s) { return s.Name == name; });
  if (gone.Unique) {
    std::vector<std::string> unique = policyStrings(r, collection, "unique");
    if (const auto parts = keyParts(gone.Key); !parts.empty()) std::erase(unique, parts[0].Field);
    auto ok = declareCollectionPolicy(r, collection, {{"unique", json(unique)}});
    if (!ok) return std::unexpected(ok.error());
  }
  if (gone.Expire) {
    if (auto ok = setPolicy(r, collection, "ttl", std::nullopt); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = setPolicy(r, collection, "indexes", listJSON(specs)); !ok) return std::unexpected(ok.error());
  return specs;
}

base::Result<std::vector<IndexSpec>> resolveKeyTypes(repo::Repo& r, std::string_view collection,
                                                     const std::vector<std::string>& members) {
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, collection);
  std::vector<std::string> fields;
  for (const IndexSpec& s : specs) {
    if (!s.Type.empty() || s.Expire) continue;
    for (const keyPart& p : keyParts(s.Key)) {
      if (!scalarKind(p.Kind) || p.Field == "_id" || p.Field.starts_with("_fts")) continue;
      if (std::find(fields.begin(), fields.end(), p.Field) == fields.end()) fields.push_back(p.Field);
    }
  }
  if (fields.empty() || members.empty()) return specs;
  for (const std::string& f : fields) {
    if (auto ok = checkFieldPath(f); !ok) return std::unexpected(ok.error());
  }
  std::vector<std::string> counts;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string t = "json_type(doc, " + jpath(fields[i]) + ")";
    counts.push_back(fmt::format("count(*) FILTER (WHERE {0} IN ('UBIGINT','BIGINT','DOUBLE')) AS n{1}, count(*) "
                                 "FILTER (WHERE {0} IS NOT NULL AND {0} <> 'NULL') AS v{1}, count(*) FILTER (WHERE "
                                 "{0} = 'ARRAY') AS a{1}",
                                 t, i));
  }
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  const std::string view = viewOf(collection);
  auto out = runWithViewsKeyedStmts(
      r, view, members, *key,
      fmt::format("SELECT {} FROM (SELECT doc FROM {} USING SAMPLE reservoir(20000 ROWS))", fmt::join(counts, ", "),
                  SqlIdent(view)),
      true);
  if (!out) return base::Wrapf(out.error(), "sampling key types");
  json rows;
  try {
    rows = json::parse(*out);
  } catch (const json::exception& e) {
    return base::Errorf("bad duckdb output: {}", e.what());
  }
  if (!rows.is_array()) return base::Errorf("bad duckdb output: not a list of rows");
  std::map<std::string, std::string, std::less<>> types;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string type = "string";
    if (rows.size() == 1 && rows[0].is_object()) {
      const auto count = [&](char c) {
        auto it = rows[0].find(c + std::to_string(i));
        return it != rows[0].end() && it->is_number() ? it->get<double>() : 0.0;
      };
      const double n = count('n'), v = count('v'), a = count('a');
      if (a > 0) {
        type = "array";
      } else if (v > 0 && v == n) {
        type = "number";
      }
    }
    types[fields[i]] = type;
  }
  bool changed = false;
  for (IndexSpec& s : specs) {
    if (!s.Type.empty() || s.Expire) continue;
    const auto parts = keyParts(s.Key);
    if (parts.empty() || hasKind(parts, "text")) continue;
    if (auto it = types.find(parts[0].Field); it != types.end()) {
      s.Type = it->second;
      changed = true;
    }
  }
  if (changed) {
    if (auto ok = setPolicy(r, collection, "indexes", listJSON(specs)); !ok) return std::unexpected(ok.error());
  }
  return specs;
}

}  // namespace kestrune::lake
