/*
 * Changes stored documents by working out the new form of each one in memory and then writing the
 * results back. DocUpdate drives the path: it checks that the collection may be written, takes
 * counter increments out of the update, reads the matching rows, runs ApplyUpdate on them and
 * writes once at the end. If nothing matches and upsert is set, BuildUpsertDoc makes a new
 * document from the filter and the update instead. The operators reach fields by dotted path and
 * work on a copy, so a failed update leaves its input as it was. The merge policy and the declared
 * counters decide both the read query and whether whole documents or delta rows are written.
 */
#include "engine/lake/write/docupdate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/civil.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/write/docupdate_internal.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/write/policy_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// Lives as long as the program, so helpers that return a const reference can hand it out for a
// missing value.
const json kNull = nullptr;

// Falls back to the library's own dump when GoJSON cannot encode the value, so callers get a text
// in either case.
std::string engineText(const json& v) {
  auto text = base::GoJSON(v);
  return text ? *text : v.dump();
}

// Copies through the engine's text form, so the copy holds what a later read of the stored text
// would give. A value that GoJSON cannot encode is copied as it is.
json cloneVal(const json& v) {
  auto text = base::GoJSON(v);
  if (!text) return v;
  return json::parse(*text);
}

// Returns at least one segment, even for an empty path, which is why callers may use back() and
// size() - 1 unchecked. Empty parts are kept: "a..b" gives "a", "" and "b".
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t dot = path.find('.', at);
    out.emplace_back(path.substr(at, dot == std::string_view::npos ? path.npos : dot - at));
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The list position a segment names, when it is one.
std::optional<std::size_t> position(const json& list, std::string_view seg) {
  std::string_view digits = seg;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Eighteen digits always fit a long long, so stoll below cannot overflow and throw.
  if (!allDigits(digits) || digits.size() > 18) return std::nullopt;
  const long long n = std::stoll(std::string(digits));
  // Of the negative forms only "-0" passes, as position 0; a path cannot count from the end of a
  // list.
  if (negative && n != 0) return std::nullopt;
  // The position must already exist, so lists do not grow through a path.
  if (static_cast<std::size_t>(n) >= list.size()) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// The object entry or list element a segment selects; null when none.
template <class J>
J* childAt(J& c, const std::string& seg) {
  if (c.is_object()) {
    auto it = c.find(seg);
    return it == c.end() ? nullptr : &*it;
  }
  if (c.is_array()) {
    if (auto p = position(c, seg)) return &c[*p];
  }
  return nullptr;
}

// The value at the path; null for absent and for a stored null alike.
const json* getPath(const json& v, std::string_view path) {
  const json* cur = &v;
  for (const std::string& seg : segments(path)) {
    cur = childAt(*cur, seg);
    if (cur == nullptr) return nullptr;
  }
  return cur->is_null() ? nullptr : cur;
}

// Does nothing when the container is a scalar or the list has no such position; callers are not
// told.
void assign(json& c, const std::string& key, json value) {
  if (c.is_object()) {
    c[key] = std::move(value);
  } else if (c.is_array()) {
    if (auto p = position(c, key)) c[*p] = std::move(value);
  }
}

// Makes the containers it needs on the way down. With {"x": 5}, setting "x.y" to 1 replaces the 5
// and leaves {"x": {"y": 1}}.
void setPath(json& doc, std::string_view path, json value) {
  const std::vector<std::string> segs = segments(path);
  json* cur = &doc;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    json* child = childAt(*cur, segs[i]);
    if (child == nullptr || !(child->is_object() || child->is_array())) {
      // The next segment picks the kind of container: digits ask for a list, anything else for an
      // object.
      assign(*cur, segs[i], allDigits(segs[i + 1]) ? json::array() : json::object());
      child = childAt(*cur, segs[i]);
    }
    if (child != nullptr) cur = child;
  }
  assign(*cur, segs.back(), std::move(value));
}

// Unlike setPath, this stops at the first missing or scalar step, so removing an absent field
// creates nothing.
void unsetPath(json& doc, std::string_view path) {
  const std::vector<std::string> segs = segments(path);
  json* cur = &doc;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    json* child = childAt(*cur, segs[i]);
    if (child == nullptr || !(child->is_object() || child->is_array())) return;
    cur = child;
  }
  if (cur->is_object()) {
    cur->erase(segs.back());
  } else if (cur->is_array()) {
    // The element becomes null rather than being erased, so the elements after it keep their
    // positions.
    if (auto p = position(*cur, segs.back())) (*cur)[*p] = nullptr;
  }
}

// An absent or null field counts as 0, so $inc by 3 on a missing field gives 3 and $mul gives 0.
base::Result<double> asNumber(const json* v, std::string_view op) {
  if (v == nullptr) return 0.0;
  if (!v->is_number()) return base::Errorf("cannot apply {} to non-numeric value {}", op, engineText(*v));
  return v->get<double>();
}

// Tests the value and not the stored type, so 2.0 is whole and 2.5 is not.
bool wholeNumber(const json& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>();
}

const json& orNull(const json* v) { return v == nullptr ? kNull : *v; }

// Tests one list element for $pull, in one of three ways. A condition that is not an object needs
// equality, one whose keys all start with "$" is a set of operators that must all hold, and any
// other object is matched field by field, by recursion. The element 3 passes {"$gte": 2, "$lt":
// 5}. A null pointer stands for a missing field and compares as null.
bool elemMatchesCond(const json* elem, const json& cond) {
  if (!cond.is_object()) return deepEqualJSON(orNull(elem), cond);
  // The empty object is shut out here and goes to the field loop, which has nothing to refuse, so
  // {} matches every element.
  const bool ops = !cond.empty() && std::all_of(cond.items().begin(), cond.items().end(),
                                                [](const auto& kv) { return kv.key().starts_with("$"); });
  const json& e = orNull(elem);
  if (ops) {
    for (const auto& [op, arg] : cond.items()) {
      // Stays false for an operator that no branch below handles, so such a condition matches
      // nothing.
      bool holds = false;
      if (op == "$eq" || op == "$ne") {
        holds = deepEqualJSON(e, arg) == (op == "$eq");
      } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
        const int c = detail::numOrder(e, arg);
        holds = op == "$gt" ? c > 0 : op == "$gte" ? c >= 0 : op == "$lt" ? c < 0 : c <= 0;
      } else if (op == "$in" || op == "$nin") {
        // With no list to look in, $in fails and $nin holds.
        if (!arg.is_array()) {
          holds = op == "$nin";
        } else {
          const bool any = std::any_of(arg.begin(), arg.end(), [&](const json& a) { return deepEqualJSON(e, a); });
          holds = any == (op == "$in");
        }
      }
      if (!holds) return false;
    }
    return true;
  }
  // Keys are looked up literally, not as dotted paths. A missing field goes down as null, so {"a":
  // null} also matches elements without "a".
  for (const auto& [key, sub] : cond.items()) {
    const json* entry = nullptr;
    if (e.is_object()) {
      if (auto it = e.find(key); it != e.end()) entry = &*it;
    }
    if (!elemMatchesCond(entry, sub)) return false;
  }
  return true;
}

// Hands back a copy, so pushOp and addToSetOp can change it freely and store it only once they
// have succeeded. An absent or null field starts as an empty list.
base::Result<json> currentList(const json& doc, std::string_view path, std::string_view what) {
  const json* cur = getPath(doc, path);
  if (cur == nullptr) return json::array();
  if (!cur->is_array()) return base::Errorf("{} {}", what, path);
  return *cur;
}

// A plain value is appended as one element, even when it is itself a list. With $each the order is
// fixed: insert at $position, then $sort, then $slice, so the slice cuts the sorted list.
base::Result<void> pushOp(json& doc, std::string_view path, const json& given) {
  auto list = currentList(doc, path, "cannot $push to non-array field");
  if (!list) return std::unexpected(list.error());
  json& l = *list;
  auto each = given.is_object() ? given.find("$each") : given.end();
  if (!given.is_object() || each == given.end()) {
    l.push_back(cloneVal(given));
    setPath(doc, path, std::move(l));
    return base::Ok();
  }
  if (!each->is_array()) return base::Errorf("$each requires an array");
  const auto len = static_cast<std::int64_t>(l.size());
  std::int64_t at = len;
  // A position that is not a whole number is ignored and the items go to the end.
  if (auto p = given.find("$position"); p != given.end() && wholeNumber(*p)) {
    const double n = p->get<double>();
    const auto size = static_cast<double>(len);
    // A negative position counts back from the end.
    if (n < 0) {
      // For a list of 3, position -1 gives 2, just before the last element, and -5 is held at 0.
      // The comparison is made on doubles first, so a huge value never reaches the integer cast.
      at = -n >= size ? 0 : len + static_cast<std::int64_t>(n);
    } else {
      at = n >= size ? len : static_cast<std::int64_t>(n);
    }
  }
  json items = json::array();
  for (const json& item : *each) items.push_back(cloneVal(item));
  json out = json::array();
  for (std::int64_t i = 0; i < at; ++i) out.push_back(std::move(l[i]));
  for (json& item : items) out.push_back(std::move(item));
  for (std::int64_t i = at; i < len; ++i) out.push_back(std::move(l[i]));
  if (auto s = given.find("$sort"); s != given.end()) detail::sortArr(out, *s);
  if (auto s = given.find("$slice"); s != given.end() && wholeNumber(*s)) {
    const double n = s->get<double>();
    const auto size = static_cast<double>(out.size());
    // A slice of n >= 0 keeps the first n elements, so 0 empties the list; a negative n keeps the
    // last -n. With 5 elements, 2 keeps the first two and -2 the last two. A slice as long as the
    // list or longer changes nothing.
    if (n >= 0 && n < size) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    } else if (n < 0 && -n < size) {
      out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(-n));
    }
  }
  setPath(doc, path, std::move(out));
  return base::Ok();
}

base::Result<void> addToSetOp(json& doc, std::string_view path, const json& given) {
  auto list = currentList(doc, path, "cannot $addToSet on non-array field");
  if (!list) return std::unexpected(list.error());
  json& l = *list;
  // Wraps the value in a list of one, so a given list is added as a single element unless it comes
  // under $each.
  json items = json::array({given});
  if (given.is_object()) {
    if (auto each = given.find("$each"); each != given.end() && each->is_array()) items = *each;
  }
  for (const json& item : items) {
    // Looks in the growing list, so repeats inside $each are added once. Duplicates that were
    // stored before stay.
    if (std::none_of(l.begin(), l.end(), [&](const json& e) { return deepEqualJSON(e, item); })) {
      l.push_back(cloneVal(item));
    }
  }
  setPath(doc, path, std::move(l));
  return base::Ok();
}

// One operator over each of its fields, in byte order.
base::Result<void> applyOperator(json& out, const std::string& op, const json& fields) {
  for (const auto& [field, v] : fields.items()) {
    // Points into out, so it must not be used after a setPath or unsetPath on the same document.
    // The branches below finish with it, or copy what they need, first.
    const json* cur = getPath(out, field);
    if (op == "$addToSet") {
      if (auto ok = addToSetOp(out, field, v); !ok) return ok;
    } else if (op == "$currentDate") {
      setPath(out, field, detail::currentDateVal(v));
    } else if (op == "$inc" || op == "$mul") {
      auto n = asNumber(cur, op);
      if (!n) return std::unexpected(n.error());
      const double operand = v.is_number() ? v.get<double>() : 0;
      setPath(out, field, json(op == "$inc" ? *n + operand : *n * operand));
    } else if (op == "$max" || op == "$min") {
      // A missing field takes the operand as it is. An equal value is left alone, because numOrder
      // then returns 0.
      if (cur == nullptr || detail::numOrder(v, *cur) == (op == "$max" ? 1 : -1)) setPath(out, field, cloneVal(v));
    } else if (op == "$pop") {
      if (cur != nullptr && cur->is_array() && !cur->empty()) {
        json l = *cur;
        // A negative number removes the first element; any other argument removes the last.
        if (v.is_number() && v.get<double>() < 0) {
          l.erase(l.begin());
        } else {
          l.erase(l.end() - 1);
        }
        setPath(out, field, std::move(l));
      }
    } else if (op == "$pull") {
      // A missing or non-list field is skipped here without an error, while $push and $addToSet
      // refuse a non-list value.
      if (cur != nullptr && cur->is_array()) {
        json kept = json::array();
        for (const json& e : *cur) {
          if (!elemMatchesCond(&e, v)) kept.push_back(e);
        }
        setPath(out, field, std::move(kept));
      }
    } else if (op == "$push") {
      if (auto ok = pushOp(out, field, v); !ok) return ok;
    } else if (op == "$rename") {
      const std::string target = v.is_string() ? v.get<std::string>() : std::string();
      if (cur != nullptr) {
        // Copied before the removal, since unsetPath destroys the value that cur points to.
        json moved = cloneVal(*cur);
        unsetPath(out, field);
        setPath(out, target, std::move(moved));
      }
    } else if (op == "$set") {
      setPath(out, field, cloneVal(v));
    } else if (op == "$unset") {
      unsetPath(out, field);
    }
  }
  return base::Ok();
}

// $setOnInsert is accepted here though applyOperator has no branch for it: it has no effect on
// existing documents, and BuildUpsertDoc applies it to new ones.
bool knownOperator(std::string_view op) {
  static const std::vector<std::string_view> ops = {"$addToSet", "$currentDate", "$inc",  "$max",
                                                    "$min",      "$mul",         "$pop",  "$pull",
                                                    "$push",     "$rename",      "$set",  "$setOnInsert",
                                                    "$unset"};
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// One key starting with "$" is enough to make the whole update an operator update. Plain keys
// mixed in are then refused by ApplyUpdate, not stored.
bool hasOperators(const json& update) {
  if (!update.is_object()) return false;
  for (const auto& [k, v] : update.items()) {
    if (k.starts_with("$")) return true;
  }
  return false;
}

json idOf(const json& doc) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find("_id");
  return it == doc.end() ? json() : *it;
}

// A total order for sorting: numbers by value first, then the others by
// text form (what numOrder gives within one kind).
int sortOrder(const json& a, const json& b) {
  // Needed because numOrder alone can run in a circle over mixed kinds: 9 < 10 by value, but 10 <
  // "5" and "5" < 9 as text. A sort needs an order without such loops.
  if (a.is_number() != b.is_number()) return a.is_number() ? -1 : 1;
  return detail::numOrder(a, b);
}

}  // namespace

namespace detail {

// Returns exactly -1, 0 or 1, and $max and $min rely on that by testing for equality with 1 and
// -1. Unless both sides are numbers they are compared as text.
int numOrder(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const int c = jsString(a).compare(jsString(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The spec is either a direction for the elements themselves or an object naming one field. A
// negative direction sorts downwards; 0 or a direction that is not a number sorts upwards.
void sortArr(json& list, const json& spec) {
  if (!list.is_array()) return;
  std::optional<std::string> key;
  double dir = 0;
  if (spec.is_number()) {
    dir = spec.get<double>();
  } else if (spec.is_object() && !spec.empty()) {
    // Object keys are held in byte order, so {"b": 1, "a": -1} sorts by "a", and further keys are
    // not used.
    key = spec.begin().key();
    if (spec.begin()->is_number()) dir = spec.begin()->get<double>();
  } else {
    return;
  }
  auto sortKey = [&](const json& e) -> const json& {
    if (!key) return e;
    if (!e.is_object()) return kNull;
    auto it = e.find(*key);
    return it == e.end() ? kNull : *it;
  };
  std::vector<json> elems(list.begin(), list.end());
  std::stable_sort(elems.begin(), elems.end(), [&](const json& a, const json& b) {
    const int c = sortOrder(sortKey(a), sortKey(b));
    // Swapping the test, rather than reversing the result, keeps equal elements in their old order
    // in both directions.
    return dir < 0 ? c > 0 : c < 0;
  });
  list = json(std::move(elems));
}

// Gives milliseconds since the epoch for {"$type": "timestamp"} and UTC text for anything else. At
// 1500 ms the text is 1970-01-01T00:00:01.500Z.
json currentDateVal(const json& v) {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (v.is_object()) {
    if (auto t = v.find("$type"); t != v.end() && *t == json("timestamp")) return ms;
  }
  const std::tm tm = base::UtcTm(ms / 1000);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

}  // namespace detail

// Compares encoded text. Objects keep their keys sorted, so the order in which keys were written
// makes no difference.
bool deepEqualJSON(const json& a, const json& b) { return engineText(a) == engineText(b); }

// Without operators the update replaces the whole document, and only _id is carried over. With
// operators they run in key order on one copy, each seeing the results of those before: {"$set":
// {"n": 5}, "$inc": {"n": 1}} ends with n at 5, because $inc runs first.
base::Result<json> ApplyUpdate(const json& doc, const json& update) {
  if (!hasOperators(update)) {
    json out = cloneVal(update);
    if (!out.is_object()) out = json::object();
    out["_id"] = idOf(doc);
    return out;
  }
  json out = cloneVal(doc);
  if (!out.is_object()) out = json::object();
  for (const auto& [op, fields] : update.items()) {
    if (!fields.is_object()) return base::Errorf("{} requires an object argument", op);
    if (!knownOperator(op)) return base::Errorf("unsupported update operator {}", op);
    if (auto ok = applyOperator(out, op, fields); !ok) return std::unexpected(ok.error());
  }
  // Undoes any change that an operator made to _id. When doc has none, this stores null, which
  // BuildUpsertDoc then takes as a sign to pick an id.
  out["_id"] = idOf(doc);
  return out;
}

base::Result<json> BuildUpsertDoc(const json& filter, const json& update, const IDMaker& newID) {
  json base = json::object();
  if (filter.is_object()) {
    for (const auto& [k, v] : filter.items()) {
      if (k.starts_with("$")) continue;
      // Only equality tells what a new document holds: {"age": 5} and {"age": {"$eq": 5}} both
      // give age 5, while {"age": {"$gt": 5}} gives nothing.
      if (!v.is_object()) {
        base[k] = cloneVal(v);
      } else if (auto eq = v.find("$eq"); eq != v.end()) {
        base[k] = cloneVal(*eq);
      }
    }
  }
  json out;
  if (hasOperators(update)) {
    if (auto soi = update.find("$setOnInsert"); soi != update.end() && soi->is_object()) {
      // Applied before the other operators, so they build on these values: an $inc of 2 on a field
      // set here to 10 gives 12.
      for (const auto& [k, v] : soi->items()) setPath(base, k, cloneVal(v));
    }
    auto applied = ApplyUpdate(base, update);
    if (!applied) return applied;
    out = std::move(*applied);
  } else {
    // A replacement takes no fields from the filter except, below, its _id.
    out = cloneVal(update);
    if (!out.is_object()) out = json::object();
  }
  // An id already in the document wins, then one from the filter or $setOnInsert, and only then is
  // a new one made.
  if (idOf(out).is_null()) {
    const json fromFilter = idOf(filter);
    if (!idOf(base).is_null()) {
      out["_id"] = idOf(base);
    } else if (!fromFilter.is_null() && !fromFilter.is_object()) {
      out["_id"] = cloneVal(fromFilter);
    } else if (newID) {
      out["_id"] = newID();
    }
  }
  return out;
}

namespace {

// The counter increments taken out of an update, and what remains of it.
struct counterSplit {
  json inc = json::object();
  // Becomes an empty object when the update held nothing but counter increments; DocUpdate tests
  // for that.
  json rest;
};

// With the counter "hits", {"$inc": {"hits": 1, "n": 2}} splits into inc {"hits": 1} and rest
// {"$inc": {"n": 2}}. An operator other than $inc on a counter is an error.
base::Result<counterSplit> splitCounters(const json& update, const std::vector<std::string>& counters) {
  counterSplit out{.inc = json::object(), .rest = update};
  if (counters.empty() || !update.is_object()) return out;
  auto isCounter = [&](const std::string& f) { return std::find(counters.begin(), counters.end(), f) != counters.end(); };
  for (const auto& [op, fields] : update.items()) {
    // Plain keys of a replacement pass here; DocUpdate later drops counter fields from the result.
    if (op == "$inc" || !op.starts_with("$") || !fields.is_object()) continue;
    for (const auto& [f, v] : fields.items()) {
      if (isCounter(f)) {
        return base::Errorf("counter field {} is additive-only \u2014 use $inc (declared with doc counter)",
                            base::Quote(f));
      }
    }
  }
  auto inc = update.find("$inc");
  if (inc == update.end() || !inc->is_object()) return out;
  json others = json::object();
  for (const auto& [f, v] : inc->items()) {
    if (!isCounter(f)) {
      others[f] = v;
      continue;
    }
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
      return base::Errorf("$inc on counter {} needs a finite number", base::Quote(f));
    }
    out.inc[f] = v;
  }
  if (out.inc.empty()) return out;
  if (others.empty()) {
    out.rest.erase("$inc");
  } else {
    out.rest["$inc"] = std::move(others);
  }
  return out;
}

json withoutCounters(json doc, const std::vector<std::string>& counters) {
  if (!doc.is_object()) return doc;
  for (const std::string& f : counters) doc.erase(f);
  return doc;
}

// Only the field-merge read fills in versions and write times. The plain read carries just the
// document, with text that does not parse turned into an error.
base::Result<std::vector<metaRow>> currentRows(repo::Repo& r, std::string_view collection, const json& filter,
                                               std::int64_t limit, bool fieldMerge) {
  if (fieldMerge) return currentRowsWithMeta(r, collection, filter, limit);
  auto found = docFindCore(r, collection, filter, {}, 0, limit, false);
  if (!found) return std::unexpected(found.error());
  std::vector<metaRow> rows;
  for (const std::string& text : found->Docs) {
    json doc;
    try {
      doc = json::parse(text);
    } catch (const json::exception& e) {
      return base::Errorf("decoding a document: {}", e.what());
    }
    rows.push_back(metaRow{.doc = std::move(doc)});
  }
  return rows;
}

// The field versions of the new document: unchanged fields keep theirs.
json fieldVersions(const metaRow& cur, const json& next, const json& before, std::int64_t now) {
  json fv = json::object();
  for (const auto& [k, v] : next.items()) {
    std::int64_t t = now;
    auto old = before.find(k);
    if (old != before.end() && deepEqualJSON(json{{"v", *old}}, json{{"v", v}})) {
      if (auto it = cur.fv.find(k); it != cur.fv.end()) {
        t = it->second;
      } else if (cur.ts != 0) {
        t = cur.ts;
      }
    }
    fv[k] = t;
  }
  return fv;
}

}  // namespace

base::Result<UpdateResult> DocUpdate(repo::Repo& r, std::string_view collection, const json& filter,
                                     const json& update, bool multi, bool upsert) {
  if (auto ok = checkMarkers(r, collection, writeMarkers()); !ok) return std::unexpected(ok.error());
  if (auto ok = assertWritable(r, collection); !ok) return std::unexpected(ok.error());
  const bool fieldMerge = policyString(r, collection, "merge") == "field";
  const std::vector<std::string> counters = policyStrings(r, collection, "counters");
  // Done before the read, so a forbidden counter operation fails even when no document matches.
  auto split = splitCounters(update, counters);
  if (!split) return std::unexpected(split.error());
  const json& inc = split->inc;
  const json& rest = split->rest;

  auto found = currentRows(r, collection, filter, multi ? 0 : 1, fieldMerge);
  if (!found) return std::unexpected(found.error());
  UpdateResult res;
  if (found->empty()) {
    if (!upsert) return res;
    // Takes the whole update, not the split one, so counter increments are applied from 0.
    auto doc = BuildUpsertDoc(filter, update, [] { return randHex(12).value_or(std::string()); });
    if (!doc) return std::unexpected(doc.error());
    // Counter fields of a new document are its first increments.
    auto put = DocPutTS(r, collection, json::array({std::move(*doc)}));
    if (!put) return std::unexpected(put.error());
    res.UpsertedID = put->IDs.empty() ? std::string() : put->IDs.front();
    return res;
  }

  // One time is shared by all the delta rows of this call.
  const std::int64_t now = takeWriteTime(r, collection);
  // Increments travel in their own rows: a put of the read's totals would
  // add them once more.
  const bool deltaRows = fieldMerge || !inc.empty();
  std::vector<DeltaRow> rows;
  json docs = json::array();
  for (const metaRow& cur : *found) {
    json next = cur.doc;
    // When only counter increments were given, rest is {} and must not reach ApplyUpdate, which
    // would take it as a replacement and empty the document. A {} from the caller comes with no
    // increments and does replace.
    if (inc.empty() || !rest.is_object() || !rest.empty()) {
      auto applied = ApplyUpdate(cur.doc, rest);
      if (!applied) return std::unexpected(applied.error());
      next = std::move(*applied);
    }
    next["_id"] = idOf(cur.doc);
    const json before = withoutCounters(cur.doc, counters);
    next = withoutCounters(std::move(next), counters);
    // An unchanged document counts as matched but is not written. With increments the row is
    // needed even if all other fields are equal.
    if (inc.empty() && deepEqualJSON(before, next)) continue;
    if (!deltaRows) {
      docs.push_back(std::move(next));
      continue;
    }
    DeltaRow row{.ID = jsString(idOf(next)), .Ts = now};
    auto text = base::GoJSON(next);
    if (!text) return std::unexpected(text.error());
    row.Doc = std::move(*text);
    if (fieldMerge) {
      auto fv = base::GoJSON(fieldVersions(cur, next, before, now));
      if (!fv) return std::unexpected(fv.error());
      row.Fv = std::move(*fv);
    }
    if (!counters.empty()) {
      json cd = inc;
      if (!cd.empty()) {
        auto nonce = randHex(6);
        if (!nonce) return std::unexpected(nonce.error());
        // A random value, so two updates that add the same amount still give different Cd texts.
        cd["~n"] = *nonce;
      }
      auto text = base::GoJSON(cd);
      if (!text) return std::unexpected(text.error());
      row.Cd = std::move(*text);
    }
    rows.push_back(std::move(row));
  }
  // Written only after the loop, so an error in one document leaves none of them written.
  // deltaRows is fixed for the call, so at most one of the two lists has entries.
  if (!rows.empty()) {
    auto appended = appendDelta(r, collection, rows);
    if (!appended) return std::unexpected(appended.error());
  }
  if (!docs.empty()) {
    auto put = DocPutTS(r, collection, docs);
    if (!put) return std::unexpected(put.error());
  }
  res.Matched = static_cast<std::int64_t>(found->size());
  res.Modified = static_cast<std::int64_t>(rows.size() + docs.size());
  return res;
}

// Reads the newest live version of each matching document together with its field versions and
// write time. A collection with no members gives an empty list, not an error.
base::Result<std::vector<metaRow>> currentRowsWithMeta(repo::Repo& r, std::string_view collection,
                                                       const json& filter, std::int64_t limit) {
  auto cm = readableMembers(r, CollectionName(collection), true);
  if (!cm) return std::unexpected(cm.error());
  std::vector<metaRow> out;
  if (!*cm || (*cm)->Members.empty()) return out;
  const std::vector<std::string>& held = (*cm)->Members;
  FilterCtx ctx;
  ctx.TextIndex = collectionTextIndex(r, collection);
  ctx.IDColumn = true;
  auto cond = CompileFilter(filter, &ctx);
  if (!cond) return std::unexpected(cond.error());
  // There is no ORDER BY with it, so which matching row a limit of 1 returns is left open.
  const std::string tail = limit > 0 ? fmt::format(" LIMIT {}", limit) : std::string();
  const std::string view = ViewNameOf(CollectionName(collection));
  const std::vector<std::string> counters = policyStrings(r, collection, "counters");
  std::string stmt;
  if (!counters.empty()) {
    auto [cte, patch] = counterSql(view, counters);
    // Counter totals are merged into the newest version before the filter runs, so conditions on
    // counters see the totals. The left join keeps documents that have no counter rows.
    stmt = fmt::format(
        "WITH {},\n"
        "      __l AS (SELECT doc, _fv, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) "
        "AS rn FROM \"{}\"),\n"
        "      __eff AS (SELECT json_merge_patch(l.doc::JSON, {})::VARCHAR AS doc, l._fv, l._id, l._ts FROM __l l "
        "LEFT JOIN __cnt c ON l._id = c._id WHERE l.rn = 1 AND NOT l._deleted)\n"
        "      SELECT doc, _fv, _ts FROM __eff WHERE ({}){}",
        cte, view, patch, *cond, tail);
  } else if (collectionSingleCompacted(r, collection)) {
    // This form ranks no versions by _id; it is used only when collectionSingleCompacted holds.
    stmt = fmt::format("SELECT doc, _fv, _ts FROM \"{}\" WHERE NOT _deleted AND ({}){}", view, *cond, tail);
  } else {
    // Deletion and filter are tested only on the newest version, rn = 1. Testing them inside the
    // ranking would bring back an older version of a document that was deleted or no longer
    // matches.
    stmt = fmt::format(
        "WITH __l AS (SELECT doc, _fv, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) AS "
        "rn FROM \"{}\") SELECT doc, _fv, _ts FROM __l WHERE rn = 1 AND NOT _deleted AND ({}){}",
        view, *cond, tail);
  }
  auto key = collKey(r, collection);
  if (!key) return std::unexpected(key.error());
  auto text = runWithViewsKeyedStmts(r, view, held, *key, stmt, true);
  if (!text) return std::unexpected(text.error());
  if (blankOutput(*text)) return out;
  json rows;
  try {
    rows = json::parse(*text);
  } catch (const json::exception& e) {
    return base::Errorf("bad duckdb output: {}", e.what());
  }
  if (!rows.is_array()) return base::Errorf("bad duckdb output: not a list of rows");
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    auto d = row.find("doc");
    if (d == row.end() || !d->is_string()) continue;
    // Parsed without exceptions: bad text gives a discarded value, which is not an object, so the
    // next line skips that row.
    metaRow m{.doc = json::parse(d->get<std::string>(), nullptr, false)};
    if (!m.doc.is_object()) continue;
    if (auto fv = row.find("_fv"); fv != row.end() && fv->is_string() && !fv->get<std::string>().empty()) {
      const json f = json::parse(fv->get<std::string>(), nullptr, false);
      if (f.is_object()) {
        for (const auto& [k, v] : f.items()) {
          // Versions that are not numbers are left out, and fieldVersions then falls back to the
          // row's write time.
          if (v.is_number()) m.fv[k] = v.get<std::int64_t>();
        }
      }
    }
    if (auto ts = row.find("_ts"); ts != row.end() && ts->is_number()) m.ts = ts->get<std::int64_t>();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kestrune::lake
