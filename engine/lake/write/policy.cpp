/*
 * Guards writes by a collection's policies: which node may write, and whether unique fields stay
 * unique. enforceUnique compares a batch with itself and with a value map kept in the repo's State
 * per collection, field and partial filter. mapUpdated brings that map to the current members with
 * a DuckDB read, whose output readMapRows takes apart by hand or with the parser. uniqueDuplicates
 * asks the engine directly whether stored documents already share a value. matchPartial and its
 * helpers judge a filter on a document in memory and say when they cannot decide.
 */
#include "engine/lake/write/policy_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/utf8.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/indexspec.h"
#include "engine/lake/read/indexspec_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/lake/write/laps_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// The number of characters of a node id shown when the primary has no name.
constexpr std::size_t kShortID = 12;

const json kNull = nullptr;

// A missing value and a JSON null both encode as null, and so does a value GoJSON fails on.
// jsonEqual builds on this: the filter {"a": null} matches a document without a.
std::string encoded(const json* v) {
  auto text = base::GoJSON(v == nullptr ? kNull : *v);
  return text ? *text : std::string("null");
}

// encoded, quoting by hand a string of printable ASCII that GoJSON would
// write as it stands.
std::string encodedValue(const json& v) {
  if (!v.is_string()) return encoded(&v);
  const std::string& s = v.get_ref<const std::string&>();
  for (const char c : s) {
    // The bytes of multi-byte UTF-8 fail this test whether char is signed (below 0x20) or unsigned
    // (above 0x7e), so such texts go through GoJSON.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return encoded(&v);
  }
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// A failed lookup gives an empty text, so assertWritable can still report its refusal, only
// without an address.
std::string knownPeerAddress(repo::Repo& r, const std::string& node) {
  auto peers = r.Peers().KnownPeers(0);
  if (!peers) return "";
  for (const repo::PeerInfo& p : *peers) {
    if (p.NodeID == node) return fmt::format(" ({}:{})", p.Host, p.Port);
  }
  return "";
}

// The equality keys under which the find's loose equality lets a stored
// value meet a batch value: texts by their text form, numbers (and texts
// that read as numbers) by their value, list elements each. Keys are added
// to out in any order, maybe twice.
void textKeys(std::string_view text, std::vector<std::string>* out) {
  out->push_back("s:" + std::string(text));
  const std::string_view trimmed = base::TrimSpace(text);
  // What strtod reads begins with a digit, a sign, a point, "inf" or "nan".
  if (trimmed.empty() || std::string_view("0123456789+-.iInN").find(trimmed.front()) == std::string_view::npos) {
    return;
  }
  const std::string s(trimmed);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole trimmed text must read as a number: " 5 " gets a text key and a number key, "5kg"
  // the text key alone.
  if (end == s.c_str() + s.size()) out->push_back("n:" + jsString(json(d)));
}

// Lists are opened one level deep: [1, [2]] gives keys for 1 and none for 2. Nulls and objects
// give no keys, so they do not meet any batch value.
void storedKeys(const json& v, bool inList, std::vector<std::string>* out) {
  if (v.is_array()) {
    if (inList) return;
    for (const json& e : v) storedKeys(e, true, out);
    return;
  }
  if (v.is_null() || v.is_object()) return;
  if (v.is_string()) return textKeys(v.get_ref<const std::string&>(), out);
  out->push_back("s:" + jsString(v));
  if (v.is_number()) out->push_back("n:" + jsString(json(v.get<double>())));
}

// The text inside a JSON string literal that has no escapes, read without a
// parser; none for any other JSON text.
std::optional<std::string_view> plainString(std::string_view text) {
  // The length test comes first because in a single quote character the front and the back are the
  // same one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  const std::string_view in = text.substr(1, text.size() - 2);
  if (in.find_first_of("\\\"") != std::string_view::npos) return std::nullopt;
  for (const char c : in) {
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return in;
}

// One key is enough on the batch side, since the stored side carries both forms: the stored text
// "5" also has a number key, and that is the one the batch number 5 looks up.
std::string batchKey(const json& v) {
  return v.is_number() ? "n:" + jsString(json(v.get<double>())) : "s:" + jsString(v);
}

// Counts the rows of all value maps together, not of one.
constexpr std::size_t kMapRowsMax = 2'000'000;

// The equality keys of a unique field over one member set: for each _id its
// newest version's time and, while that version is live and within the
// partial filter, the keys its field value has and the stored _id text.
struct valueMap {
  struct row {
    std::int64_t ts = 0;
    std::vector<std::string> keys;
    std::string id;  // the stored document's _id as text
  };
  std::mutex mu;  // guards the rest; held through an update and its use
  std::vector<std::string> members;  // sorted
  std::unordered_map<std::string, row> byId;
  std::unordered_map<std::string, std::vector<std::string>> idsByKey;  // each list sorted
  std::atomic<std::size_t> rows{0};  // byId's size, for the bound
  std::atomic<std::uint64_t> used{0};

  // Takes in one version of a document. A time not newer than the known one is ignored, so
  // versions may arrive in any order; a newer one first takes the old keys out of idsByKey. When
  // holds is false the row stays with its time and no keys, so that an older version read later
  // cannot bring the value back.
  void put(const std::string& idCol, std::int64_t ts, bool holds, const std::string& value, const std::string& id) {
    auto [it, fresh] = byId.try_emplace(idCol);
    if (!fresh && it->second.ts >= ts) return;
    for (const std::string& k : it->second.keys) {
      auto ids = idsByKey.find(k);
      if (ids == idsByKey.end()) continue;
      auto at = std::lower_bound(ids->second.begin(), ids->second.end(), idCol);
      if (at != ids->second.end() && *at == idCol) ids->second.erase(at);
      // A key without holders is removed, so idsByKey does not grow with values that are no longer
      // stored.
      if (ids->second.empty()) idsByKey.erase(ids);
    }
    it->second = row{.ts = ts, .keys = {}, .id = {}};
    if (!holds) return;
    std::vector<std::string> keys;
    if (const auto text = plainString(value)) {
      textKeys(*text, &keys);
    } else {
      const json v = json::parse(value, nullptr, false);
      if (v.is_discarded()) return;
      storedKeys(v, false, &keys);
    }
    // A list such as ["a", "a"] gives the same key twice; one copy is enough for the index and for
    // the later removal.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (const auto text = plainString(id)) {
      it->second.id = std::string(*text);
    } else {
      const json idv = json::parse(id, nullptr, false);
      it->second.id = id.empty() || idv.is_discarded() ? std::string() : jsString(idv);
    }
    for (const std::string& k : keys) {
      std::vector<std::string>& ids = idsByKey[k];
      // The lists stay sorted because the removal above searches them by halves and otherHolder
      // reports the first holder in this order.
      auto at = std::lower_bound(ids.begin(), ids.end(), idCol);
      if (at == ids.end() || *at != idCol) ids.insert(at, idCol);
    }
    // The row remembers its keys, as they are the only way for the next version to find the
    // entries it must remove.
    it->second.keys = std::move(keys);
  }
};

// The library's value maps by collection, field and partial filter.
struct ValueMaps {
  explicit ValueMaps(State&) {}
  std::mutex mu;  // guards byKey and tick
  std::map<std::string, std::shared_ptr<valueMap>> byKey;
  std::uint64_t tick = 0;

  // The map is handed out shared, so one that bound drops during a check lives on until that check
  // lets go of it.
  std::shared_ptr<valueMap> of(const std::string& key) {
    std::lock_guard lk(mu);
    auto& m = byKey[key];
    if (!m) m = std::make_shared<valueMap>();
    m->used = ++tick;
    return m;
  }
  // Drops the least recently used maps while all of them hold too many rows.
  void bound() {
    std::lock_guard lk(mu);
    // Each round adds up the rows again and drops at most one map. Maps of 1,200,000 and 900,000
    // rows make 2,100,000, so the one with the lower used goes; a sum of exactly 2,000,000 stays.
    // A single map over the limit is dropped too, and the next check reads it afresh.
    for (;;) {
      std::size_t rows = 0;
      auto oldest = byKey.end();
      for (auto it = byKey.begin(); it != byKey.end(); ++it) {
        // rows and used are atomics so that this needs no map's own mutex, which a check holds
        // through its whole engine read.
        rows += it->second->rows.load();
        if (oldest == byKey.end() || it->second->used.load() < oldest->second->used.load()) oldest = it;
      }
      if (rows <= kMapRowsMax || oldest == byKey.end()) return;
      byKey.erase(oldest);
    }
  }
};

// Reads the rows of the map's read one by one as the parser meets them, with
// no JSON tree of the whole output: what the put of each row needs, and false
// when the text is no list of rows. A field that is not a scalar reads as
// absent, elements that are no objects are skipped, and of two equal keys the
// last one counts, as in a tree.
class mapRowsReader : public nlohmann::json_sax<json> {
 public:
  explicit mapRowsReader(std::vector<detail::MapRow>& rows) : rows_(rows) {}

  bool null() override { return scalar([](detail::MapRow&, field) {}); }
  bool boolean(bool) override { return scalar([](detail::MapRow&, field) {}); }
  bool number_integer(number_integer_t n) override { return number(static_cast<std::int64_t>(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(static_cast<std::int64_t>(n)); }
  bool number_float(number_float_t d, const string_t&) override { return number(static_cast<std::int64_t>(d)); }
  bool string(string_t& v) override {
    // The parser's string may be moved from, and f equals at most one of the three fields, so it
    // is moved at most once.
    return scalar([&v](detail::MapRow& r, field f) {
      if (f == field::kIDCol) r.idCol = std::move(v);
      if (f == field::kValue) r.value = std::move(v);
      if (f == field::kID) r.id = std::move(v);
    });
  }
  bool binary(binary_t&) override { return scalar([](detail::MapRow&, field) {}); }
  bool start_object(std::size_t) override {
    // Depth 1 is inside the list, so an object there starts a row. At depth 2 it is the value of a
    // row's field, which then reads as absent, and at depth 0 the text is no list.
    if (depth_ == 1) {
      rows_.emplace_back();
      inRow_ = true;
    } else if (depth_ == 0) {
      top_ = false;
    } else if (depth_ == 2) {
      clear();
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested objects come at depth 3 or more and must not change cur_, or a nested "_id"
    // would be taken for the row's own.
    if (depth_ != 2 || !inRow_) return true;
    cur_ = k == "_id" ? field::kIDCol
         : k == "_ts" ? field::kTs
         : k == "v" ? field::kValue
         : k == "i" ? field::kID
                    : field::kOther;
    return true;
  }
  bool end_object() override {
    // Back at depth 1 the row itself has closed; the end of a nested object leaves inRow_ as it
    // is.
    if (--depth_ == 1) inRow_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_ = true;
    if (depth_ == 2) clear();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool isList() const { return top_; }

 private:
  enum class field { kIDCol, kTs, kValue, kID, kOther };

  template <class F>
  bool scalar(F&& set) {
    if (depth_ == 0) top_ = false;
    // Scalars deeper inside a field are ignored. Clearing before set makes the last of two equal
    // keys count even when its value has the wrong type.
    if (depth_ == 2 && inRow_) {
      clear();
      set(rows_.back(), cur_);
    }
    return true;
  }
  bool number(std::int64_t n) {
    return scalar([n](detail::MapRow& r, field f) {
      if (f == field::kTs) r.ts = n;
    });
  }
  // The current field of the current row as absent, before a new value.
  void clear() {
    if (!inRow_ || rows_.empty()) return;
    detail::MapRow& r = rows_.back();
    switch (cur_) {
      case field::kIDCol: r.idCol.clear(); break;
      case field::kTs: r.ts.reset(); break;
      case field::kValue: r.value.clear(); break;
      case field::kID: r.id.clear(); break;
      case field::kOther: break;
    }
  }

  std::vector<detail::MapRow>& rows_;
  int depth_ = 0;
  bool inRow_ = false;
  bool top_ = false;
  field cur_ = field::kOther;
};

// Reads the flat rows of the map's read, the only ones the engine's read
// gives, by hand; anything else is left to the parser.
class flatRowsReader {
 public:
  explicit flatRowsReader(std::string_view text) : s_(text) {}

  // A false result may leave rows half filled, and flatMapRows then discards them. A row must
  // follow each comma, so "[{},]" is refused, and the final test refuses text after the closing
  // bracket.
  bool read(std::vector<detail::MapRow>& rows) {
    if (!lit('[')) return false;
    if (!lit(']')) {
      do {
        if (!row(rows.emplace_back())) return false;
      } while (lit(','));
      if (!lit(']')) return false;
    }
    space();
    return i_ == s_.size();
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  bool lit(char c) {
    space();
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool text(std::string& out) {
    out.clear();
    space();
    return i_ < s_.size() && s_[i_] == '"' && readJSONString(s_, i_, out);
  }

  // A whole number of at most 18 digits, written as JSON writes it.
  bool number(std::int64_t& n) {
    const bool negative = i_ < s_.size() && s_[i_] == '-';
    if (negative) ++i_;
    const std::size_t from = i_;
    n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // A nineteenth digit could overflow: such numbers are the parser's.
      if (i_ - from == 18) return false;
      n = n * 10 + (s_[i_++] - '0');
    }
    const std::size_t digits = i_ - from;
    // A minus without digits and a leading zero as in 007 are not JSON numbers; refusing them
    // hands the whole text to the parser to judge.
    if (digits == 0 || (digits > 1 && s_[from] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    if (negative) n = -n;
    return true;
  }

  // One row; of two equal keys the last counts, and a value of another
  // type than its field's leaves the field absent, as the parser's reader does.
  bool row(detail::MapRow& r) {
    if (!lit('{')) return false;
    if (lit('}')) return true;
    do {
      if (!text(key_) || !lit(':')) return false;
      space();
      if (i_ == s_.size()) return false;
      // Other keys have no target, but their strings are still read, into scratch_, to get past
      // them.
      std::string* str = key_ == "_id" ? &r.idCol : key_ == "v" ? &r.value : key_ == "i" ? &r.id : nullptr;
      const bool ts = key_ == "_ts";
      // Cleared before the value is read, so {"v": "a", "v": 3} ends with v empty.
      if (str != nullptr) str->clear();
      if (ts) r.ts.reset();
      const char c = s_[i_];
      if (c == '"') {
        if (!text(str != nullptr ? *str : scratch_)) return false;
      } else if (c == 't' || c == 'f') {
        if (!word(c == 't' ? "true" : "false")) return false;
      } else if (c == 'n') {
        if (!word("null")) return false;
      } else {
        std::int64_t n = 0;
        // A nested object or array also comes here, finds no digit and so ends the flat read.
        if (!number(n)) return false;
        if (ts) r.ts = n;
      }
    } while (lit(','));
    return lit('}');
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string key_, scratch_;
};

// The rows of the map's read, by hand when they are flat.
bool readMapRows(std::string_view text, std::vector<detail::MapRow>* rows) {
  if (auto flat = detail::flatMapRows(text)) {
    *rows = std::move(*flat);
    return true;
  }
  rows->clear();
  return detail::parsedMapRows(text, rows);
}

// Brings the map to the members: the rows of the members added since it was
// made when none went away, else every newest version afresh.
base::Result<void> mapUpdated(repo::Repo& r, std::string_view collection, valueMap& m,
                              std::vector<std::string> members, const std::string& field,
                              const std::string& partial, Laps& laps) {
  // includes and set_difference need sorted lists, and m.members was stored in this form by the
  // last update. Sorting also makes the comparison independent of the order the members came in.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  if (members == m.members) return base::Ok();
  std::vector<std::string> added;
  std::set_difference(members.begin(), members.end(), m.members.begin(), m.members.end(), std::back_inserter(added));
  // A member that went away may have held the newest version of a document, and the map does not
  // know the version before it, hence the full read. From {a, b} to {a, b, c} only c is read; to
  // {b, c} both are.
  const bool grown = !m.members.empty() &&
                     std::includes(members.begin(), members.end(), m.members.begin(), m.members.end());
  const std::string view = ViewNameOf(CollectionName(collection));
  // Both values come from one parse of each document, and only a live
  // version within the partial filter gives them.
  const std::string cols = "_id, _ts, CASE WHEN __in THEN __x[1]::VARCHAR END AS v, CASE WHEN __in THEN "
                           "__x[2]::VARCHAR END AS i";
  const std::string both = fmt::format("json_extract(doc, [{}, '$._id']) AS __x, NOT coalesce(_deleted, false) AND ({}) AS __in",
                                       jpath(field), partial.empty() ? std::string("true") : "(" + partial + ")");
  std::string stmt, over;
  std::vector<std::string> readOver;
  if (grown) {
    // The added members alone, under a view of their own.
    over = view + "__added";
    readOver = added;
    // Reads each version in the added members, deletions too, without ranking them: put keeps the
    // newest per _id and needs the deletions to take old keys out.
    stmt = fmt::format("SELECT {} FROM (SELECT *, {} FROM \"{}\")", cols, both, over);
  } else {
    over = view;
    readOver = members;
    stmt = fmt::format("{} SELECT {} FROM (SELECT *, {} FROM __latest WHERE __rn = 1)",
                       latestCTEFor(r, collection, view, readOver), cols, both);
  }
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  auto out = runWithViewsKeyedStmts(r, over, readOver, *key, stmt, true);
  if (!out) return std::unexpected(out.error());
  laps.Lap("read");
  std::vector<detail::MapRow> rows;
  // Blank output counts as no rows and is not given to the readers, which would refuse it.
  if (!blankOutput(*out) && !readMapRows(*out, &rows)) return base::Errorf("bad duckdb output: not a list of rows");
  laps.Lap("rows");
  if (!grown) {
    m.byId.clear();
    m.idsByKey.clear();
    m.byId.reserve(rows.size());
    m.idsByKey.reserve(rows.size());
  }
  // An SQL NULL arrives here as an empty value and means there is nothing to hold. A stored empty
  // string is the two quotes of its JSON text, so it does count.
  for (const detail::MapRow& row : rows) m.put(row.idCol, row.ts.value_or(0), !row.value.empty(), row.value, row.id);
  // Set only after the rows are in, because the next update takes this list as what the map
  // covers.
  m.members = std::move(members);
  m.rows = m.byId.size();
  laps.Lap("map");
  return base::Ok();
}

// The first stored holder of a batch value's key (stored _id text, by the
// holders' _id column order) whose newest live document's field may equal it
// as the find's equality would, other than the batch document's own id.
const std::string* otherHolder(const valueMap& m, const std::string& key, const std::optional<std::string>& own) {
  auto it = m.idsByKey.find(key);
  if (it == m.idsByKey.end()) return nullptr;
  for (const std::string& idCol : it->second) {
    auto row = m.byId.find(idCol);
    if (row == m.byId.end()) continue;
    // A holder with the batch document's own id is the version being replaced and no conflict.
    // Without an own id the first holder found is a conflict.
    if (!own || row->second.id != *own) return &row->second.id;
  }
  return nullptr;
}

// One key with a dollar sign is enough. {"a": {"$gt": 1}} is an operator condition, while {"a":
// {"x": 1}} and an empty object are plain values compared as a whole.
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
  if (op == "$ne") return !jsonEqual(value, arg);
  if (op == "$in" || op == "$nin") {
    if (!arg.is_array()) return std::nullopt;
    bool any = false;
    for (const json& e : arg) any = any || jsonEqual(value, e);
    return op == "$in" ? any : !any;
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    auto c = compareJSON(value, arg);
    // Values that have no order between them, such as a text and a number, fail the condition;
    // that is a decided answer, unlike the none for an operator not handled here.
    if (!c) return false;
    if (op == "$gt") return *c > 0;
    if (op == "$gte") return *c >= 0;
    if (op == "$lt") return *c < 0;
    return *c <= 0;
  }
  if (op == "$type") return typeIs(value, arg);
  if (op == "$exists") return arg == json(true) ? value != nullptr : value == nullptr;
  return std::nullopt;
}

// A missing value fits "null" like a JSON null. A JSON number does not say how it was stored, so
// each of the numeric names accepts it.
bool typeFits(const json* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return name == "null";
  if (value->is_boolean()) return name == "bool";
  if (value->is_number()) {
    return name == "number" || name == "double" || name == "int" || name == "long" || name == "decimal";
  }
  if (value->is_object()) return name == "object";
  if (value->is_array()) return name == "array";
  if (value->is_string()) return name == "string";
  return false;
}

// An empty name stands for an unknown type, which typeIs answers with no match. Codes are looked
// up as doubles, so 2 and 2.0 both give "string".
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

// A policy without a node text counts as no primary at all, and assertWritable then lets the write
// through.
std::optional<PrimarySpec> collectionPrimarySpec(repo::Repo& r, std::string_view collection) {
  auto v = policyObject(r, collection, "primary");
  if (!v) return std::nullopt;
  PrimarySpec p;
  if (auto it = v->find("node"); it != v->end() && it->is_string()) p.Node = it->get<std::string>();
  if (auto it = v->find("name"); it != v->end() && it->is_string()) p.Name = it->get<std::string>();
  if (p.Node.empty()) return std::nullopt;
  return p;
}

// Passes when there is no primary or this node is it; otherwise the error says where to write
// instead.
base::Result<void> assertWritable(repo::Repo& r, std::string_view collection) {
  auto p = collectionPrimarySpec(r, collection);
  if (!p || p->Node == r.Config().NodeID) return base::Ok();
  const std::string who = p->Name.empty() ? p->Node.substr(0, kShortID) : p->Name;
  return base::Errorf(
      "collection {} has a primary: writes go to node {}{}. Write via that node's CLI or HTTP API, or demote there "
      "with `lirso doc primary <collection> --off`.",
      base::Quote(collection), base::Quote(who), knownPeerAddress(r, p->Node));
}

// Walks the path segment by segment: "a.b" in {"a": {"b": 1}} gives the 1. A missing key, or a
// step into a list or scalar, gives null. The result points into doc, so it lasts only as long as
// doc stays unchanged.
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

base::Result<void> enforceUnique(repo::Repo& r, std::string_view collection, const json& docs,
                                 const std::vector<std::string>& fields) {
  // The fields are checked one after another: collect the batch's values, bring the field's map to
  // the members, look each value up. The first conflict ends the call as an error.
  Laps laps(r);
  const std::map<std::string, json> partials = uniquePartialFilters(r, collection);
  laps.Lap("partials");
  for (const std::string& field : fields) {
    auto pit = partials.find(field);
    const json* partial = pit == partials.end() ? nullptr : &pit->second;
    // value points into docs, and id stays empty for a document without _id.
    struct candidate {
      const json* value;
      std::string text;
      std::optional<std::string> id;
    };
    std::vector<candidate> cands;
    cands.reserve(docs.size());
    for (const json& doc : docs) {
      if (!doc.is_object()) continue;
      const json* v = fieldValue(doc, field);
      // Missing values, nulls, objects and lists in the batch are not held to the constraint.
      if (v == nullptr || v->is_null() || v->is_object() || v->is_array()) continue;
      if (partial != nullptr) {
        const PartialMatch m = matchPartial(doc, *partial);
        // Only a decided mismatch takes the document out. One that matchPartial cannot judge is
        // checked as if it were within the filter.
        if (m.Decided && !m.Match) continue;
      }
      candidate c{v, encodedValue(*v), std::nullopt};
      if (auto it = doc.find("_id"); it != doc.end()) c.id = jsString(*it);
      cands.push_back(std::move(c));
    }
    laps.Lap("batch");
    if (cands.empty()) continue;
    if (auto ok = checkFieldPath(field); !ok) return ok;
    std::string pc;
    if (partial != nullptr) {
      FilterCtx ctx;
      ctx.TextIndex = collectionTextIndex(r, collection);
      auto compiled = CompileFilter(*partial, &ctx);
      if (!compiled) return std::unexpected(compiled.error());
      pc = std::move(*compiled);
    }
    const std::vector<std::string> members = cachedCollectionMembers(r, collection);
    const std::string view = ViewNameOf(CollectionName(collection));
    // The engine reads the members' blobs, so one that is not here is reported by name before the
    // map is touched.
    for (const std::string& m : members) {
      if (!r.HasBlob(m)) {
        return base::Errorf("view {}: member {}… not local — lirso fetch it first", base::Quote(view),
                            m.substr(0, 10));
      }
    }
    auto& maps = StateOf(r)->Part<ValueMaps>();
    // The compiled filter is part of the key, so a changed partial filter gets its own map instead
    // of keys gathered under the old one.
    std::shared_ptr<valueMap> stored = maps.of(fmt::format("{}\n{}\n{}", CollectionName(collection), field, pc));
    // Held from the update through the lookups, so that another check cannot move the map to a
    // different member set in between. Checks of the same field and filter therefore wait for each
    // other.
    std::unique_lock mapLock(stored->mu);
    laps.Lap("members");
    if (!members.empty()) {
      if (auto ok = mapUpdated(r, collection, *stored, members, field, pc, laps); !ok) {
        // With an empty member list the next update cannot count as grown, so it clears the map
        // and reads everything afresh.
        stored->members.clear();
        return ok;
      }
    }

    // The keys are views of the candidates' texts and the values point to their ids, so cands must
    // not change from here on.
    std::unordered_map<std::string_view, const std::optional<std::string>*> holder;  // value text → batch _id
    holder.reserve(cands.size());
    for (const candidate& c : cands) {
      auto [it, fresh] = holder.try_emplace(c.text, &c.id);
      if (!fresh) {
        // The same value twice under one _id is the same document given twice and passes. Under
        // _id 1 and _id 2 it fails, and so it does when either document has no _id.
        if (!c.id || !*it->second || *c.id != **it->second) {
          return base::Errorf("unique constraint on {}: value {} appears twice in this batch", base::Quote(field),
                              c.text);
        }
        it->second = &c.id;
      }
      if (members.empty()) continue;
      if (const std::string* id = otherHolder(*stored, batchKey(*c.value), c.id)) {
        return base::Errorf("unique constraint on {}: value {} already exists (_id {})", base::Quote(field), c.text,
                            *id);
      }
    }
    // bound takes the mutex of the map registry; letting go of this map first keeps the two locks
    // from being held together.
    mapLock.unlock();
    maps.bound();
    laps.Lap("lookups");
  }
  laps.Log("unique");
  return base::Ok();
}

// The filter's keys must hold together, so the first one that fails decides the answer, even if a
// later one could not be judged. An unsupported part met before that leaves the whole undecided.
PartialMatch matchPartial(const json& doc, const json& filter) {
  constexpr PartialMatch unsupported{.Match = true, .Decided = false};
  constexpr PartialMatch noMatch{.Match = false, .Decided = true};
  if (!filter.is_object()) return unsupported;
  for (const auto& [key, cond] : filter.items()) {
    if (key == "$and" || key == "$or") {
      if (!cond.is_array()) return unsupported;
      bool all = true, any = false;
      // Each element is judged even when the result is already clear, so one undecided element
      // makes the list undecided. An empty $and holds and an empty $or does not.
      for (const json& e : cond) {
        if (!e.is_object()) return unsupported;
        const PartialMatch m = matchPartial(doc, e);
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

// A list of types matches when one of them does; a list inside that list is skipped.
bool typeIs(const json* value, const json& arg) {
  if (arg.is_array()) {
    for (const json& e : arg) {
      if (!e.is_array() && typeIs(value, e)) return true;
    }
    return false;
  }
  const std::string name = typeName(arg);
  return !name.empty() && typeFits(value, name);
}

// Compares the JSON texts, so the text "5" and the number 5 differ here, unlike under the keys of
// the value map.
bool jsonEqual(const json* a, const json& b) { return encoded(a) == encoded(&b); }

// Numbers compare as doubles and texts byte by byte, so "10" comes before "9". A missing value or
// two different types give none.
std::optional<int> compareJSON(const json* a, const json& b) {
  if (a == nullptr) return std::nullopt;
  if (a->is_number() && b.is_number()) {
    const double x = a->get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a->is_string() && b.is_string()) {
    const int c = a->get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

base::Result<void> uniqueDuplicates(repo::Repo& r, std::string_view collection,
                                    const std::vector<std::string>& members, std::string_view field) {
  if (auto ok = checkFieldPath(field); !ok) return ok;
  const std::string view = ViewNameOf(CollectionName(collection));
  const std::string v = extractFrom("doc", field);
  // Groups the newest live versions by value and stops at one repeated value, as one is enough to
  // refuse the index. Documents without a value are left out. Three documents with "x" end in an
  // error that names "x" and 3 times.
  const std::string stmt = fmt::format(
      "{} SELECT {} AS v, count(*) AS n FROM __latest WHERE __rn = 1 AND NOT _deleted AND {} IS NOT NULL GROUP BY v "
      "HAVING count(*) > 1 LIMIT 1",
      latestCTEFor(r, collection, view, members), v, v);
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  auto out = runWithViewsKeyedStmts(r, view, members, *key, stmt, true);
  if (!out) return std::unexpected(out.error());
  // Blank output means that no value repeats.
  if (base::TrimSpace(*out).empty()) return base::Ok();
  const json rows = json::parse(*out, nullptr, false);
  bool objects = rows.is_array();
  for (const json& row : objects ? rows : json::array()) objects = objects && row.is_object();
  if (!objects) return base::Errorf("bad duckdb output: {}", *out);
  if (rows.empty()) return base::Ok();
  const json& row = rows[0];
  const json n = row.contains("n") ? row["n"] : json();
  return base::Errorf("cannot add unique index on {}: value {} already appears {} times", base::Quote(field),
                      encoded(row.contains("v") ? &row["v"] : nullptr), n.is_number() ? jsString(n) : n.dump());
}

namespace detail {

// None says only that the text is not in the flat form; readMapRows then gives it to the parser.
std::optional<std::vector<MapRow>> flatMapRows(std::string_view text) {
  std::vector<MapRow> rows;
  if (!flatRowsReader(text).read(rows)) return std::nullopt;
  return rows;
}

bool parsedMapRows(std::string_view text, std::vector<MapRow>* rows) {
  // The reader appends, so the caller clears rows first, and rows met before a parse error stay in
  // it. A valid text that is no list also gives false.
  mapRowsReader reader(*rows);
  return json::sax_parse(text, &reader) && reader.isList();
}

}  // namespace detail

}  // namespace kestrune::lake
