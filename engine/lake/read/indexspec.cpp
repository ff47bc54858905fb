/*
 * Reads, names, stores and compares index declarations, and reports how far a collection's members
 * already carry the columns they ask for. Declarations come from the "indexes" policy or, when
 * none is recorded, are derived from the older manifest lists and policies. wantedOf turns them
 * into columns, materializedOf reads what was built, and carries compares the two; DocIndexes
 * joins these steps into the listing. Keys stay JSON text inside a declaration and are read by a
 * streaming parser, because a sorted JSON object would lose the order of the fields and any
 * repeated ones.
 */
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
#include "engine/lake/read/delta_columns.h"
#include "engine/lake/read/delta_columns_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/indexspec_internal.h"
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

// Reads the entries of the top-level object as they stream by, so that the
// client's order and repeated fields are kept and a broken entry ends the
// list with what came before it.
class keyReader : public nlohmann::json_sax<json> {
 public:
  std::vector<keyPart> parts;

  bool null() override { return scalar(""); }
  bool boolean(bool) override { return scalar(""); }
  // Only the sign counts, so 5 becomes 1 and -7 becomes -1; zero is not below zero and counts as
  // 1.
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
    // Field names inside a nested object are ignored, so {"a": {"x": -1}} yields the one field a.
    if (depth_ == 1) field_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(std::string kind) {
    // Returning false stops the parser: a text whose outermost value is a scalar is no key object
    // and yields no parts.
    if (depth_ == 0) return false;
    if (depth_ == 1) parts.push_back({field_, std::move(kind)});
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    // A nested object or array counts as one part of empty kind, recorded when it opens; what it
    // contains lies deeper and adds nothing.
    if (depth_ == 1) parts.push_back({field_, ""});
    ++depth_;
    return true;
  }
  // The key object ends the read; whatever follows it is not looked at.
  bool close() { return --depth_ > 0; }

  int depth_ = 0;
  std::string field_;
};

bool scalarKind(std::string_view kind) { return kind == "1" || kind == "-1"; }

// The key's text without insignificant blanks, its tokens as written.
std::string compactJSON(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A string is copied whole, since blanks inside it belong to the field name: { "a b" : 1 }
    // becomes {"a b":1}.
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

// The plain JSON type keeps its keys sorted, so the ordered copy has them sorted too, not in the
// client's order.
ojson ordered(const json& v) { return ojson::parse(v.dump()); }

ojson keyJSON(std::string_view key) {
  // Parsing without exceptions gives a discarded value for broken text; it is turned into null so
  // that the declaration can still be written out.
  ojson k = ojson::parse(key, nullptr, false);
  return k.is_discarded() ? ojson() : k;
}

// An absent or null list counts as empty and succeeds. On failure out may already hold the strings
// before the bad element, so callers must drop it.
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

// Unset and null options are treated alike, while a value of the wrong type rejects the
// declaration. The partial filter and the weights are taken as they are, so users of the weights
// must check that they are an object.
std::optional<IndexSpec> specFrom(const json& v) {
  if (!v.is_object()) return std::nullopt;
  IndexSpec s;
  if (!textOf(v, "name", s.Name) || !textOf(v, "type", s.Type)) return std::nullopt;
  // The parsed object has sorted keys, so a key that was written as {"z":1,"a":-1} comes back here
  // as {"a":-1,"z":1}.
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

// An empty name is allowed here: upsertSpec fills in the default one, such as f_1 for field f.
IndexSpec fieldSpec(const std::string& field, std::string name, std::string type) {
  IndexSpec s;
  s.Key = keyOf({{field, "1"}});
  s.Name = std::move(name);
  s.Type = std::move(type);
  return s;
}

// The error is recognised by its wording, so changing that message where it is made would turn a
// collection without versions into a failed listing.
bool unknownCollection(const base::Error& e) { return e.Text().find("unknown collection") != std::string::npos; }

}  // namespace

std::vector<keyPart> keyParts(std::string_view key) {
  keyReader reader;
  // The result is ignored on purpose: the reader itself stops the parse at the closing brace,
  // which also reports failure. The parts gathered so far are the answer either way.
  json::sax_parse(key, &reader, nlohmann::detail::input_format_t::json, false);
  return std::move(reader.parts);
}

std::string keyOf(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out = "{";
  for (const auto& [field, kind] : parts) {
    if (out.size() > 1) out += ",";
    // The kinds 1 and -1 are written as bare numbers and the others as strings, so keyParts reads
    // the same pairs back.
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
  // The name must be settled before the search, or a declaration without one could not replace its
  // earlier version.
  if (spec.Name.empty()) spec.Name = defaultIndexName(spec.Key);
  for (IndexSpec& s : specs) {
    if (s.Name == spec.Name) {
      // Replacing in place keeps the position in the list, which matters because wantedOf lets the
      // first declaration of a field decide.
      s = std::move(spec);
      return specs;
    }
  }
  specs.push_back(std::move(spec));
  return specs;
}

// The order of the fields and the leaving out of unset ones also shape the text that specsHash
// digests, so a change here gives existing declarations a new hash.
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
    // One bad element rejects the whole list, so a caller gets no partial set of declarations.
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

memberCols wantedOf(const std::vector<IndexSpec>& specs) {
  memberCols w;
  // taken holds field names and columns the suffixes made from them; two different fields can end
  // up with the same suffix.
  std::set<std::string, std::less<>> taken, columns;
  for (const IndexSpec& s : specs) {
    for (const keyPart& p : keyParts(s.Key)) {
      if (scalarKind(p.Kind)) {
        if (s.Expire || taken.contains(p.Field) || p.Field == "_id" || p.Field.starts_with("_fts")) continue;
        // The field is marked before its suffix is checked, so one that loses its column to
        // another field is not tried again later.
        taken.insert(p.Field);
        // With a.b declared first, a_b maps to the same column and gets none; sharing it would mix
        // the values of two fields.
        if (!columns.insert(indexColumnSuffix(p.Field)).second) continue;
        if (s.Type == "array") {
          w.Arr.push_back(p.Field);
        } else if (s.Type == "number") {
          w.Num.push_back(p.Field);
        } else {
          // A field whose type is not known yet is treated as text.
          w.Text.push_back(p.Field);
        }
      } else if (p.Kind == "text") {
        if (s.Weights && s.Weights->is_object()) {
          // Weights name the complete list of search fields, so they replace what earlier
          // declarations gathered; a later text declaration without weights adds to it again.
          w.Search.clear();
          for (const auto& [k, v] : s.Weights->items()) w.Search.push_back(k);
          std::sort(w.Search.begin(), w.Search.end());
        } else if (p.Field != "_fts" && p.Field != "_ftsx") {
          w.Search.push_back(p.Field);
        }
      } else if (p.Kind == "2dsphere") {
        // There is room for one geo column, and the first declaration wins.
        if (w.Geo.empty()) w.Geo = p.Field;
      }
    }
  }
  return w;
}

std::string specsHash(const std::vector<IndexSpec>& specs) {
  if (specs.empty()) return "";
  std::vector<IndexSpec> sorted = specs;
  // Sorting by name makes the hash independent of the order of declaration; the stable sort leaves
  // declarations of equal name in their given order.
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
  // The readers fill rec as they go, so a single malformed list discards the whole record instead
  // of passing on half of it. Members with other names are ignored.
  materializedRec rec;
  memberCols& c = rec.Cols;
  if (!textOf(*it, "from", rec.From) || !textOf(*it, "geo", c.Geo) || !stringsOf(*it, "num", c.Num) ||
      !stringsOf(*it, "text", c.Text) || !stringsOf(*it, "arr", c.Arr) || !stringsOf(*it, "search", c.Search)) {
    return std::nullopt;
  }
  return rec;
}

// Columns beyond the wanted ones do no harm, and a record satisfies an empty wish. Without a
// record the answer is false even then.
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
    // A numeric column can stand in for a text one but not the reverse: with num n and text t, a
    // wish for text n is met and one for number t is not.
    if (!in(have.Text, f) && !in(have.Num, f)) return false;
  }
  for (const auto& f : wanted.Arr) {
    if (!in(have.Arr, f)) return false;
  }
  // Full-text fields must match as a whole list, so a record built over x and y does not serve a
  // search over x alone.
  if (!wanted.Search.empty() && !sameStrings(have.Search, wanted.Search)) return false;
  if (!wanted.Geo.empty() && have.Geo != wanted.Geo) return false;
  return true;
}

std::map<std::string, json> uniquePartialFilters(repo::Repo& r, std::string_view collection) {
  std::map<std::string, json> out;
  for (const IndexSpec& s : collectionIndexSpecs(r, collection)) {
    const auto parts = keyParts(s.Key);
    // Compound declarations are left out, because their uniqueness is recorded but not enforced.
    if (s.Unique && s.Partial && parts.size() == 1) out[parts[0].Field] = *s.Partial;
  }
  return out;
}

std::vector<IndexSpec> collectionIndexSpecs(repo::Repo& r, std::string_view collection) {
  const PolicyLookup p = policyValue(r, collection, "indexes");
  if (!p.Found) return legacyIndexSpecs(r, collection);
  // A policy that is found without a value was cleared; falling back to the older lists here would
  // bring dropped declarations back.
  if (!p.Value) return {};
  auto specs = indexSpecsFrom(*p.Value);
  return specs ? std::move(*specs) : std::vector<IndexSpec>{};
}

std::vector<IndexSpec> legacyIndexSpecs(repo::Repo& r, std::string_view collection) {
  const auto raw = latestManifestRaw(r, collection);
  std::vector<IndexSpec> specs;
  // The three lists share the default name, so a later one replaces an earlier one: f in both
  // indexes and ixArr ends up as the single declaration f_1 of type array, in its first position.
  for (auto [key, type] : {std::pair{"indexes", "number"}, {"ixText", "string"}, {"ixArr", "array"}}) {
    for (const std::string& f : stringList(raw.get(), key)) specs = upsertSpec(std::move(specs), fieldSpec(f, "", type));
  }
  if (const auto fields = stringList(raw.get(), "textIndex"); !fields.empty()) {
    IndexSpec s;
    s.Name = "text";
    s.Key = keyOf({{"_fts", "text"}});
    s.Weights = json::object();
    // The older list has no weights, so every field gets 1; wantedOf needs just the names.
    for (const std::string& f : fields) (*s.Weights)[f] = 1;
    specs = upsertSpec(std::move(specs), std::move(s));
  }
  if (const std::string geo = policyString(r, collection, "geoIndex"); !geo.empty()) {
    IndexSpec s;
    s.Key = keyOf({{geo, "2dsphere"}});
    specs = upsertSpec(std::move(specs), std::move(s));
  }
  for (const std::string& f : policyStrings(r, collection, "unique")) {
    // The suffix keeps the unique declaration from replacing a plain f_1 of the same field, and
    // the other way round.
    IndexSpec s = fieldSpec(f, f + "_1_unique", "string");
    s.Unique = true;
    specs = upsertSpec(std::move(specs), std::move(s));
  }
  if (const auto ttl = policyObject(r, collection, "ttl")) {
    const auto field = ttl->find("field");
    const auto seconds = ttl->find("seconds");
    // Missing or null seconds are accepted, but seconds of another type drop the whole expiry.
    const bool decodes = field != ttl->end() && field->is_string() &&
                         (seconds == ttl->end() || seconds->is_null() || seconds->is_number());
    if (decodes && !field->get<std::string>().empty()) {
      const std::string f = field->get<std::string>();
      IndexSpec s = fieldSpec(f, f + "_1_ttl", "");
      // Zero still sets Expire, so the declaration counts as expiring and gets no column.
      s.Expire = seconds != ttl->end() && seconds->is_number() ? seconds->get<double>() : 0;
      specs = upsertSpec(std::move(specs), std::move(s));
    }
  }
  return specs;
}

base::Result<IndexListing> DocIndexes(repo::Repo& r, std::string_view collection) {
  auto cm = collectionMembers(r, CollectionName(collection), false, true);
  // A collection may have declarations before its first document, so being unknown is not yet an
  // error here; other failures are.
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
  // Sizes are extra information: if the files cannot be listed, Bytes stays 0 and the listing
  // still succeeds. A member without a file record adds nothing.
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
    // Several members count as materialized only when deltaAware accepts them; for a single member
    // the record is enough.
    out.Materialized = carries(rec, wanted) && (members.size() == 1 || deltaAware(r, collection, members));
  } else {
    const PolicyLookup p = policyValue(r, collection, "indexes");
    // Without a record, one member counts as materialized unless declarations are recorded as a
    // policy, since nothing shows that their columns were built.
    out.Materialized = members.size() == 1 && !(p.Found && p.Value);
  }
  const bool anything = !wanted.Num.empty() || !wanted.Text.empty() || !wanted.Arr.empty() ||
                        !wanted.Search.empty() || !wanted.Geo.empty();
  // A rewrite is pending only if it would build a column. A collection whose sole declaration is
  // an expiring one can therefore be neither materialized nor pending.
  out.Pending = !out.Materialized && anything;
  for (const IndexSpec& s : specs) {
    if (s.Unique && keyParts(s.Key).size() > 1) {
      out.NotEnforced.push_back(s.Name + ": compound unique is recorded, not enforced");
    }
  }
  return out;
}

}  // namespace kestrune::lake
