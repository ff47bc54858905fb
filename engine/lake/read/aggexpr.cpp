// The expression language of aggregation stages.

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/lake/read/aggregate.h"
#include "engine/lake/read/aggregate_internal.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/sqltext/quote.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using base::Result;

// Operators that exprBool compiles to a SQL boolean and operatorJSON then wraps in to_json. The
// two call each other, so both test this one set. A name listed here needs its own branch in
// exprBool or an entry in the symbol table of compareExpr, which is read without a check for a
// missing key.
const std::set<std::string, std::less<>>& aggBoolOperators() {
  static const std::set<std::string, std::less<>> ops{"$and", "$or", "$not", "$eq",  "$ne",        "$gt",
                                                      "$gte", "$lt", "$lte", "$in", "$regexMatch"};
  return ops;
}

// A count or index: the number truncated toward zero, anything else 0.
long long intArg(const json& v) {
  if (!v.is_number()) return 0;
  const double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // Casting a double outside the range of long long is undefined, so 1e300 becomes
  // 9000000000000000000, just below 2^63. NaN is caught earlier because a clamp would not remove
  // it.
  return static_cast<long long>(std::clamp(d, -9.0e18, 9.0e18));
}

std::string typeName(const json& v) { return v.type_name(); }

// The Go %v text of an expression value.
std::string valueText(const json& v) { return jsString(v); }

// Drops the leading "$" and upper-cases the rest, so "$and" gives AND; op must not be empty.
std::string upperName(std::string_view op) {
  std::string s(op.substr(1));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A list of JSON array readings, each read leniently: a value that is no
// array is NULL.
std::string jsonList(const std::string& e) { return "TRY_CAST(" + e + " AS JSON[])"; }

// A missing key, or an obj that is no object, yields a shared null, which exprJSON compiles to
// NULL::JSON. The result may refer into obj, so obj must outlive it.
const json& member(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// One segment of a dotted output name. children finds a segment by name, while order keeps the
// sequence of first appearance, which the sorted map would lose.
struct node {
  std::string expr;
  std::map<std::string, node> children;
  std::vector<std::string> order;
};

// A leaf gives its expr; a node with children gives a nested json_object, and its own expr is not
// used.
std::string render(const node& n) {
  std::vector<std::string> parts;
  for (const std::string& seg : n.order) {
    const node& c = n.children.at(seg);
    parts.push_back(SqlLiteral(seg) + ", " + (c.children.empty() ? c.expr : render(c)));
  }
  return "json_object(" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
}

}  // namespace

// Merges names that share a prefix into one tree before writing SQL: a.b = e1, c = e2, a.d = e3
// gives json_object('a', json_object('b', e1, 'd', e3), 'c', e2). A name given twice keeps its
// first place and its last expression.
std::string nestedObject(const std::vector<std::pair<std::string, std::string>>& pairs) {
  node root;
  for (const auto& [key, expr] : pairs) {
    node* at = &root;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = key.find('.', start);
      const std::string seg = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // An existing segment is left alone, so a shared prefix enters order once. The pointer in at
      // stays valid because std::map does not move its elements on insertion.
      auto [it, added] = at->children.try_emplace(seg);
      if (added) at->order.push_back(seg);
      at = &it->second;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    at->expr = expr;
  }
  return render(root);
}

// Turns references to the lambda variable into marker objects for operatorJSONImpl. This has to
// come before compiling, since exprJSON rejects strings that start with "$$". With var "item",
// "$$item" becomes {"$__x": null} and "$$item.qty" becomes {"$__xpath": "qty"}, while "$$items"
// stays as it is, having no dot after the name. Object keys are not rewritten.
json rewriteVar(const json& v, std::string_view var) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const std::string whole = "$$" + std::string(var);
    if (s == whole) return json{{"$__x", nullptr}};
    if (s.starts_with(whole + ".")) return json{{"$__xpath", s.substr(whole.size() + 1)}};
    return v;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(rewriteVar(e, var));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) out[k] = rewriteVar(e, var);
    return out;
  }
  return v;
}

// A path found whole in indexCols reads that column instead of the document. fieldText and
// fieldNum make the same choice, so all three readings of a field share one source.
std::string aggCompiler::fieldJSON(std::string_view path) const {
  if (auto it = indexCols.find(std::string(path)); it != indexCols.end()) return "to_json(" + it->second + ")";
  return "json_extract(doc, " + jpath(path) + ")";
}

// json_extract_string drops the JSON quotes that json_extract would keep, so the text can be
// compared with a plain SQL literal.
std::string aggCompiler::fieldText(std::string_view path) const {
  if (auto it = indexCols.find(std::string(path)); it != indexCols.end()) return it->second + "::VARCHAR";
  return "json_extract_string(doc, " + jpath(path) + ")";
}

// Compiles an expression to SQL that yields JSON, recursing through arrays and objects; the first
// part that fails ends the work with an error. exprNum, exprStr and exprBool fall back on it for
// forms they have no shorter SQL for.
Result<std::string> aggCompiler::exprJSON(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return std::string("NULL::JSON");
    case json::value_t::boolean:
      return std::string(v.get<bool>() ? "to_json(true)" : "to_json(false)");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "to_json(" + jsString(v) + ")";
    case json::value_t::array: {
      std::vector<std::string> parts;
      for (const json& e : v) {
        auto x = exprJSON(e);
        if (!x) return x;
        parts.push_back(std::move(*x));
      }
      return "json_array(" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
    }
    case json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // Tested before the single "$", which would otherwise take "$$name" for a field called
      // "$name".
      if (s.size() >= 2 && s.starts_with("$$")) return base::Errorf("system variable {} is not supported", s);
      if (s.starts_with("$")) return fieldJSON(std::string_view(s).substr(1));
      return "to_json(" + sqlQuote(v) + ")";
    }
    case json::value_t::object:
      // Only a lone key with "$" is an operator: {"$add": [1, 2]} is a call, but {"$add": [1, 2],
      // "n": 3} is an object with two fields.
      if (v.size() == 1 && v.begin().key().starts_with("$"))
        return operatorJSONImpl(v.begin().key(), v.begin().value());
      return objectExpr(v);
    default:
      return base::Errorf("expression {} ({}) is not supported", valueText(v), typeName(v));
  }
}

// Text that does not parse as a number gives NULL. An indexed column whose SQL starts with "ix_"
// is used without a cast.
std::string aggCompiler::fieldNum(std::string_view path) const {
  if (auto it = indexCols.find(std::string(path)); it != indexCols.end()) {
    return it->second.starts_with("ix_") ? it->second : "TRY_CAST(" + it->second + " AS DOUBLE)";
  }
  return "TRY_CAST(json_extract_string(doc, " + jpath(path) + ") AS DOUBLE)";
}

// Number literals and plain fields skip the detour through JSON. For the rest, the path '$' reads
// the root value as text, so the JSON number 12 and the JSON string "12" both give 12, and "abc"
// gives NULL instead of failing the query.
Result<std::string> aggCompiler::exprNum(const json& v) {
  if (v.is_number()) return sqlNumber(v.get<double>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.starts_with("$") && !s.starts_with("$$")) return fieldNum(std::string_view(s).substr(1));
  }
  auto j = exprJSON(v);
  if (!j) return j;
  return "TRY_CAST(json_extract_string(" + *j + ", '$') AS DOUBLE)";
}

Result<std::string> aggCompiler::exprStr(const json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!s.starts_with("$")) return sqlQuote(v);
    if (!s.starts_with("$$")) return fieldText(std::string_view(s).substr(1));
  }
  auto j = exprJSON(v);
  if (!j) return j;
  return "json_extract_string(" + *j + ", '$')";
}

// The SQL boolean may be NULL when an operand is, so $not and $cond wrap it in COALESCE. Values
// other than boolean operators and literals are compiled as JSON and judged by their text at the
// end.
Result<std::string> aggCompiler::exprBool(const json& v) {
  if (v.is_boolean()) return std::string(v.get<bool>() ? "TRUE" : "FALSE");
  if (v.is_object() && v.size() == 1 && aggBoolOperators().contains(v.begin().key())) {
    const std::string& op = v.begin().key();
    const json& arg = v.begin().value();
    if (op == "$and" || op == "$or") {
      std::vector<std::string> parts;
      if (arg.is_array()) {
        for (const json& e : arg) {
          auto b = exprBool(e);
          if (!b) return b;
          // AND binds tighter than OR in SQL, so the parentheses keep a nested $or whole inside an
          // $and.
          parts.push_back("(" + *b + ")");
        }
      }
      if (parts.empty()) return std::string("TRUE");
      return fmt::format("{}", fmt::join(parts, " " + upperName(op) + " "));
    }
    if (op == "$not") {
      const json* c = &arg;
      if (arg.is_array()) {
        if (arg.size() != 1) return base::Errorf("$not takes one expression");
        c = &arg[0];
      }
      auto b = exprBool(*c);
      if (!b) return b;
      // NULL counts as false before the negation: $not over a comparison with a missing field is
      // TRUE, where a bare NOT would stay NULL.
      return "NOT COALESCE(" + *b + ", FALSE)";
    }
    if (op == "$in") {
      if (!arg.is_array() || arg.size() != 2) return base::Errorf("$in needs [value, array]");
      auto arr = exprJSON(arg[1]);
      if (!arr) return arr;
      auto val = exprJSON(arg[0]);
      if (!val) return val;
      return "list_contains(" + jsonList(*arr) + ", " + *val + ")";
    }
    if (op == "$regexMatch") {
      if (!arg.is_object()) return base::Errorf("$regexMatch needs {{input, regex, options}}");
      auto in = exprStr(member(arg, "input"));
      if (!in) return in;
      const json& re = member(arg, "regex");
      const std::string regex = SqlLiteral(re.is_string() ? re.get<std::string>() : "");
      const json& opts = member(arg, "options");
      if (opts.is_string() && !opts.get<std::string>().empty()) {
        return "regexp_matches(" + *in + ", " + regex + ", " + sqlQuote(opts) + ")";
      }
      return "regexp_matches(" + *in + ", " + regex + ")";
    }
    if (!arg.is_array() || arg.size() != 2) return base::Errorf("{} needs [a, b]", op);
    return compareExpr(op, arg[0], arg[1]);
  }
  auto j = exprJSON(v);
  if (!j) return j;
  // Only the text decides, so the JSON string "0" is as false as the number 0, while "no" is true.
  // A missing value fails the IS NOT NULL test.
  return fmt::format("({0} IS NOT NULL AND json_extract_string({0}, '$') NOT IN ('false', '0', 'null'))", *j);
}

// Compares as numbers if both sides read as numbers, else as text: a failed number reading makes
// the first comparison NULL, and COALESCE moves on to the second. So "10" is greater than 9,
// though as text it would sort before "9", while "abc" and 9 are compared as text. op must be one
// of the six in the table, which exprBool ensures by handling its other operators first.
Result<std::string> aggCompiler::compareExpr(std::string_view op, const json& left, const json& right) {
  static const std::map<std::string, std::string, std::less<>> sym{{"$eq", "="}, {"$ne", "<>"}, {"$gt", ">"},
                                                                   {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}};
  const std::string& s = sym.find(op)->second;
  auto ln = exprNum(left);
  if (!ln) return ln;
  auto rn = exprNum(right);
  if (!rn) return rn;
  auto ls = exprStr(left);
  if (!ls) return ls;
  auto rs = exprStr(right);
  if (!rs) return rs;
  return fmt::format("COALESCE({} {} {}, {} {} {})", *ln, s, *rn, *ls, s, *rs);
}

Result<std::string> aggCompiler::objectExpr(const json& obj) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : obj.items()) {
    auto e = exprJSON(v);
    // Each enclosing object puts its key in front, so the message leads to the failing field.
    if (!e) return base::Errorf("{}: {}", k, e.error().Text());
    pairs.emplace_back(k, std::move(*e));
  }
  if (pairs.empty()) return std::string("json_object()");
  return nestedObject(pairs);
}

// Resolves the two markers that rewriteVar leaves. x is the parameter that lambdaList writes
// before the arrow, so the names must stay the same in both places.
Result<std::string> aggCompiler::operatorJSONImpl(std::string_view op, const json& arg) {
  if (op == "$__x") return std::string("x");
  if (op == "$__xpath") return "json_extract(x, " + jpath(arg.is_string() ? arg.get<std::string>() : "") + ")";
  return operatorJSON(op, arg);
}

Result<std::string> aggCompiler::lambdaJSON(const json& body, std::string_view var) {
  return exprJSON(rewriteVar(body, var));
}

Result<std::string> aggCompiler::lambdaBool(const json& body, std::string_view var) {
  return exprBool(rewriteVar(body, var));
}

// cond selects a boolean body from "cond" or a JSON body from "in". With list_transform, {"input":
// "$a", "as": "i", "in": "$$i"} gives to_json(list_transform(TRY_CAST(A AS JSON[]), x -> x)),
// where A is the JSON reading of field a.
Result<std::string> aggCompiler::lambdaList(std::string_view fn, const json& arg, bool cond) {
  const json spec = arg.is_object() ? arg : json::object();
  const json& as = member(spec, "as");
  const std::string var = as.is_string() && !as.get<std::string>().empty() ? as.get<std::string>() : "this";
  auto in = exprJSON(member(spec, "input"));
  if (!in) return in;
  auto body = cond ? lambdaBool(member(spec, "cond"), var) : lambdaJSON(member(spec, "in"), var);
  if (!body) return body;
  return fmt::format("to_json({}({}, x -> {}))", fn, jsonList(*in), *body);
}

// Tries the operator groups in turn, and a name that matches none ends at the error on the last
// line. Results have to be JSON, hence the to_json around SQL values; $ifNull and $cond go without
// it because their parts are JSON already.
Result<std::string> aggCompiler::operatorJSON(std::string_view op, const json& arg) {
  if (aggBoolOperators().contains(op)) {
    auto b = exprBool(json{{std::string(op), arg}});
    if (!b) return b;
    return "to_json(" + *b + ")";
  }
  static const std::map<std::string, std::string, std::less<>> arith{
      {"$add", " + "}, {"$subtract", " - "}, {"$multiply", " * "}, {"$divide", " / "}, {"$mod", " % "}};
  if (auto a = arith.find(op); a != arith.end()) {
    if (!arg.is_array() || arg.size() < 2) return base::Errorf("{} needs two operands", op);
    std::vector<std::string> parts;
    for (const json& e : arg) {
      auto n = exprNum(e);
      if (!n) return n;
      // Operands are evaluated left to right, so $subtract over [10, 3, 2] gives 5. The
      // parentheses keep an operand with operators of its own in one piece.
      parts.push_back("(" + *n + ")");
    }
    return "to_json(" + fmt::format("{}", fmt::join(parts, a->second)) + ")";
  }
  if (op == "$abs" || op == "$ceil" || op == "$floor" || op == "$round" || op == "$trunc") {
    // A one-element list stands for its element, as the operators are
    // usually written; an array's number reading would always be NULL.
    auto n = arg.is_array() && arg.size() == 1 ? exprNum(arg[0]) : exprNum(arg);
    if (!n && arg.is_array() && !arg.empty()) n = exprNum(arg[0]);
    if (!n) return n;
    return fmt::format("to_json({}({}))", op.substr(1), *n);
  }
  if (op == "$toInt" || op == "$toLong" || op == "$toDouble") {
    auto n = exprNum(arg);
    if (!n) return n;
    return op == "$toDouble" ? "to_json(" + *n + ")" : "to_json(CAST(" + *n + " AS BIGINT))";
  }
  // $toString has an empty function name, which leaves just parentheses around the text reading.
  static const std::map<std::string, std::string, std::less<>> textFns{
      {"$toString", ""}, {"$toLower", "lower"}, {"$toUpper", "upper"}, {"$trim", "trim"},
      {"$strLenCP", "length"}, {"$strLenBytes", "length"}};
  if (auto t = textFns.find(op); t != textFns.end()) {
    auto s = exprStr(arg);
    if (!s) return s;
    return fmt::format("to_json({}({}))", t->second, *s);
  }
  if (op == "$concat" || op == "$ifNull" || op == "$setUnion") {
    if (!arg.is_array() || arg.empty()) return base::Errorf("{} needs a list of expressions", op);
    std::vector<std::string> parts;
    for (const json& e : arg) {
      // $concat joins text, while the other two pass JSON values through, which $setUnion also
      // casts to lists.
      auto x = op == "$concat" ? exprStr(e) : exprJSON(e);
      if (!x) return x;
      parts.push_back(op == "$setUnion" ? jsonList(*x) : *x);
    }
    if (op == "$concat") return "to_json(concat(" + fmt::format("{}", fmt::join(parts, ", ")) + "))";
    if (op == "$ifNull") return "COALESCE(" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
    return "to_json(list_distinct(list_concat(" + fmt::format("{}", fmt::join(parts, ", ")) + ")))";
  }
  if (op == "$substr" || op == "$substrCP" || op == "$substrBytes") {
    if (!arg.is_array() || arg.size() != 3) return base::Errorf("{} needs [string, start, length]", op);
    auto s = exprStr(arg[0]);
    if (!s) return s;
    auto start = exprNum(arg[1]);
    if (!start) return start;
    auto len = exprNum(arg[2]);
    if (!len) return len;
    // The start counts from 0 here and from 1 in SQL: ["hello", 1, 3] calls substr with 2 and 3
    // and gives "ell".
    return fmt::format("to_json(substr({}, CAST({} AS BIGINT) + 1, CAST({} AS BIGINT)))", *s, *start, *len);
  }
  static const std::map<std::string, std::string, std::less<>> dateParts{
      {"$year", "year"}, {"$month", "month"}, {"$dayOfMonth", "day"}, {"$hour", "hour"}, {"$minute", "minute"}};
  if (auto d = dateParts.find(op); d != dateParts.end() || op == "$dayOfWeek") {
    auto s = exprStr(arg);
    if (!s) return s;
    // Has to return before d is read, which is the end iterator for this operator. DuckDB numbers
    // Sunday 0, so adding 1 makes Sunday 1 and Saturday 7.
    if (op == "$dayOfWeek") return "to_json(dayofweek(TRY_CAST(" + *s + " AS TIMESTAMP)) + 1)";
    return fmt::format("to_json({}(TRY_CAST({} AS TIMESTAMP)))", d->second, *s);
  }
  if (op == "$dateToString") {
    auto s = exprStr(member(arg, "date"));
    if (!s) return s;
    const json& f = member(arg, "format");
    std::string format =
        f.is_string() && !f.get<std::string>().empty() ? f.get<std::string>() : "%Y-%m-%dT%H:%M:%S.%LZ";
    // DuckDB's strftime writes milliseconds as %g. Both codes are two characters long, so the
    // search goes on right behind the replacement.
    for (std::size_t at = format.find("%L"); at != std::string::npos; at = format.find("%L", at + 2)) {
      format.replace(at, 2, "%g");
    }
    return fmt::format("to_json(strftime(TRY_CAST({} AS TIMESTAMP), {}))", *s, SqlLiteral(format));
  }
  if (op == "$size") {
    auto j = exprJSON(arg);
    if (!j) return j;
    return "to_json(json_array_length(" + *j + "))";
  }
  if (op == "$isArray") {
    if (!arg.is_array() || arg.empty()) return base::Errorf("$isArray needs [expression]");
    auto j = exprJSON(arg[0]);
    if (!j) return j;
    return "to_json(json_type(" + *j + ") = 'ARRAY')";
  }
  if (op == "$arrayElemAt") {
    if (!arg.is_array() || arg.size() != 2) return base::Errorf("$arrayElemAt needs [array, index]");
    auto a = exprJSON(arg[0]);
    if (!a) return a;
    // The index is read as a literal number, not compiled. DuckDB lists count from 1, so index 0
    // reads position 1; on a list of five, index -1 reads 5 - 1 + 1 = 5, the last element.
    const long long i = intArg(arg[1]);
    if (i >= 0) return fmt::format("list_extract({}, {})", jsonList(*a), i + 1);
    return fmt::format("list_extract({0}, len({0}) + {1} + 1)", jsonList(*a), i);
  }
  if (op == "$slice") {
    if (!arg.is_array() || arg.size() < 2) return base::Errorf("$slice needs [array, n]");
    auto a = exprJSON(arg[0]);
    if (!a) return a;
    if (arg.size() == 3) {
      const long long pos = intArg(arg[1]);
      // Both bounds of list_slice are inclusive: position 1 with count 2 gives bounds 2 and 3, the
      // second and third elements.
      return fmt::format("to_json(list_slice({}, {}, {}))", jsonList(*a), pos + 1, pos + intArg(arg[2]));
    }
    const long long n = intArg(arg.back());
    if (n >= 0) return fmt::format("to_json(list_slice({}, 1, {}))", jsonList(*a), n);
    // Negative bounds count from the end, so n = -2 takes the last two elements.
    return fmt::format("to_json(list_slice({}, {}, -1))", jsonList(*a), n);
  }
  if (op == "$map") return lambdaList("list_transform", arg, false);
  if (op == "$filter") return lambdaList("list_filter", arg, true);
  if (op == "$cond") {
    json c, t, e;
    if (arg.is_object()) {
      // A part absent from the object form becomes null and compiles to NULL::JSON; the list form
      // must have all three.
      c = member(arg, "if"), t = member(arg, "then"), e = member(arg, "else");
    } else if (arg.is_array() && arg.size() == 3) {
      c = arg[0], t = arg[1], e = arg[2];
    } else {
      return base::Errorf("$cond needs [if, then, else]");
    }
    auto b = exprBool(c);
    if (!b) return b;
    auto tj = exprJSON(t);
    if (!tj) return tj;
    auto ej = exprJSON(e);
    if (!ej) return ej;
    return fmt::format("CASE WHEN COALESCE({}, FALSE) THEN {} ELSE {} END", *b, *tj, *ej);
  }
  if (op == "$type") {
    auto j = exprJSON(arg);
    if (!j) return j;
    // DuckDB reports whole numbers as types such as BIGINT or UBIGINT, which fall to the ELSE.
    return "to_json(CASE json_type(" + *j +
           ") WHEN 'VARCHAR' THEN 'string' WHEN 'ARRAY' THEN 'array' WHEN 'OBJECT' THEN 'object' WHEN 'BOOLEAN' "
           "THEN 'bool' WHEN 'NULL' THEN 'null' WHEN 'DOUBLE' THEN 'double' ELSE 'int' END)";
  }
  // The argument is quoted as JSON text instead of being compiled, so {"$literal": "$a"} is the
  // string "$a" and not the field a.
  if (op == "$literal") return SqlLiteral(arg.dump()) + "::JSON";
  if (op == "$meta") return std::string("to_json(1.0)");
  return base::Errorf("expression operator {} is not supported", op);
}

}  // namespace kestrune::lake
