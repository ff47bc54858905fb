#include "windows/cmd/zelt/flagset.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace zelt {
namespace {

// Why a value did not read, in the words Go's flag package uses.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Underscores may only stand between digits, or between a base prefix and a
// digit (Go's number literal rule).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (base::ToLowerASCII(s[1]) == 'b' || base::ToLowerASCII(s[1]) == 'o' || base::ToLowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = base::ToLowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && base::ToLowerASCII(c) >= 'a' && base::ToLowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseInt(s, 0, 64): an optional sign, then decimal, 0x hex,
// 0o or a leading 0 octal, or 0b binary, with underscores between digits.
base::Result<std::int64_t> ParseInt(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return base::Errorf("{}", kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 3 && base::ToLowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && base::ToLowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && base::ToLowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty() && base != 8) return base::Errorf("{}", kParseError);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base::ToLowerASCII(c) >= 'a' && base::ToLowerASCII(c) <= 'z') {
      d = static_cast<unsigned>(base::ToLowerASCII(c) - 'a' + 10);
    } else {
      return base::Errorf("{}", kParseError);
    }
    if (d >= base) return base::Errorf("{}", kParseError);
    if (n >= cutoff) return base::Errorf("{}", kRangeError);
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return base::Errorf("{}", kRangeError);
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return base::Errorf("{}", kParseError);
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && n >= kCutoff) return base::Errorf("{}", kRangeError);
  if (neg && n > kCutoff) return base::Errorf("{}", kRangeError);
  return neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

// Go's special float texts: an optional sign and "inf" or "infinity", or
// "nan" without sign, in any letter case.
bool SpecialFloat(std::string_view s, double* out) {
  if (base::EqualFoldASCII(s, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  if (base::EqualFoldASCII(s, "inf") || base::EqualFoldASCII(s, "infinity")) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Go's strconv.ParseFloat(s, 64): decimal or 0x hexadecimal (which needs a
// p exponent) floating-point literals with underscores between digits, and
// the special texts. Overflow is a range error; underflow reads as zero.
base::Result<double> ParseFloat(std::string_view s) {
  double special;
  if (SpecialFloat(s, &special)) return special;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && base::ToLowerASCII(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawdot = false, sawdigits = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && base::ToLowerASCII(c) >= 'a' && base::ToLowerASCII(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return base::Errorf("{}", kParseError);
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && base::ToLowerASCII(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        exp_digits = true;
      }
    }
    if (!exp_digits) return base::Errorf("{}", kParseError);
  } else if (hex) {
    return base::Errorf("{}", kParseError);
  }
  if (i != s.size()) return base::Errorf("{}", kParseError);
  if (underscores && !UnderscoreOK(s)) return base::Errorf("{}", kParseError);

  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;
  // The syntax is checked above; strtod (in the C locale this program keeps)
  // only computes the nearest value.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) return base::Errorf("{}", kParseError);
  if (errno == ERANGE && std::isinf(v)) return base::Errorf("{}", kRangeError);
  return v;
}

// Go's strconv.ParseBool.
base::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return base::Errorf("{}", kParseError);
}

// Sets the flag from its text; the error is the reason alone.
base::Result<void> Set(const auto& target, std::string_view value) {
  using R = base::Result<void>;
  return std::visit(
      [&](auto* p) -> R {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          auto v = ParseBool(value);
          if (!v) return std::unexpected(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          auto v = ParseInt(value);
          if (!v) return std::unexpected(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, double>) {
          auto v = ParseFloat(value);
          if (!v) return std::unexpected(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          auto v = base::ParseDuration(value);
          if (!v) return base::Errorf("{}", kParseError);
          *p = *v;
        } else {
          *p = std::string(value);
        }
        return base::Ok();
      },
      target);
}

// The word the usage text puts after a flag's name for its type.
std::string_view TypeName(const auto& target) {
  return std::visit(
      [](auto* p) -> std::string_view {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) return "";
        if constexpr (std::is_same_v<T, std::int64_t>) return "int";
        if constexpr (std::is_same_v<T, double>) return "float";
        if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "duration";
        return "string";
      },
      target);
}

// The text of the type's zero value, which the usage text does not show as a default.
std::string_view ZeroText(const auto& target) {
  return std::visit(
      [](auto* p) -> std::string_view {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) return "false";
        if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "0s";
        if constexpr (std::is_same_v<T, std::string>) return "";
        return "0";
      },
      target);
}

bool IsSwitch(const auto& target) { return std::holds_alternative<bool*>(target); }

}  // namespace

std::string FormatGoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest digits that read back as v, in scientific form ("1.5e+06").
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digs;
  for (char c : sci.substr(0, epos))
    if (c != '.') digs += c;
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  if (exp < -4 || exp >= 6) {
    out += digs[0];
    if (digs.size() > 1) {
      out += '.';
      out += digs.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int nd = static_cast<int>(digs.size());
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < nd ? digs[static_cast<std::size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digs[static_cast<std::size_t>(i)];
  }
  return out;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Define(std::string name, Target target, std::string usage) {
  assert(!formal_.contains(name));
  std::string def = Text(target);
  formal_.insert_or_assign(std::move(name), Flag{std::move(usage), target, std::move(def)});
}

void FlagSet::Bool(std::string name, bool* p, bool def, std::string usage) {
  *p = def;
  Define(std::move(name), p, std::move(usage));
}

void FlagSet::Int(std::string name, std::int64_t* p, std::int64_t def, std::string usage) {
  *p = def;
  Define(std::move(name), p, std::move(usage));
}

void FlagSet::Float(std::string name, double* p, double def, std::string usage) {
  *p = def;
  Define(std::move(name), p, std::move(usage));
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* p, std::chrono::nanoseconds def,
                       std::string usage) {
  *p = def;
  Define(std::move(name), p, std::move(usage));
}

void FlagSet::String(std::string name, std::string* p, std::string def, std::string usage) {
  *p = std::move(def);
  Define(std::move(name), p, std::move(usage));
}

std::string FlagSet::Text(const Target& t) {
  return std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          return *p ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(*p);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatGoFloat(*p);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return base::FormatDuration(*p);
        } else {
          return *p;
        }
      },
      t);
}

base::Result<void> FlagSet::Parse(std::span<const std::string> args) {
  args_.clear();
  std::size_t at = 0;
  while (at < args.size()) {
    const std::string& s = args[at];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++at;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: {}", s);
    ++at;

    bool has_value = false;
    std::string_view value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    auto it = formal_.find(name);
    if (it == formal_.end()) {
      if (name == "help" || name == "h") return std::unexpected(base::Error("flag: help requested", kErrHelp));
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    const Flag& flag = it->second;
    if (IsSwitch(flag.target)) {
      if (auto r = Set(flag.target, has_value ? value : "true"); !r)
        return base::Errorf("invalid boolean value {} for -{}: {}", base::Quote(value), name, r.error().Text());
    } else {
      if (!has_value && at < args.size()) {
        value = args[at++];
        has_value = true;
      }
      if (!has_value) return base::Errorf("flag needs an argument: -{}", name);
      if (auto r = Set(flag.target, value); !r)
        return base::Errorf("invalid value {} for flag -{}: {}", base::Quote(value), name, r.error().Text());
    }
    actual_.insert_or_assign(std::string(name), &flag);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  return base::Ok();
}

std::vector<std::pair<std::string, std::string>> FlagSet::Given() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, flag] : actual_) out.emplace_back(name, Text(flag->target));
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    if (auto type = TypeName(flag.target); !type.empty()) {
      line += ' ';
      line += type;
    }
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (flag.def_text != ZeroText(flag.target)) {
      line += std::holds_alternative<std::string*>(flag.target) ? " (default " + base::Quote(flag.def_text) + ")"
                                                                : " (default " + flag.def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace zelt
