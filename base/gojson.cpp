/*
 * Walks a JSON value recursively and appends its compact text to one string, with Go's escapes and
 * float forms. Both GoJSON overloads run the same template, so the key order is simply that of the
 * container passed in. A failure deep inside is handed up through each level, and Encode then
 * drops the partial text. GoJSONIndent works on finished text instead of a value, and leans on
 * JSONStringEnd to step over string literals, so that brackets and commas inside them are not
 * taken for structure.
 */
#include "base/gojson.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Go's encoder escapes these by default so that the JSON can be embedded in HTML.
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
}

// A template because json and ordered_json are separate types; they share the value_t enum, so one
// set of case labels serves both. On failure, out keeps whatever was appended before it.
template <typename Json>
Result<void> Append(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return Ok();
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return Ok();
    case nlohmann::json::value_t::number_integer:
      // Integers stay out of the float path, as a double would round values beyond 2^53.
      out += std::to_string(v.template get<std::int64_t>());
      return Ok();
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return Ok();
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // Checked before formatting, because to_chars would write nan or inf, which are not JSON.
      if (std::isnan(d)) return Errorf("json: unsupported value: NaN");
      if (std::isinf(d)) return Errorf("json: unsupported value: {}", d > 0 ? "+Inf" : "-Inf");
      out += GoJSONFloat(d);
      return Ok();
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return Ok();
    case nlohmann::json::value_t::binary:
      return Errorf("json: unsupported type: binary");
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = Append(out, e); !r) return r;
      }
      out += ']';
      return Ok();
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // Iterators are used because a range-for over an object yields the values without their
      // keys.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        if (auto r = Append(out, it.value()); !r) return r;
      }
      out += '}';
      return Ok();
    }
  }
  return Ok();
}

template <typename Json>
Result<std::string> Encode(const Json& v) {
  std::string out;
  if (auto r = Append(out, v); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

std::string GoJSONFloat(double d) {
  // Ample room: within the chosen ranges the longest text is about 25 characters, so the result of
  // to_chars is used without a check.
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out of the exponent form, or it would be written 0e+00; fixed form also gives -0
  // its sign.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Go writes e-07 as e-7.
    auto e = s.find("e-0");
    // to_chars writes at least two exponent digits, so 1e-07 loses the character at e + 2 and
    // becomes 1e-7, while 1.5e-10 does not match. Positive exponents start at 21 and need no
    // trimming.
    if (e != std::string::npos && e + 3 < s.size()) s.erase(e + 2, 1);
  }
  return s;
}

std::string GoJSONString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::size_t JSONStringEnd(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The input has to be compact already: a space outside a string would be copied through as it
// stands.
std::string GoJSONIndent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  // An opening bracket's line break waits for its first member, so that an
  // empty object or array stays on one line.
  bool open = false;
  // Reads depth when called, so depth has to be changed before the call.
  auto newline = [&] {
    out.push_back('\n');
    for (int d = 0; d < depth; ++d) out.append(indent);
  };
  for (std::size_t i = 0; i < compact.size();) {
    const char c = compact[i];
    // For [[],{}] the inner '[' shows that the outer one has a member, so the depth rises and the
    // line breaks here. The inner bracket then sets open again, and its ']' closes it with no
    // change of depth.
    if (open && c != '}' && c != ']') {
      open = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        const std::size_t end = JSONStringEnd(compact, i);
        out.append(compact.substr(i, end - i));
        i = end;
        // Goes straight to the next round, since i is already past the literal and must not be
        // raised again.
        continue;
      }
      case '{':
      case '[':
        open = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (open) {
          open = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
    ++i;
  }
  return out;
}

Result<std::string> GoJSON(const nlohmann::json& v) { return Encode(v); }
Result<std::string> GoJSON(const nlohmann::ordered_json& v) { return Encode(v); }

}  // namespace base
