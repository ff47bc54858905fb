/*
 * Compiles a JSON filter with $-operators into one DuckDB boolean expression over a doc column.
 * CompileFilter turns all numbers into doubles, then compileWalk recurses through $and, $or and
 * $not and hands each field condition to cmpOp. That tries the columns listed in FilterCtx (_id,
 * ixa_, ix_, ixt_, in this order) and otherwise falls back to generalCmp, which reads the value
 * out of the JSON. The bodies of $elemMatch take their own smaller path through compileFilterRoot.
 * Nothing is kept between calls, and a filter that cannot be compiled comes back as an error
 * instead of being partly applied.
 */
#include "engine/lake/read/filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/geo_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/read/vector_internal.h"

namespace kestrune::lake {

using nlohmann::json;

namespace {

// A comparison with a missing field is NULL in SQL, and NOT NULL is still NULL, which would drop
// the row. Taking NULL as FALSE first lets the negation be TRUE, so $ne and $nin also match
// documents that lack the field.
std::string notCoalesce(std::string_view c) { return "NOT COALESCE(" + std::string(c) + ", FALSE)"; }

bool listed(const std::vector<std::string>& fields, std::string_view field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// The value must be a JSON number, as get throws for any other type; callers test is_number first.
std::string numberOf(const json& v) { return sqlNumber(v.get<double>()); }

// No parts give an empty string, which is no valid condition, so callers deal with an empty list
// before they join.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

bool isInOp(std::string_view op) { return op == "$in" || op == "$nin"; }

// A condition C for "$in", or its "$nin" form.
std::string inOrNin(std::string_view op, std::string c) { return op == "$nin" ? notCoalesce(c) : c; }

// Being in an empty list is true of nothing, and not being in it is true of everything. Callers
// also use this for an argument that is not an array.
std::string emptyIn(std::string_view op) { return op == "$in" ? "FALSE" : "TRUE"; }

// The list condition of $in and $nin with V and P over the document.
std::string inListCondition(std::string_view field, std::string_view op, const json& list, std::string_view v,
                            std::string_view p) {
  // The elements are sorted by type because they compare differently: numbers as DOUBLE, so that 5
  // finds a stored 5.0, and the rest as text. For example [1, "a", null] gives nums 1, strs 'a'
  // and others 'null'.
  std::vector<std::string> strs, nums, others;
  for (const auto& e : list) {
    if (e.is_string()) {
      strs.push_back(sqlQuote(e));
    } else if (e.is_number()) {
      nums.push_back(numberOf(e));
    } else {
      others.push_back(sqlQuote(e));
    }
  }
  std::vector<std::string> parts;
  if (!strs.empty()) {
    const std::string s = joined(strs, ", ");
    parts.push_back(std::string(v) + " IN (" + s + ")");
    // A document also matches when its field is an array sharing an element with the list. The
    // json_type test keeps this branch to real arrays.
    parts.push_back("(json_type(doc, " + std::string(p) + ") = 'ARRAY' AND list_has_any(" +
                    arrayAs(field, "VARCHAR") + ", [" + s + "]))");
  }
  if (!nums.empty()) {
    const std::string n = joined(nums, ", ");
    parts.push_back("TRY_CAST(" + std::string(v) + " AS DOUBLE) IN (" + n + ")");
    parts.push_back("(json_type(doc, " + std::string(p) + ") = 'ARRAY' AND list_has_any(" +
                    arrayAs(field, "DOUBLE") + ", [" + n + "]))");
  }
  if (!others.empty()) parts.push_back(std::string(v) + " IN (" + joined(others, ", ") + ")");
  // Several alternatives need the parentheses: the caller joins conditions with AND, which binds
  // tighter than OR.
  std::string c = parts.size() == 1 ? parts[0] : "(" + joined(parts, " OR ") + ")";
  return inOrNin(op, std::move(c));
}

// The general templates, with V the field's value expression.
base::Result<std::string> generalCmp(std::string_view field, std::string_view op, const json& value,
                                     std::string_view v, const FilterCtx* ctx) {
  // The path p always points into doc, while v may be a column such as _id or an ixt_ one. Tests
  // on arrays, sizes and types thus read the document even when the plain value comes from a
  // column.
  const std::string p = jpath(field);
  const std::string V(v);
  if (auto sop = detail::comparisonOp(op)) {
    const bool eq = op == "$eq" || op == "$ne";
    if (eq && value.is_number()) {
      // Equality holds for the value itself or for an element of an array. With {"n": 5} both a
      // document with n 5 and one with n [3, 5] match. TRY_CAST makes a text that is no number
      // NULL instead of an error.
      const std::string n = numberOf(value);
      std::string c = "(TRY_CAST(" + V + " AS DOUBLE) = " + n + " OR (json_type(doc, " + p +
                      ") = 'ARRAY' AND list_contains(" + arrayAs(field, "DOUBLE") + ", " + n + ")))";
      return op == "$ne" ? notCoalesce(c) : c;
    }
    if (eq && value.is_string()) {
      const std::string q = sqlQuote(value);
      std::string c = "(" + V + " = " + q + " OR (json_type(doc, " + p + ") = 'ARRAY' AND list_contains(" +
                      arrayAs(field, "VARCHAR") + ", " + q + ")))";
      return op == "$ne" ? notCoalesce(c) : c;
    }
    // Only the range operators come here with a number. A value that is no number casts to NULL
    // and does not match; array elements are not looked at.
    if (value.is_number()) return "TRY_CAST(" + V + " AS DOUBLE) " + std::string(*sop) + " " + numberOf(value);
    // What is left compares as text: ranges against a string, which follow text order so that "10"
    // comes before "9", and any operator given a boolean, null, array or object.
    return V + " " + std::string(*sop) + " " + sqlQuote(value);
  }
  if (isInOp(op)) {
    if (!value.is_array() || value.empty()) return emptyIn(op);
    return inListCondition(field, op, value, V, p);
  }
  if (op == "$all") {
    // An $all with nothing to require holds for every document, the opposite of an empty $in.
    if (!value.is_array() || value.empty()) return std::string("TRUE");
    // One element that is no number turns the whole comparison to text, since a DuckDB list has a
    // single element type. [1, 2] is compared as DOUBLE, but [1, "a"] as the texts '1' and 'a'.
    const bool numbers = std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_number(); });
    std::vector<std::string> elems;
    for (const auto& e : value) elems.push_back(numbers ? numberOf(e) : sqlQuote(e));
    return "list_has_all(" + arrayAs(field, numbers ? "DOUBLE" : "VARCHAR") + ", [" + joined(elems, ", ") + "])";
  }
  if (op == "$mod") {
    // Both operands must be there, as the SQL is built from exactly two. [4, 1] gives TRY_CAST(…
    // AS BIGINT) % 4 = 1, which holds for 5 and 9.
    if (!value.is_array() || value.size() != 2) return base::Errorf("$mod needs [divisor, remainder]");
    auto text = [](const json& e) { return e.is_number() ? numberOf(e) : sqlQuote(e); };
    return "TRY_CAST(" + V + " AS BIGINT) % " + text(value[0]) + " = " + text(value[1]);
  }
  if (op == "$size") {
    return "json_array_length(doc, " + p + ") = " + (value.is_number() ? numberOf(value) : std::string("0"));
  }
  if (op == "$type") {
    std::vector<std::string> names;
    for (const auto& n : mongoTypeNames(value)) names.push_back(SqlLiteral(n));
    // An IN list with nothing in it is refused by DuckDB, so a type argument that yields no names
    // has to match nothing.
    if (names.empty()) return std::string("FALSE");
    return "json_type(doc, " + p + ") IN (" + joined(names, ", ") + ")";
  }
  if (op == "$regex") {
    // The argument is either the bare pattern or, when $options was given beside it, the object
    // that compileWalk builds to carry both through the single value parameter. The match may lie
    // anywhere in the text unless the pattern is anchored.
    json pattern = value;
    std::string options;
    if (value.is_object()) {
      auto it = value.find("$regex");
      pattern = it == value.end() ? json() : *it;
      auto o = value.find("$options");
      if (o != value.end() && o->is_string()) options = o->get<std::string>();
    }
    if (!options.empty()) return "regexp_matches(" + V + ", " + sqlQuote(pattern) + ", " + SqlLiteral(options) + ")";
    return "regexp_matches(" + V + ", " + sqlQuote(pattern) + ")";
  }
  if (op == "$exists") return V + (value.is_boolean() && value.get<bool>() ? " IS NOT NULL" : " IS NULL");
  // Looks only among the elements of an array; unlike $eq it has no branch comparing the field's
  // own scalar value.
  if (op == "$contains") {
    if (value.is_number()) return "list_contains(" + arrayAs(field, "DOUBLE") + ", " + numberOf(value) + ")";
    return "list_contains(" + arrayAs(field, "VARCHAR") + ", " + sqlQuote(value) + ")";
  }
  if (op == "$elemMatch") {
    if (!value.is_object()) return base::Errorf("$elemMatch needs an object argument");
    // The root x is the lambda's variable, so the paths in the body start at the array element and
    // not at the document. For {"items": {"$elemMatch": {"qty": 5}}} the body is
    // TRY_CAST(json_extract_string(x, '$."qty"') AS DOUBLE) = 5, and a document matches when at
    // least one element passes. The name must agree with the lambda below.
    auto body = detail::compileFilterRoot(value, "x");
    if (!body) return body;
    // TRY_CAST: one document holding a scalar or an object there must not
    // abort the whole query; it simply does not match.
    return "len(list_filter(TRY_CAST(json_extract(doc, " + p + ") AS JSON[]), lambda x: " + *body + ")) > 0";
  }
  if (op == "$near" || op == "$geoWithin") return geoCmp(field, op, value, ctx);
  if (op == "$similar") return vecCmp(field, value);
  // An unknown operator has to fail: leaving its condition out would widen the result, and for a
  // delete that would mean extra documents.
  return base::Errorf("unsupported operator {}", base::Quote(op));
}

// Compiles one filter object, with all its keys joined by AND, and calls itself for nested
// filters. The same ctx goes down with it, so a field uses its index column at any depth. The
// first error ends the walk.
base::Result<std::string> compileWalk(const json& filter, const FilterCtx* ctx) {
  std::vector<std::string> conds;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();
    const json& val = it.value();
    if (key == "$and" || key == "$or") {
      if (!val.is_array()) return base::Errorf("{} needs an array", key);
      // An empty list would join to "()", which DuckDB refuses.
      if (val.empty()) return base::Errorf("{} needs a non-empty array", key);
      std::vector<std::string> parts;
      for (const auto& e : val) {
        if (!e.is_object()) return base::Errorf("{} elements must be filter objects", key);
        auto c = compileWalk(e, ctx);
        if (!c) return c;
        parts.push_back(std::move(*c));
      }
      // The parentheses keep an OR group whole beside its sibling conditions. The parts need none
      // of their own, because each is a conjunction or already in parentheses: {"$or": [{"a": …,
      // "b": …}, {"c": …}]} becomes (A AND B OR C), read as intended.
      conds.push_back("(" + joined(parts, key == "$and" ? " AND " : " OR ") + ")");
    } else if (key == "$not") {
      if (!val.is_object()) return base::Errorf("$not needs a filter object");
      auto c = compileWalk(val, ctx);
      if (!c) return c;
      // NOT binds tighter than AND, so without parentheses it would negate just the first
      // condition of the nested filter.
      conds.push_back("NOT (" + *c + ")");
    } else if (key == "$text") {
      auto c = detail::textClause(val, ctx);
      if (!c) return c;
      conds.push_back(std::move(*c));
    } else {
      // The check must come before any SQL is built, since the path helpers do not test for empty
      // segments themselves.
      if (auto ok = checkFieldPath(key); !ok) return std::unexpected(ok.error());
      if (!val.is_object()) {
        auto c = detail::cmpOp(key, "$eq", val, ctx);
        if (!c) return c;
        conds.push_back(std::move(*c));
        continue;
      }
      // Looked up before the loop because $options changes the meaning of its sibling $regex and
      // makes no condition itself. {"$regex": "^a", "$options": "i"} therefore yields one
      // condition, with the two packed into one argument.
      auto options = val.find("$options");
      for (auto op = val.begin(); op != val.end(); ++op) {
        if (op.key() == "$options") continue;
        json arg = op.value();
        if (op.key() == "$regex" && options != val.end()) arg = json{{"$regex", op.value()}, {"$options", *options}};
        auto c = detail::cmpOp(key, op.key(), arg, ctx);
        if (!c) return c;
        conds.push_back(std::move(*c));
      }
    }
  }
  // Reached for an empty nested object and also for a field with an empty operator object, as in
  // {"a": {}}: neither restricts anything.
  if (conds.empty()) return std::string("TRUE");
  return joined(conds, " AND ");
}

// A scalar's JSON text as DuckDB writes the elements of an ixa_ column: only
// quotes, backslashes and control characters are escaped (upper-case hex),
// every other character is raw; invalid UTF-8, which no stored document
// holds, is written as U+FFFD as the document writer does.
std::string elementJSON(const json& v) {
  // Takes strings, booleans and null only; get<bool> would throw for another type.
  // splitForArrayCol sends numbers, lists and objects elsewhere before calling this.
  if (!v.is_string()) return v.is_null() ? "null" : (v.get<bool>() ? "true" : "false");
  const std::string& s = v.get_ref<const std::string&>();
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t width = 1;
      base::AppendRune(out, base::DecodeRune(std::string_view(s).substr(i), &width));
      // Moves on by the whole decoded character, so its continuation bytes are not taken for
      // characters of their own.
      i += width;
      continue;
    }
    ++i;
    // Each continue belongs to the for loop, not the switch, so a character with a short escape
    // never reaches the hex branch below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
    }
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The split of an ixa_ list into the JSON texts of scalars and the numbers;
// false when an element is a list or an object.
bool splitForArrayCol(const json& list, std::vector<std::string>& jsonTexts, std::vector<std::string>& nums) {
  // Numbers are set apart because one number can have several JSON spellings, such as 1 and 1.0,
  // which must compare by value. The string a becomes the literal '"a"', quotes included. After a
  // false return the two outputs may be partly filled and are not to be used.
  for (const auto& e : list) {
    if (e.is_number()) {
      nums.push_back(numberOf(e));
    } else if (e.is_string() || e.is_boolean() || e.is_null()) {
      jsonTexts.push_back(SqlLiteral(elementJSON(e)));
    } else {
      return false;
    }
  }
  return true;
}

// Appends the path segment as a JSON path key: in double quotes, with \ and "
// escaped by a backslash (DuckDB refuses a doubled quote there).
void appendPathKey(std::string& out, std::string_view seg) {
  out += '"';
  for (char c : seg) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Splits at every dot and quotes each segment, so a.b becomes "a"."b" and characters with a
// meaning in JSON paths stay literal. A dot always separates levels; a key that itself contains
// one cannot be named.
std::string quotedPath(std::string_view field) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto dot = field.find('.', start);
    if (start > 0) out += '.';
    appendPathKey(out, field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

namespace detail {

// Doubles as the test for a plain comparison: nullopt tells the callers to treat the operator in
// another way. The view points at static text, so it may be kept.
std::optional<std::string_view> comparisonOp(std::string_view op) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"$gt", ">"}, {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}, {"$eq", "="}, {"$ne", "!="},
  };
  for (const auto& [name, sql] : kTable) {
    if (name == op) return sql;
  }
  return std::nullopt;
}

base::Result<std::string> cmpOp(std::string_view field, std::string_view op, const json& value,
                                const FilterCtx* ctx) {
  std::string v = extractFrom("doc", field);
  const auto sop = comparisonOp(op);
  // When the rows have an _id column it is compared directly, which spares parsing doc. Ids are
  // texts, so list elements are quoted whatever their type. Operators not answered here go on with
  // v set to the column, and _id may then reach generalCmp.
  if (ctx != nullptr && ctx->IDColumn && field == "_id") {
    if (sop && value.is_string()) {
      const std::string q = sqlQuote(value);
      if (op == "$ne") return notCoalesce("_id = " + q);
      return "_id " + std::string(*sop) + " " + q;
    }
    if (isInOp(op)) {
      if (!value.is_array() || value.empty()) return emptyIn(op);
      std::vector<std::string> lits;
      for (const auto& e : value) lits.push_back(sqlQuote(e));
      return inOrNin(op, inListSQL("_id", lits));
    }
    v = "_id";
  }
  if (ctx == nullptr) return generalCmp(field, op, value, v, ctx);
  if (listed(ctx->IxArr, field)) {
    // No answer means the argument does not suit the array column, for example a nested list or a
    // range operator, and the choices below get their turn.
    if (auto c = arrayColFilter(field, op, value)) return *c;
  }
  if (listed(ctx->IxNum, field)) {
    const std::string n = "ix_" + indexColumnSuffix(field);
    // The ix_ column holds DOUBLE values, so it serves only numeric arguments. An $in list with
    // even one element that is no number falls through, because the column could not find that
    // element.
    if (sop && value.is_number()) {
      if (op == "$ne") return notCoalesce(n + " = " + numberOf(value));
      return n + " " + std::string(*sop) + " " + numberOf(value);
    }
    if (isInOp(op) && value.is_array() && !value.empty() &&
        std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_number(); })) {
      std::vector<std::string> nums;
      for (const auto& e : value) nums.push_back(numberOf(e));
      return inOrNin(op, inListSQL(n, nums));
    }
  }
  if (listed(ctx->IxText, field)) {
    const std::string t = "ixt_" + indexColumnSuffix(field);
    const bool eq = op == "$eq" || op == "$ne";
    auto wrap = [&](std::string c) { return op == "$ne" ? notCoalesce(c) : c; };
    if (sop && value.is_string()) {
      if (op == "$ne") return notCoalesce(t + " = " + sqlQuote(value));
      return t + " " + std::string(*sop) + " " + sqlQuote(value);
    }
    if (eq && value.is_boolean()) return wrap(t + " = " + sqlQuote(value));
    // The column holds text, so the number is compared after a cast; comparing digits would make 5
    // and 5.0 differ.
    if (eq && value.is_number()) return wrap("(TRY_CAST(" + t + " AS DOUBLE) = " + numberOf(value) + ")");
    if (isInOp(op) && value.is_array() && !value.empty()) {
      std::vector<std::string> lits;
      for (const auto& e : value) lits.push_back(sqlQuote(e));
      return inOrNin(op, inListSQL(t, lits));
    }
    // These two operators need nothing but the value as text, so generalCmp can do the work with
    // the column in place of the JSON extract. Other operators left over still read the document.
    if (op == "$regex" || op == "$exists") v = t;
  }
  return generalCmp(field, op, value, v, ctx);
}

// Answers membership operators from the ixa_ column, a list of JSON texts, or gives nullopt so
// that cmpOp tries something else. Text elements keep their JSON quotes, which holds the string
// "1" apart from the number 1.
std::optional<std::string> arrayColFilter(std::string_view field, std::string_view op, const json& value) {
  const std::string a = "ixa_" + indexColumnSuffix(field);
  auto anyOf = [&](std::string_view o, const json& list) -> std::optional<std::string> {
    if (list.empty()) return emptyIn(o);
    std::vector<std::string> texts, nums;
    if (!splitForArrayCol(list, texts, nums)) return std::nullopt;
    std::vector<std::string> parts;
    if (!texts.empty()) parts.push_back("list_has_any(" + a + ", [" + joined(texts, ", ") + "])");
    if (!nums.empty()) parts.push_back("list_has_any(TRY_CAST(" + a + " AS DOUBLE[]), [" + joined(nums, ", ") + "])");
    // The list is not empty and was split fully, so there are one or two parts. ["a", 2] gives
    // both: one list_has_any over the JSON texts and one over the column cast to DOUBLE[].
    std::string c = parts.size() == 1 ? parts[0] : "(" + parts[0] + " OR " + parts[1] + ")";
    return o == "$nin" ? notCoalesce(c) : c;
  };
  if (isInOp(op)) {
    if (!value.is_array()) return std::nullopt;
    return anyOf(op, value);
  }
  // Equality is membership in a list of one, so {"tags": "x"} takes the same path as {"tags":
  // {"$in": ["x"]}}. A value that is itself an array or an object makes the split fail and falls
  // back to the document.
  if (op == "$eq" || op == "$ne") return anyOf(op == "$eq" ? "$in" : "$nin", json::array({value}));
  if (op == "$all") {
    if (!value.is_array() || value.empty()) return std::nullopt;
    std::vector<std::string> texts, nums;
    if (!splitForArrayCol(value, texts, nums)) return std::nullopt;
    std::vector<std::string> parts;
    if (!texts.empty()) parts.push_back("list_has_all(" + a + ", [" + joined(texts, ", ") + "])");
    if (!nums.empty()) parts.push_back("list_has_all(TRY_CAST(" + a + " AS DOUBLE[]), [" + joined(nums, ", ") + "])");
    // Joined with AND, unlike $in above: both the texts and the numbers must all be present.
    return parts.size() == 1 ? parts[0] : "(" + parts[0] + " AND " + parts[1] + ")";
  }
  return std::nullopt;
}

base::Result<std::string> textClause(const json& value, const FilterCtx* ctx) {
  if (ctx == nullptr || ctx->TextIndex.empty()) {
    return base::Errorf("$text needs a text index — declare one with: doc text-index <collection> <field>…");
  }
  std::string search;
  if (value.is_string()) {
    search = value.get<std::string>();
  } else if (value.is_object()) {
    auto s = value.find("$search");
    if (s != value.end() && s->is_string()) search = s->get<std::string>();
  }
  // Every word must occur, in any order and also inside a longer word, because contains looks for
  // substrings. "Red Fox" asks for red and fox, and also finds "foxes in red". Words are lowered
  // to suit the lowered text they are sought in.
  const std::string lowered = base::ToLower(base::TrimSpace(search));
  const auto words = base::Fields(lowered);
  // A blank search, or an argument without a string $search, matches nothing; with no words the
  // join below would give an empty pair of parentheses.
  if (words.empty()) return std::string("FALSE");
  std::string col = "ixs_text";
  // Without the ready-made ixs_text column the text is put together from the indexed fields for
  // each row. concat_ws skips NULLs, so a document lacking one of the fields can still match on
  // the others.
  if (!ctx->TextCol) {
    std::vector<std::string> fields;
    for (const auto& f : ctx->TextIndex) {
      if (auto ok = checkFieldPath(f); !ok) return std::unexpected(ok.error());
      fields.push_back(extractFrom("doc", f));
    }
    col = "lower(concat_ws(' ', " + joined(fields, ", ") + "))";
  }
  std::vector<std::string> parts;
  for (auto w : words) parts.push_back("contains(" + col + ", " + SqlLiteral(w) + ")");
  return "(" + joined(parts, " AND ") + ")";
}

// Compiles the conditions on one array element, with elem as the SQL expression for that element.
// Its operator set is smaller than that of cmpOp, and there are no index columns to use, as those
// describe whole documents.
base::Result<std::string> compileFilterRoot(const json& body, std::string_view elem) {
  std::vector<std::string> conds;
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      const std::string& key = it.key();
      const json& val = it.value();
      if (auto ok = checkFieldPath(key); !ok) return std::unexpected(ok.error());
      // The path is taken from the element, so every condition of one body is tested on the same
      // element; separate conditions on the outer field could be met by different ones.
      const std::string e = extractFrom(elem, key);
      if (!val.is_object()) {
        if (val.is_number()) {
          conds.push_back("TRY_CAST(" + e + " AS DOUBLE) = " + numberOf(val));
        } else {
          conds.push_back(e + " = " + sqlQuote(val));
        }
        continue;
      }
      for (auto op = val.begin(); op != val.end(); ++op) {
        const json& arg = op.value();
        if (auto sop = comparisonOp(op.key())) {
          if (arg.is_number()) {
            conds.push_back("TRY_CAST(" + e + " AS DOUBLE) " + std::string(*sop) + " " + numberOf(arg));
          } else {
            conds.push_back(e + " " + std::string(*sop) + " " + sqlQuote(arg));
          }
        } else if (op.key() == "$in") {
          // An empty IN list is an SQL error; match nothing, as the outer $in does.
          if (!arg.is_array() || arg.empty()) {
            conds.push_back("FALSE");
            continue;
          }
          std::vector<std::string> lits;
          for (const auto& x : arg) lits.push_back(sqlQuote(x));
          conds.push_back(e + " IN (" + joined(lits, ", ") + ")");
        } else if (op.key() == "$exists") {
          conds.push_back(e + (arg.is_boolean() && arg.get<bool>() ? " IS NOT NULL" : " IS NULL"));
        } else {
          return base::Errorf("operator {} not supported inside $elemMatch", base::Quote(op.key()));
        }
      }
    }
  }
  // An empty body accepts each element, so $elemMatch with {} matches any array that has at least
  // one.
  if (conds.empty()) return std::string("TRUE");
  return joined(conds, " AND ");
}

// Searches depth first in the filter's key order and gives the first key that leaf answers with
// text; an empty answer means go on. Only $and is entered, since each of its parts must hold for
// every match, whereas one branch of an $or need not. Plain values such as {"a": 5} are not
// offered to leaf.
std::string firstSortKey(const json& filter,
                         const std::function<std::string(const std::string& field, const json& value)>& leaf) {
  if (!filter.is_object()) return "";
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const json& val = it.value();
    std::string key;
    if (it.key() == "$and") {
      if (!val.is_array()) continue;
      for (const auto& e : val) {
        if (key.empty() && e.is_object()) key = firstSortKey(e, leaf);
      }
    } else if (val.is_object() && checkFieldPath(it.key())) {
      key = leaf(it.key(), val);
    }
    if (!key.empty()) return key;
  }
  return "";
}

}  // namespace detail

// Null and {} both mean no restriction. Numbers are normalized once here, on a copy, so the code
// below meets each number as a double and writes equal values the same way.
base::Result<std::string> CompileFilter(const json& filter, const FilterCtx* ctx) {
  if (filter.is_null() || (filter.is_object() && filter.empty())) return std::string("TRUE");
  if (!filter.is_object()) return base::Errorf("a filter must be an object");
  return compileWalk(normalizeNumbers(filter), ctx);
}

// Gives a scalar as json_extract_string shows it: a string without its quotes, so that the result
// can be compared with extracted text. The double 1.0 is written as 1, which is how normalized
// integers keep matching stored ones.
std::string jsString(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::number_float:
      return base::FormatFloat(v.get<double>(), 'f');
    default:
      return base::FormatValue(v);
  }
}

std::string sqlQuote(const json& v) { return SqlLiteral(jsString(v)); }

std::string sqlNumber(double v) {
  // NaN and the infinities have no numeric literal in SQL, so they are written as casts from text.
  if (std::isnan(v)) return "CAST('nan' AS DOUBLE)";
  if (std::isinf(v)) return v > 0 ? "CAST('inf' AS DOUBLE)" : "CAST('-inf' AS DOUBLE)";
  std::string text = base::FormatFloat(v, 'f');
  auto point = text.find('.');
  // An integer literal is a BIGINT up to 2^63, converted with one rounding;
  // above, a HUGEINT whose conversion may round twice.
  if (point == std::string::npos && std::fabs(v) < 9223372036854775808.0) return text;
  // A DECIMAL converts as digits / 10^scale: exact when both are exact
  // doubles, that is digits below 2^53 and scale at most 22.
  if (point != std::string::npos && text.size() - point - 1 <= 22) {
    std::uint64_t digits = 0;
    bool fits = true;
    for (char c : text) {
      if (c < '0' || c > '9') continue;
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so digits is below 2^53 before every multiplication and cannot
      // overflow. For 12.5 it ends at 125 with scale 1 and the text is used as it is;
      // 0.12345678901234568 passes the bound and is written as a cast.
      if (digits >= (std::uint64_t{1} << 53)) {
        fits = false;
        break;
      }
    }
    if (fits) return text;
  }
  return "CAST('" + text + "' AS DOUBLE)";
}

// Refuses an empty path, a dot at either end and two dots in a row. In a..b the second round
// begins at index 2 and finds a dot right there, so the segment has no length.
base::Result<void> checkFieldPath(std::string_view field) {
  std::size_t start = 0;
  while (true) {
    auto dot = field.find('.', start);
    auto end = dot == std::string_view::npos ? field.size() : dot;
    if (end == start) return base::Errorf("field {} has an empty path segment", base::Quote(field));
    if (dot == std::string_view::npos) return base::Ok();
    start = dot + 1;
  }
}

// The suffix goes in unquoted after the last key, so it is read as JSON path syntax and must not
// come from a filter. SqlLiteral wraps the finished path, which takes care of single quotes within
// field names.
std::string jpathWith(std::string_view field, std::string_view suffix) {
  return SqlLiteral("$." + quotedPath(field) + std::string(suffix));
}

std::string jpath(std::string_view field) { return jpathWith(field, ""); }

// The column is put into the SQL unescaped, so it has to be an expression chosen by the code, such
// as doc or the lambda's x; only the field may be free text.
std::string extractFrom(std::string_view column, std::string_view field) {
  return "json_extract_string(" + std::string(column) + ", " + jpath(field) + ")";
}

// Where the value cannot be cast to such a list the result is NULL rather than an error, so one
// odd document does not stop the query.
std::string arrayAs(std::string_view field, std::string_view elemType) {
  return "TRY_CAST(json_extract(doc, " + jpath(field) + ") AS " + std::string(elemType) + "[])";
}

// Expects at least one literal, already in SQL form. A single one becomes a plain equality, so
// {"$in": ["a"]} on _id gives _id = 'a'; more become list_contains(['a', 'b'], _id).
std::string inListSQL(std::string_view column, const std::vector<std::string>& literals) {
  if (literals.size() == 1) return std::string(column) + " = " + literals[0];
  return "list_contains([" + joined(literals, ", ") + "], " + std::string(column) + ")";
}

// Builds a new value, with every integer at any depth made a double. Integers beyond 2^53 may
// round: 9007199254740993 becomes 9007199254740992.
json normalizeNumbers(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return json(v.get<double>());
    case json::value_t::array: {
      json out = json::array();
      for (const auto& e : v) out.push_back(normalizeNumbers(e));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = normalizeNumbers(it.value());
      return out;
    }
    default:
      return v;
  }
}

// Gives the names json_type may return for a requested type. A list is flattened with repeats
// kept, so [2, "null"] yields VARCHAR and NULL. No names at all makes the $type condition FALSE.
std::vector<std::string> mongoTypeNames(const json& v) {
  if (v.is_array()) {
    std::vector<std::string> all;
    for (const auto& e : v) {
      auto names = mongoTypeNames(e);
      all.insert(all.end(), names.begin(), names.end());
    }
    return all;
  }
  std::string name;
  if (v.is_number()) {
    static constexpr std::pair<double, std::string_view> kNumbers[] = {
        {1, "double"}, {2, "string"}, {3, "object"}, {4, "array"}, {8, "bool"},
        {10, "null"},  {16, "int"},   {18, "long"},  {19, "decimal"},
    };
    const double n = v.get<double>();
    for (const auto& [num, nm] : kNumbers) {
      if (num == n) name = nm;
    }
    // A code outside the table names no type, whereas an unknown text is passed on in upper case
    // at the end, so DuckDB's own type names work too.
    if (name.empty()) return {};
  } else if (v.is_string()) {
    name = v.get<std::string>();
  } else {
    return {};
  }
  const std::string lower = base::ToLower(name);
  if (lower == "int" || lower == "long" || lower == "double" || lower == "number" || lower == "decimal") {
    // All number types are taken as one, since the stored type only reflects how a number was
    // written: asking for int also matches 1.5.
    return {"UBIGINT", "BIGINT", "DOUBLE"};
  }
  if (lower == "null") return {"NULL"};
  if (lower == "bool" || lower == "boolean") return {"BOOLEAN"};
  if (lower == "array") return {"ARRAY"};
  if (lower == "object") return {"OBJECT"};
  if (lower == "string") return {"VARCHAR"};
  if (lower.empty()) return {};
  return {base::ToUpperASCII(name)};
}

// Makes the part of a column name after ix_, ixt_ or ixa_. Letters, digits and underscores stay
// and any other character becomes one underscore, so a.b gives a_b and the name needs no quoting.
// It must give the same result wherever an index column is created or read.
std::string indexColumnSuffix(std::string_view field) {
  std::string out;
  std::size_t i = 0;
  while (i < field.size()) {
    const char c = field[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
      ++i;
      continue;
    }
    std::size_t width = 1;
    // Decoded only for its width, so a character of several bytes yields a single underscore and
    // not one per byte.
    base::DecodeRune(field.substr(i), &width);
    out += '_';
    i += width;
  }
  return out;
}

}  // namespace kestrune::lake
