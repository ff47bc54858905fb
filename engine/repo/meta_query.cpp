/*
 * Decides whether a stored JSON value meets a condition made of an operator and a wanted value.
 * checkMetaOp tests the operator alone, with no value at hand. metaCompare settles presence and
 * null first, then containment, equality and order. Order is numeric when the wanted value is a
 * number and otherwise compares the texts that jsToString gives.
 */
#include "engine/repo/meta_query_internal.h"

#include <array>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/utf8.h"

namespace kestrune::repo {

namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 8> kOps{"=", "!=", ">", ">=", "<", "<=", "has", "contains"};

// When GoJSON refuses the value, dump takes over and replaces invalid UTF-8 instead of throwing.
std::string Encode(const json& v) {
  auto text = base::GoJSON(v);
  if (text) return *text;
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A stored number, or a text that reads as one once trimmed.
std::optional<double> AsNumber(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  // from_chars takes a minus sign but no plus, so one plus is dropped: "+5" reads as 5, while
  // "+-5" keeps it and is refused.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be used up, so "12kg" is no number. Neither is a value out of range for
  // a double.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// An empty result means that op is not an ordering operator, which callers turn into an error.
template <class T>
std::optional<bool> Ordered(std::string_view op, const T& a, const T& b) {
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  return std::nullopt;
}

std::unexpected<base::Error> UnknownOp(std::string_view op) {
  return base::Errorf("unknown operator {} (use = != > >= < <= has contains)", base::Quote(op));
}

}  // namespace

std::string jsToString(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      // Fixed notation with the fewest digits that read back to the value.
      std::array<char, 400> buf{};
      // 1.0 gives "1" and 1e21 gives a 1 with 21 zeros. The buffer has room for the extremes: the
      // largest double takes 309 digits, and 5e-324 takes 326 characters.
      auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.get<double>(),
                                     std::chars_format::fixed);
      if (ec != std::errc()) return Encode(v);
      return std::string(buf.data(), end);
    }
    case json::value_t::string: return v.get<std::string>();
    default: return Encode(v);
  }
}

base::Result<void> checkMetaOp(std::string_view op) {
  for (auto k : kOps) {
    if (op == k) return base::Ok();
  }
  return UnknownOp(op);
}

base::Result<bool> metaCompare(const json& stored, std::string_view op, const json& want) {
  if (op == "has") return !stored.is_null();
  // A null meets no condition, not even "!=". An unknown operator also yields false here instead
  // of an error.
  if (stored.is_null()) return false;
  if (op == "contains") {
    const std::string w = jsToString(want);
    // An array must hold an element whose whole text is equal, case included: ["ab"] does not
    // contain "a", but the text "ab" does.
    if (stored.is_array()) {
      for (const auto& e : stored) {
        if (jsToString(e) == w) return true;
      }
      return false;
    }
    // Invalid bytes are kept, so that a part of a character matches as bytes.
    constexpr auto kKeep = base::InvalidUTF8::kKeep;
    return base::ToLower(jsToString(stored), kKeep).find(base::ToLower(w, kKeep)) != std::string::npos;
  }
  if (op == "=" || op == "!=") {
    bool eq = false;
    if (stored.is_object() || stored.is_array()) {
      // The encoding quotes strings, so the array [1,2] does not equal the text "[1,2]".
      eq = Encode(stored) == Encode(want);
    } else {
      const bool same = (stored.is_number() && want.is_number())
                            ? stored.get<double>() == want.get<double>()
                            : stored.type() == want.type() && stored == want;
      // Comparing texts lets values of different types match: a stored "5" equals a wanted 5.
      eq = same || jsToString(stored) == jsToString(want);
    }
    return op == "=" ? eq : !eq;
  }
  // The wanted value picks the kind of order. A stored "10" is above the number 9 but below the
  // text "9", and a stored text that is no number fails the condition.
  if (want.is_number()) {
    const auto s = AsNumber(stored);
    if (!s) return false;
    if (auto r = Ordered(op, *s, want.get<double>())) return *r;
    return UnknownOp(op);
  }
  if (auto r = Ordered(op, jsToString(stored), jsToString(want))) return *r;
  return UnknownOp(op);
}

}  // namespace kestrune::repo
