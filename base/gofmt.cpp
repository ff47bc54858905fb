/*
 * Formats strings, durations, floats and JSON values in Go's style and parses Go's duration
 * syntax. FormatDuration builds its text backwards with the Prepend helpers, while ParseDuration
 * eats its input from the front through the Leading helpers, which move the view they are given.
 * FormatValue recurses through AppendValue, whose floats go to FormatFloat; that takes digits and
 * exponent from ShortestDigits and picks one of two layouts. The helpers share no state and append
 * to the string passed in.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // Highest digit first, padded with zeros: 10 in two digits is "0a". Bits above the asked digits
  // are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xf];
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space; every other space, control and format character is not.
bool IsPrint(utf8proc_int32_t r) {
  if (r == ' ') return true;
  auto cat = utf8proc_category(r);
  // Relies on the order of utf8proc's categories, in which letters to symbols form one run with
  // separators and controls outside it.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void AppendEscapedRune(std::string& out, utf8proc_int32_t r) {
  // Comes before the printable test, which both characters would pass and so go out bare.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(r, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    AppendHex(out, static_cast<std::uint32_t>(r), 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, static_cast<std::uint32_t>(r), 4);
  } else {
    out += "\\U";
    AppendHex(out, static_cast<std::uint32_t>(r), 8);
  }
}

// The time package quotes with its own, byte-level escaping: every byte of a
// non-ASCII or control character becomes \x hex.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // char may be signed, and then a byte such as 0xb5 would be negative and miss the test for
    // 0x80 and above.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      AppendHex(out, c, 2);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// Writes the fraction v / 10^prec (".25") in front of the text built so far,
// without trailing zeros, nothing when it is zero; returns v / 10^prec.
std::uint64_t PrependFraction(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  // Runs all prec rounds even when nothing is printed, since v must lose those digits. For 1500
  // and prec 3 it skips two zeros, adds "5" and ".", and returns 1.
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void PrependInt(std::string& rev, std::uint64_t v) {
  // The body runs at least once, so zero gives "0", as in the seconds of "1m0s".
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

// Reads [0-9]* from the front of s; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so that x * 10 plus a digit cannot wrap.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    // Exactly 1<<63 passes, as the smallest negative duration has that magnitude.
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits after a decimal point; digits beyond what fits only stop
// adding precision.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits are still consumed after an overflow, so that s ends up at the unit.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with the digits kept, so x / scale is the fraction: ".25" gives 25 and 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t UnitNanos(std::string_view u) {
  struct Unit {
    std::string_view name;
    std::uint64_t nanos;
  };
  // Microseconds may be spelled with the micro sign or the Greek mu, which look alike but are
  // different characters.
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},
      {"\u03bcs", 1'000},
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& unit : kUnits) {
    if (unit.name == u) return unit.nanos;
  }
  // No unit is worth 0, so 0 can mean unknown.
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    utf8proc_int32_t r;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &r);
    // Invalid UTF-8: one byte is escaped and decoding starts again at the next, so a stray 0xff
    // becomes \xff and the text after it survives.
    if (n <= 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    AppendEscapedRune(out, r);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  // Built back to front, then reversed.
  std::string rev;
  auto u = static_cast<std::uint64_t>(d.count());
  bool neg = d.count() < 0;
  // Negated as unsigned, which also works for the smallest value, whose magnitude does not fit in
  // a signed 64-bit integer.
  if (neg) u = -u;
  if (u == 0) return "0s";
  // Below a second the largest fitting unit is used and prec is its number of decimals: 1500 ns
  // has prec 3 and gives "1.5" microseconds. The letter before the s is added after it, as the
  // text is reversed.
  if (u < kSecond) {
    rev += 's';
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5, reversed with the rest
    } else {
      prec = 6;
      rev += 'm';
    }
    u = PrependFraction(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev += 's';
    // Leaves whole seconds in u. For 5400 s the steps below add 0 seconds, 30 minutes and 1 hour,
    // giving "1h30m0s".
    u = PrependFraction(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return {rev.rbegin(), rev.rend()};
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // s shrinks while parsing, so the whole input is kept for the messages.
  const std::string_view orig = s;
  auto invalid = [&] { return Errorf("time: invalid duration {}", TimeQuote(orig)); };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone may go without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  std::uint64_t d = 0;
  // Each round takes one number and its unit, so "1h30m" needs two and their sum is the result.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();

    std::size_t before = s.size();
    std::uint64_t v;
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    // Digits on either side of the point will do: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // The unit runs up to the next digit or point, so an empty one means that the input ended or a
    // second point followed.
    if (i == 0) return Errorf("time: missing unit in duration {}", TimeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Errorf("time: unknown unit {} in duration {}", TimeQuote(u), TimeQuote(orig));
    }

    // Dividing the limit keeps the product on the next line from wrapping.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h" v is already 3600000000000, f is 5 and scale 10, which adds 1800000000000.
    if (f > 0) {
      // A double keeps fractions of an hour accurate to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) {
    // A d of 1<<63 is its own negative in unsigned arithmetic and converts to the smallest
    // duration.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-d));
  }
  // The positive side ends one nanosecond earlier than the negative.
  if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

namespace {

// The shortest decimal digits that read back as |v| and the exponent of the
// first of them: v = 0.d1d2d3... * 10^(exp + 1).
struct Digits {
  std::string digs;
  int exp = 0;
};

Digits ShortestDigits(double v) {
  char buf[64];
  // Without a precision to_chars writes the fewest digits that read back exactly: 1234.5 is
  // "1.2345e+03", so digs becomes "12345" and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  Digits d;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') d.digs += c;
  }
  std::string_view e = sci.substr(epos + 1);
  // from_chars does not accept a leading plus.
  if (!e.empty() && e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), d.exp);
  return d;
}

void AppendPositional(std::string& out, const Digits& d) {
  const int nd = static_cast<int>(d.digs.size());
  // Zero or negative for values below 1.
  const int dp = d.exp + 1;  // digits before the decimal point
  if (dp > 0) {
    // Zeros fill in when the digits run out before the point: "12" with exp 3 is 1200.
    for (int i = 0; i < dp; ++i) out += i < nd ? d.digs[static_cast<std::size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    // Negative positions are the zeros after the point: "5" with exp -3 has dp -2, so two zeros
    // precede it in "0.005".
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : d.digs[static_cast<std::size_t>(i)];
  }
}

void AppendExponent(std::string& out, const Digits& d) {
  out += d.digs[0];
  if (d.digs.size() > 1) {
    out += '.';
    out.append(d.digs, 1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  const int a = std::abs(d.exp);
  // The exponent has at least two digits, as in "1.5e+06".
  if (a < 10) out += '0';
  out += std::to_string(a);
}

void AppendValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::string:
      // Strings go in without quotes or escapes, so the output cannot be parsed back reliably.
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      // A whole float drops its point, so 2.0 gives "2", but 1500000.0 gives "1.5e+06" where the
      // integer stays "1500000".
      out += FormatFloat(v.get<double>(), 'g');
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      // nlohmann::json keeps its keys sorted by default, so equal objects give equal text, such as
      // "map[a:1 b:2]".
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendValue(out, it.value());
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::binary: {
      out += '[';
      bool first = true;
      // Bytes are listed as decimal numbers, laid out like an array.
      for (auto b : v.get_binary()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string FormatFloat(double v, char fmt) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also sees negative zero, which prints as "-0"; the digits below come from the absolute
  // value.
  if (std::signbit(v)) out += '-';
  const Digits d = ShortestDigits(v);
  // 999999 has exp 5 and stays positional, while 1000000 becomes "1e+06"; likewise 0.0001 stays
  // and 0.00001 becomes "1e-05". Any fmt other than 'g' is positional at every size.
  if (fmt == 'g' && (d.exp < -4 || d.exp >= 6)) {
    AppendExponent(out, d);
  } else {
    AppendPositional(out, d);
  }
  return out;
}

std::string FormatValue(const nlohmann::json& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace base
