/*
 * Checks writes against a collection's policy: which node may write, and which fields must hold
 * unique values. For each unique field the batch's values are gathered, one statement fetches the
 * live stored documents that may hold any of them, and the final comparison is made in memory by
 * equality keys. A partial filter is applied to stored documents as compiled SQL and to batch
 * documents by an evaluator that can also answer "unknown", in which case the document stays in
 * the check.
 */
#include "engine/lake/policy.h"

#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/utf8.h"
#include "engine/lake/delta_manifest.h"
#include "engine/lake/delta_manifest_internal.h"
#include "engine/lake/doc.h"
#include "engine/lake/doc_internal.h"
#include "engine/lake/filter.h"
#include "engine/lake/filter_internal.h"
#include "engine/lake/indexspec.h"
#include "engine/lake/indexspec_internal.h"
#include "engine/lake/policy_internal.h"
#include "engine/lake/policydoc.h"
#include "engine/lake/policydoc_internal.h"
#include "engine/lake/quote.h"
#include "engine/lake/table_names.h"
#include "engine/lake/views.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

constexpr std::size_t kShortID = 12;

const json kNull = nullptr;

// A missing value and a JSON null both give "null", and jsonEqual depends on that. A value that
// cannot be written gives "null" too.
std::string encoded(const json* v) {
  auto text = base::GoJSON(v == nullptr ? kNull : *v);
  return text ? *text : std::string("null");
}

// Only adds a hint to an error message, so a failed lookup or an unknown node gives "" and the
// message goes out without an address.
std::string knownPeerAddress(repo::Repo& r, const std::string& node) {
  auto peers = r.KnownPeers(0);
  if (!peers) return "";
  for (const repo::PeerInfo& p : *peers) {
    if (p.NodeID == node) return fmt::format(" ({}:{})", p.Host, p.Port);
  }
  return "";
}

// The equality keys under which the find's loose equality lets a stored
// value meet a batch value: texts by their text form, numbers (and texts
// that read as numbers) by their value, list elements each.
void storedKeys(const json& v, bool inList, std::set<std::string>* out) {
  // Only the outer list is opened: [1, [2]] gives keys for 1 and none for 2.
  if (v.is_array()) {
    if (inList) return;
    for (const json& e : v) storedKeys(e, true, out);
    return;
  }
  if (v.is_null() || v.is_object()) return;
  out->insert("s:" + jsString(v));
  if (v.is_number()) {
    out->insert("n:" + jsString(json(v.get<double>())));
  } else if (v.is_string()) {
    const std::string s(base::TrimSpace(v.get<std::string>()));
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The whole trimmed text must read as a number: "12abc" gets no "n:" key. Without the test for
    // empty, a blank text would count as 0.
    if (!s.empty() && end == s.c_str() + s.size()) out->insert("n:" + jsString(json(d)));
  }
}

// The batch side asks with one key, the stored side offers several. A batch number 5 meets a
// stored text "5.0" through "n:", but a batch text "5.0" does not meet a stored text "5", as their
// "s:" keys differ.
std::string batchKey(const json& v) {
  return v.is_number() ? "n:" + jsString(json(v.get<double>())) : "s:" + jsString(v);
}

// The stored documents whose field may equal one of the values, each with
// its equality keys and _id text.
struct storedHit {
  std::set<std::string> keys;
  std::string id;
};

// The candidate values of one kind as a relation __w<kind> (column v), read
// from one JSON string literal: thousands of SQL literals would cost seconds
// to parse and bind, and a list constant would be folded and copied in every
// plan step.
std::string wantedValues(std::string_view kind, const json& values, std::string_view type) {
  // All values travel as one JSON array in one quoted literal, so quotes inside a value are
  // escaped in a single place.
  const std::string lit = SqlLiteral(encoded(&values));
  const std::string list = type == "VARCHAR" ? "json_extract_string(j, '$[*]')"
                                             : fmt::format("CAST(json_extract(j, '$[*]') AS {}[])", type);
  return fmt::format("__w{} AS (SELECT unnest({}) AS v FROM (SELECT {} AS j))", kind, list, lit);
}

// The statement of the newest live versions whose field equals one of the
// values as the find's $in would. The ranking is costly, so it runs only
// over the ids of which some version may hold a value (__hold, one field
// extraction a row); the full condition then judges their newest version.
std::string holdersStatement(repo::Repo& r, std::string_view collection, const std::string& view,
                             const std::vector<std::string>& members, std::string_view field, const json& values,
                             const std::string& partial) {
  // Sorted by kind because each is compared in its own way: texts as text, numbers as DOUBLE and
  // the rest, booleans when called from enforceUnique, by their text form.
  json strs = json::array(), nums = json::array(), others = json::array();
  for (const json& v : values) {
    if (v.is_string()) {
      strs.push_back(v);
    } else if (v.is_number()) {
      nums.push_back(v);
    } else {
      others.push_back(jsString(v));
    }
  }
  const std::string v = extractFrom("doc", field);
  const std::string p = jpath(field);
  std::vector<std::string> defs, conds, pre;
  struct kind {
    const char* name;
    const json* list;
    const char* type;
  };
  for (const kind& k : {kind{"s", &strs, "VARCHAR"}, kind{"n", &nums, "DOUBLE"}, kind{"o", &others, "VARCHAR"}}) {
    // A kind without values gets neither a relation nor a condition. At least one value is needed,
    // or the joined conditions below would be empty; enforceUnique calls only with some.
    if (k.list->empty()) continue;
    defs.push_back(wantedValues(k.name, *k.list, k.type));
    const std::string rel = fmt::format("(SELECT v FROM __w{})", k.name);
    const bool num = std::string_view(k.type) == "DOUBLE";
    // TRY_CAST turns text that is no number into NULL, where a plain CAST would fail the whole
    // statement.
    const std::string value = num ? "TRY_CAST(" + v + " AS DOUBLE)" : v;
    conds.push_back(fmt::format("{} IN {}", value, rel));
    pre.push_back(fmt::format("{} IN {}", num ? "TRY_CAST(s AS DOUBLE)" : "s", rel));
    // The third kind is compared with the whole field only, not with the elements of a list.
    if (std::string_view(k.name) == "o") continue;
    conds.push_back(fmt::format("(json_type(doc, {}) = 'ARRAY' AND list_has_any({}, (SELECT list(v) FROM __w{})))", p,
                                arrayAs(field, k.type), k.name));
  }
  // A list's text form starts with "[", so every list passes to the full
  // condition.
  pre.push_back("starts_with(s, '[')");
  // Materialized, so the field is extracted once a row and each test in __hold reads the finished
  // column s.
  defs.push_back(fmt::format("__f AS MATERIALIZED (SELECT _id, {} AS s FROM \"{}\")", v, view));
  // Looks at every version, old and deleted ones included, so an id here is only a candidate.
  // Testing the full condition at this point instead could report a value that a newer version has
  // given up.
  defs.push_back(fmt::format("__hold AS (SELECT DISTINCT _id FROM __f WHERE {})", fmt::join(pre, " OR ")));
  // The parentheses matter: AND binds tighter than OR, so without them the partial filter would
  // apply to the last condition only.
  std::string cond = fmt::format("({})", fmt::join(conds, " OR "));
  if (!partial.empty()) cond += " AND (" + partial + ")";
  // Only the newest version counts, and a deleted document frees its value.
  return fmt::format("{} SELECT doc FROM __latest WHERE __rn = 1 AND NOT _deleted AND {}",
                     latestCTEFor(r, collection, view, members, fmt::format("{}", fmt::join(defs, ", ")),
                                  "SELECT _id FROM __hold"),
                     cond);
}

base::Result<std::vector<storedHit>> storedHolders(repo::Repo& r, std::string_view collection,
                                                   const std::string& field, const json& values,
                                                   const json* partial) {
  // The path becomes part of the SQL text, so it is checked before any statement is built.
  if (auto ok = checkFieldPath(field); !ok) return std::unexpected(ok.error());
  std::string pc;
  if (partial != nullptr) {
    FilterCtx ctx;
    ctx.TextIndex = collectionTextIndex(r, collection);
    auto compiled = CompileFilter(*partial, &ctx);
    if (!compiled) return std::unexpected(compiled.error());
    pc = std::move(*compiled);
  }
  const std::vector<std::string> members = cachedCollectionMembers(r, collection);
  std::vector<storedHit> hits;
  // Without members nothing is stored, so nothing can conflict and no statement is run.
  if (members.empty()) return hits;
  const std::string view = ViewNameOf(CollectionName(collection));
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  auto out = runWithViewsKeyedStmts(r, view, members, *key,
                                    holdersStatement(r, collection, view, members, field, values, pc), true);
  if (!out) return std::unexpected(out.error());
  auto docs = parseDocRows(*out);
  if (!docs) return std::unexpected(docs.error());
  for (const std::string& text : *docs) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) continue;
    storedHit h;
    // A row that is no object is still added, but without keys, so it matches no batch value.
    if (doc.is_object()) {
      // The statement tells that a document holds some wanted value, not which one. The keys are
      // worked out again here so that the caller can match them value by value.
      if (const json* v = fieldValue(doc, field)) storedKeys(*v, false, &h.keys);
      if (auto it = doc.find("_id"); it != doc.end()) h.id = jsString(*it);
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

// Tells {"$gt": 5}, a set of operators, from {"a": 1}, a plain object to compare with. One key
// with "$" is enough; a plain key beside it is then taken for an operator and makes the filter
// undecided.
bool isOperatorObject(const json& cond) {
  if (!cond.is_object()) return false;
  for (const auto& [k, v] : cond.items()) {
    if (k.starts_with("$")) return true;
  }
  return false;
}

// One operator of a field condition: holds, fails, or none when unknown.
std::optional<bool> operatorHolds(const std::string& op, const json* value, const json& arg) {
  if (op == "$eq") return jsonEqual(value, arg);
  // A missing field equals null here, so it passes {"$ne": 5} but fails {"$ne": null}.
  if (op == "$ne") return !jsonEqual(value, arg);
  if (op == "$in" || op == "$nin") {
    if (!arg.is_array()) return std::nullopt;
    // With an empty list $in fails and $nin holds.
    bool any = false;
    for (const json& e : arg) any = any || jsonEqual(value, e);
    return op == "$in" ? any : !any;
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    auto c = compareJSON(value, arg);
    // Values that cannot be ordered fail the condition and do not make it unknown: the text "7" is
    // not $gt 5, and neither is a missing field.
    if (!c) return false;
    if (op == "$gt") return *c > 0;
    if (op == "$gte") return *c >= 0;
    if (op == "$lt") return *c < 0;
    return *c <= 0;
  }
  if (op == "$type") return typeIs(value, arg);
  // A field that holds null exists, as the pointer tells absence from null. Only the JSON value
  // true asks for presence.
  if (op == "$exists") return arg == json(true) ? value != nullptr : value == nullptr;
  return std::nullopt;
}

bool typeFits(const json* value, std::string_view name) {
  // A missing field and a null both have the type "null".
  if (value == nullptr || value->is_null()) return name == "null";
  if (value->is_boolean()) return name == "bool";
  if (value->is_number()) {
    // Numbers are not told apart, so 1.5 fits "int" as well.
    return name == "number" || name == "double" || name == "int" || name == "long" || name == "decimal";
  }
  if (value->is_object()) return name == "object";
  if (value->is_array()) return name == "array";
  if (value->is_string()) return name == "string";
  return false;
}

// Takes a type by name or by its BSON number. An unknown number gives "", which typeIs treats as
// no match.
std::string typeName(const json& arg) {
  if (arg.is_string()) return arg.get<std::string>();
  if (!arg.is_number()) return "";
  const double n = arg.get<double>();
  static const std::map<double, std::string> names = {{1, "double"}, {2, "string"}, {3, "object"}, {4, "array"},
                                                      {8, "bool"},   {10, "null"},  {16, "int"},   {18, "long"}};
  auto it = names.find(n);
  return it == names.end() ? "" : it->second;
}

}  // namespace

std::optional<PrimarySpec> collectionPrimarySpec(repo::Repo& r, std::string_view collection) {
  auto v = policyObject(r, collection, "primary");
  if (!v) return std::nullopt;
  PrimarySpec p;
  if (auto it = v->find("node"); it != v->end() && it->is_string()) p.Node = it->get<std::string>();
  if (auto it = v->find("name"); it != v->end() && it->is_string()) p.Name = it->get<std::string>();
  // A name alone makes no primary: without a node id the collection counts as having none.
  if (p.Node.empty()) return std::nullopt;
  return p;
}

base::Result<void> assertWritable(repo::Repo& r, std::string_view collection) {
  auto p = collectionPrimarySpec(r, collection);
  // Writing is open when there is no primary or when this node is the primary.
  if (!p || p->Node == r.Config().NodeID) return base::Ok();
  // A primary without a name is shown by the first 12 characters of its node id.
  const std::string who = p->Name.empty() ? p->Node.substr(0, kShortID) : p->Name;
  return base::Errorf(
      "collection {} has a primary: writes go to node {}{}. Write via that node's CLI or HTTP API, or demote there "
      "with `lirso doc primary <collection> --off`.",
      base::Quote(collection), base::Quote(who), knownPeerAddress(r, p->Node));
}

// Walks a dotted path through nested objects. The result points into doc and is valid only while
// doc lives unchanged. Lists are not entered, so "tags.0" gives nullptr, as does a missing step; a
// stored null gives a pointer to that null.
const json* fieldValue(const json& doc, std::string_view path) {
  const json* cur = &doc;
  for (std::size_t at = 0;;) {
    const std::size_t dot = path.find('.', at);
    const std::string_view seg = path.substr(at, dot == std::string_view::npos ? path.npos : dot - at);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(seg);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    at = dot + 1;
  }
}

// Fields are checked in the given order and the first conflict ends the call. The candidates point
// into docs, so docs must stay unchanged while this runs.
base::Result<void> enforceUnique(repo::Repo& r, std::string_view collection, const json& docs,
                                 const std::vector<std::string>& fields) {
  const std::map<std::string, json> partials = uniquePartialFilters(r, collection);
  for (const std::string& field : fields) {
    auto pit = partials.find(field);
    const json* partial = pit == partials.end() ? nullptr : &pit->second;
    struct candidate {
      const json* value;
      std::string text;
      std::optional<std::string> id;
    };
    std::vector<candidate> cands;
    json values = json::array();
    std::set<std::string> listed;
    for (const json& doc : docs) {
      if (!doc.is_object()) continue;
      const json* v = fieldValue(doc, field);
      // In the batch only single values are checked, and a document without the field is free. A
      // stored list still counts by its elements: a stored ["a"] stands against a batch "a".
      if (v == nullptr || v->is_null() || v->is_object() || v->is_array()) continue;
      if (partial != nullptr) {
        const PartialMatch m = matchPartial(doc, *partial);
        // Only a sure "no" takes the document out. An undecided filter leaves it in, so doubt
        // leads to a check and not to a missed duplicate.
        if (m.Decided && !m.Match) continue;
      }
      candidate c{v, encoded(v), std::nullopt};
      if (auto it = doc.find("_id"); it != doc.end()) c.id = jsString(*it);
      // The statement needs each value once, but the candidates keep every document, or a repeat
      // within the batch would go unseen.
      if (listed.insert(c.text).second) values.push_back(*v);
      cands.push_back(std::move(c));
    }
    if (cands.empty()) continue;
    auto stored = storedHolders(r, collection, field, values, partial);
    if (!stored) return std::unexpected(stored.error());

    std::map<std::string, std::optional<std::string>> holder;  // value text → batch _id
    for (const candidate& c : cands) {
      if (auto it = holder.find(c.text); it != holder.end()) {
        // A value may come twice only when both documents carry the same _id, as with two versions
        // of one document. Two documents without an _id count as different, so they conflict.
        if (!c.id || !it->second || *c.id != *it->second) {
          return base::Errorf("unique constraint on {}: value {} appears twice in this batch", base::Quote(field),
                              c.text);
        }
      }
      holder[c.text] = c.id;
      if (stored->empty()) continue;
      const std::string key = batchKey(*c.value);
      for (const storedHit& h : *stored) {
        if (!h.keys.contains(key)) continue;
        // A document may keep its own value when it is written again. Without an _id it cannot be
        // the stored one, so any holder is a conflict.
        if (!c.id || h.id != *c.id) {
          return base::Errorf("unique constraint on {}: value {} already exists (_id {})", base::Quote(field), c.text,
                              h.id);
        }
      }
    }
  }
  return base::Ok();
}

PartialMatch matchPartial(const json& doc, const json& filter) {
  constexpr PartialMatch unsupported{.Match = true, .Decided = false};
  constexpr PartialMatch noMatch{.Match = false, .Decided = true};
  if (!filter.is_object()) return unsupported;
  // The keys are joined by "and", so the first that fails decides the result, even when a later
  // key could not have been judged.
  for (const auto& [key, cond] : filter.items()) {
    if (key == "$and" || key == "$or") {
      if (!cond.is_array()) return unsupported;
      // These starting values settle the empty list: an empty $and holds and an empty $or fails.
      bool all = true, any = false;
      for (const json& e : cond) {
        if (!e.is_object()) return unsupported;
        const PartialMatch m = matchPartial(doc, e);
        // One undecided element makes the whole filter undecided, even if another element would
        // have settled an $or.
        if (!m.Decided) return unsupported;
        all = all && m.Match;
        any = any || m.Match;
      }
      if (key == "$and" ? !all : !any) return noMatch;
      continue;
    }
    if (key.starts_with("$")) return unsupported;
    const json* value = fieldValue(doc, key);
    if (!isOperatorObject(cond)) {
      if (!jsonEqual(value, cond)) return noMatch;
      continue;
    }
    for (const auto& [op, arg] : cond.items()) {
      auto holds = operatorHolds(op, value, arg);
      if (!holds) return unsupported;
      if (!*holds) return noMatch;
    }
  }
  return {.Match = true, .Decided = true};
}

bool typeIs(const json* value, const json& arg) {
  if (arg.is_array()) {
    for (const json& e : arg) {
      // One fitting type is enough. A list inside the list is skipped, which keeps the recursion
      // to one level.
      if (!e.is_array() && typeIs(value, e)) return true;
    }
    return false;
  }
  const std::string name = typeName(arg);
  return !name.empty() && typeFits(value, name);
}

// Compares the written JSON, so 1 and "1" differ. Objects keep their keys sorted, so the order in
// which they were given does not matter.
bool jsonEqual(const json* a, const json& b) { return encoded(a) == encoded(&b); }

std::optional<int> compareJSON(const json* a, const json& b) {
  if (a == nullptr) return std::nullopt;
  if (a->is_number() && b.is_number()) {
    const double x = a->get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a->is_string() && b.is_string()) {
    // Texts are ordered byte by byte, without regard to language: "Z" comes before "a".
    const int c = a->get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

// Looks for one value held by more than one live document, which would make a unique index on the
// field impossible. Fields that extract to NULL are not counted, and one example is enough for the
// message, hence the LIMIT 1.
base::Result<void> uniqueDuplicates(repo::Repo& r, std::string_view collection,
                                    const std::vector<std::string>& members, std::string_view field) {
  if (auto ok = checkFieldPath(field); !ok) return ok;
  const std::string view = ViewNameOf(CollectionName(collection));
  const std::string v = extractFrom("doc", field);
  const std::string stmt = fmt::format(
      "{} SELECT {} AS v, count(*) AS n FROM __latest WHERE __rn = 1 AND NOT _deleted AND {} IS NOT NULL GROUP BY v "
      "HAVING count(*) > 1 LIMIT 1",
      latestCTEFor(r, collection, view, members), v, v);
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  auto out = runWithViewsKeyedStmts(r, view, members, *key, stmt, true);
  if (!out) return std::unexpected(out.error());
  // No output at all means no duplicate, just as an empty array does further down.
  if (base::TrimSpace(*out).empty()) return base::Ok();
  const json rows = json::parse(*out, nullptr, false);
  bool objects = rows.is_array();
  // Checks that all rows are objects before the first is read by key. Output that is no array
  // skips the loop and ends in the same error.
  for (const json& row : objects ? rows : json::array()) objects = objects && row.is_object();
  if (!objects) return base::Errorf("bad duckdb output: {}", *out);
  if (rows.empty()) return base::Ok();
  const json& row = rows[0];
  // On a const json, operator[] with a missing key is undefined behaviour, so contains is asked
  // first.
  const json n = row.contains("n") ? row["n"] : json();
  return base::Errorf("cannot add unique index on {}: value {} already appears {} times", base::Quote(field),
                      encoded(row.contains("v") ? &row["v"] : nullptr), n.is_number() ? jsString(n) : n.dump());
}

}  // namespace kestrune::lake
