
/*
 * Decides from a WHERE text and per-column bounds whether a member can be skipped without reading
 * it. ParseConjuncts cuts the text at top-level "and", and ReadConjunct matches the pieces against
 * a few fixed patterns, with parseTimeLiteral and parseInList turning literals into numbers or
 * texts. MemberCanMatchAll then tests the resulting conjuncts against the minimum and maximum of
 * their columns. Whatever fails to parse or has no bounds leaves the member in. The splitting
 * functions follow quotes and parentheses through a TopLevel scan, fed one character at a time
 * from the left.
 */
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <re2/re2.h>

#include "base/utf8.h"
#include "engine/lake/tables/prune_internal.h"

namespace kestrune::lake {

namespace {

using detail::IsBlank;
using detail::TopLevel;

// Whether "and" at i stands between white space.
bool AndAt(std::string_view text, std::size_t i) {
  // The bound i + 3 < size makes sure that there is a character after the word, so an "and" that
  // ends the text does not split: "a = 1 AND" stays one piece, which no pattern matches.
  return i >= 1 && i + 3 < text.size() && IsBlank(text[i - 1]) && IsBlank(text[i + 3]) &&
         base::EqualFoldASCII(text.substr(i, 3), "and");
}

// The parts are views into text and must not outlive it. Between two adjacent "and" words the part
// is blank, and ReadConjunct finds nothing in it. BETWEEN is cut too: "a BETWEEN 1 AND 2" gives "a
// BETWEEN 1" and "2", both unreadable and so ignored.
std::vector<std::string_view> SplitAtAnd(std::string_view text) {
  std::vector<std::string_view> parts;
  TopLevel scan;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    scan.Feed(text[i]);
    if (scan.AtTop() && AndAt(text, i)) {
      parts.push_back(text.substr(start, i - start));
      start = i + 3;
      i += 2;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A finite double from the whole of text (no leading "+"): correctly rounded,
// unlike summing parts.
std::optional<double> ReadDouble(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large for a double, such as 400 nines, comes back with an error code, and text
  // left over after the number moves end short of the end; both are refused.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// For digits that a pattern has already limited in length. Empty digits leave v at 0, which is how
// a date without a time of day becomes midnight.
template <typename Int>
Int ReadInt(std::string_view digits) {
  Int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

// whole + 0.frac, rounded once. Digits past the microsecond are cut, as DuckDB
// cuts them from a timestamp literal: kept, they would put the literal above
// a column value that DuckDB finds equal to it.
std::optional<double> SecondsWithFraction(std::int64_t whole, std::string_view frac) {
  // At most six digits stay, without trailing zeros: "9999999" becomes "999999", and "000" becomes
  // empty, which leaves the whole second.
  std::string digits(base::TrimRight(frac.substr(0, 6), "0"));
  if (digits.empty()) return static_cast<double>(whole);
  if (whole >= 0) return ReadDouble(std::to_string(whole) + "." + digits);
  // whole + 0.d = -((-whole - 1) + (1 - 0.d)); 1 - 0.d is the ten's
  // complement of d, and d's last digit is not 0, so adding 1 never carries.
  for (char& c : digits) c = static_cast<char>('9' - c + '0');
  // For -1 and .75: "75" turns into "24", then "25", and -whole - 1 is 0, so the text read is
  // "-0.25".
  digits.back() = static_cast<char>(digits.back() + 1);
  return ReadDouble("-" + std::to_string(-whole - 1) + "." + digits);
}

// Every pattern begins with an optional qualifier, optional double quotes
// and the column (both captured); operators are tried longest first.
constexpr std::string_view kHead = R"re((?:([\w"]+)\.)?"?(\w+)"?)re";
constexpr std::string_view kOp = R"(\s*(<=|>=|=|<|>)\s*)";

// The flags go first because RE2 applies them from where they stand to the rest of the pattern.
std::string Pattern(std::string_view flags, std::string_view afterHead) {
  return std::string(flags) + std::string(kHead) + std::string(afterHead);
}

// Compiled on the first call and shared from then on. Exponents, a leading "+" and a bare "." are
// not matched here, although parseInList accepts them inside a list.
const RE2& NumberPattern() {
  static const RE2 re(Pattern("", std::string(kOp) + R"((-?\d+(?:\.\d+)?))"));
  return re;
}
// The literal may hold no quote, so 'it''s' does not match and its condition is ignored rather
// than compared with a wrong text.
const RE2& QuotedPattern() {
  static const RE2 re(Pattern("(?i)", std::string(kOp) + R"((?:(timestamp|date)\s*)?'([^']*)')"));
  return re;
}
// The "s" flag lets the list run over line breaks.
const RE2& ListPattern() {
  static const RE2 re(Pattern("(?is)", R"(\s+in\s*\((.*)\))"));
  return re;
}
const RE2& NotInPattern() {
  static const RE2 re(R"((?i)\bnot\s+in\b)");
  return re;
}

// Only the qualifier can still carry double quotes: the patterns capture the column as word
// characters.
Conjunct Condition(std::string_view qual, std::string col, std::string op) {
  Conjunct c;
  for (const char ch : qual) {
    if (ch != '"') c.Qual += ch;
  }
  c.Col = std::move(col);
  c.Op = std::move(op);
  return c;
}

// Tries number, quoted literal and list in that order, over the whole piece. A leading "not", an
// arithmetic term or enclosing parentheses therefore make the piece unreadable, and nullopt tells
// ParseConjuncts to leave it out.
std::optional<Conjunct> ReadConjunct(std::string_view text) {
  const re2::StringPiece piece(text.data(), text.size());
  std::string qual, col, op, lit, keyword;
  if (RE2::FullMatch(piece, NumberPattern(), &qual, &col, &op, &lit)) {
    std::optional<double> v = ReadDouble(lit);
    if (!v) return std::nullopt;
    Conjunct c = Condition(qual, col, op);
    c.Val = *v;
    return c;
  }
  if (RE2::FullMatch(piece, QuotedPattern(), &qual, &col, &op, &keyword, &lit)) {
    Conjunct c = Condition(qual, col, op);
    // A quoted time is tested against numeric bounds, with or without a keyword. If the column has
    // text bounds alone, the lookup in MemberCanMatchAll finds nothing and the member stays.
    if (std::optional<double> t = parseTimeLiteral(lit)) {
      c.Val = *t;
      return c;
    }
    // A keyword promises a time, so date 'soon' must not fall back to a text comparison; name =
    // 'soon' may.
    if (!keyword.empty() || lit.empty()) return std::nullopt;
    c.Str = lit;
    c.IsStr = true;
    return c;
  }
  std::string inner;
  if (RE2::FullMatch(piece, ListPattern(), &qual, &col, &inner)) {
    // "k NOT IN (1)" already fails ListPattern. This search covers the whole piece, so a list with
    // the text 'not in' is ignored as well, which merely prunes less.
    if (RE2::PartialMatch(piece, NotInPattern())) return std::nullopt;
    std::optional<Conjunct> c = parseInList(col, inner);
    if (c) c->Qual = Condition(qual, "", "").Qual;  // the same unquoting
    return c;
  }
  return std::nullopt;
}

// A decimal number as the standard parser reads it: no inf, nan or hex.
const RE2& DecimalPattern() {
  static const RE2 re(R"([+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)");
  return re;
}

std::optional<double> ReadDecimal(std::string_view item) {
  if (!RE2::FullMatch(re2::StringPiece(item.data(), item.size()), DecimalPattern())) return std::nullopt;
  // from_chars does not accept a leading "+". The pattern has matched by now, so item is not empty
  // and front() is valid.
  if (item.front() == '+') item.remove_prefix(1);
  return ReadDouble(item);
}

// item must be at least two characters long, its first and last being the quotes. A doubled quote
// inside yields one: 'it''s' becomes it's.
std::string Unquote(std::string_view item) {
  std::string out;
  std::string_view inside = item.substr(1, item.size() - 2);
  for (std::size_t i = 0; i < inside.size(); ++i) {
    out += inside[i];
    if (inside[i] == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') ++i;
  }
  return out;
}

// Beyond 2^53 neighbouring integers round to one double, so equal rounded
// values say nothing about which is larger.
constexpr double kExactIntegers = 9007199254740992.0;

// With both sides below 2^53, equal doubles mean equal integers, so "k > 9007199254740991" rules
// out a maximum of that value; at 9007199254740992 the tie keeps the member.
bool TieDecides(double v) { return std::fabs(v) < kExactIntegers; }

// range must hold exactly two entries, which the caller checks. Texts compare by bytes, so "Zed"
// sorts before "bob". An operator not listed returns false and keeps the member.
bool TextRulesOut(const std::vector<std::string>& range, const Conjunct& c) {
  const std::string& mn = range[0];
  const std::string& mx = range[1];
  if (!c.StrVals.empty()) {
    for (const std::string& v : c.StrVals)
      if (mn <= v && v <= mx) return false;
    return true;
  }
  if (c.Op == "<") return !(mn < c.Str);
  if (c.Op == "<=") return !(mn <= c.Str);
  if (c.Op == "=") return !(mn <= c.Str && c.Str <= mx);
  if (c.Op == ">") return !(mx > c.Str);
  if (c.Op == ">=") return !(mx >= c.Str);
  return false;
}

// With bounds 10 and 20, "k > 20" and "k IN (1, 2, 21)" rule the member out, while "k >= 20" and
// "k IN (5, 15)" do not. One list value within the bounds is enough to keep it.
bool NumberRulesOut(const std::vector<double>& range, const Conjunct& c) {
  const double mn = range[0];
  const double mx = range[1];
  const double v = c.Val;
  if (!c.Vals.empty()) {
    for (double x : c.Vals)
      if (mn <= x && x <= mx) return false;
    return true;
  }
  if (c.Op == ">") return mx < v || (mx == v && TieDecides(v));
  if (c.Op == ">=") return mx < v;
  if (c.Op == "<") return mn > v || (mn == v && TieDecides(v));
  if (c.Op == "<=") return v < mn;
  if (c.Op == "=") return v < mn || mx < v;
  return false;
}

// In lower case, as findClauses compares them with lowered text, and with one space inside "group
// by" and "order by": two spaces there are not found.
constexpr std::string_view kClauseKeywords[] = {"from", "where", "group by", "having", "order by", "limit"};

}  // namespace

std::vector<Conjunct> ParseConjuncts(std::string_view where) {
  std::vector<Conjunct> out;
  // Crude on purpose: a stray match only stops pruning, a missed OR would
  // drop members that hold matching rows.
  if (where.empty() || base::ToLowerASCII(where).find("or") != std::string::npos) return out;
  // Leaving out an unreadable part is sound because the parts are joined by "and": fewer
  // conditions can only let more rows through.
  for (std::string_view part : SplitAtAnd(where)) {
    if (std::optional<Conjunct> c = ReadConjunct(base::TrimSpace(part))) out.push_back(std::move(*c));
  }
  return out;
}

// Looks columns up by Col alone, in exact case, and ignores Qual, so a caller with several tables
// has to pick the conjuncts of this one first. A missing column, or bounds that are not a pair,
// keeps the member.
bool MemberCanMatchAll(const MemberNumStats& num, const MemberTextStats& text,
                       const std::vector<Conjunct>& conjuncts) {
  for (const Conjunct& c : conjuncts) {
    if (c.IsStr || !c.StrVals.empty()) {
      auto it = text.find(c.Col);
      if (it != text.end() && it->second.size() == 2 && TextRulesOut(it->second, c)) return false;
    } else {
      auto it = num.find(c.Col);
      if (it != num.end() && it->second.size() == 2 && NumberRulesOut(it->second, c)) return false;
    }
  }
  return true;
}

std::optional<double> parseTimeLiteral(std::string_view text) {
  static const RE2 re(R"((\d{4})-(\d{2})-(\d{2})(?:[ T](\d{1,2}):(\d{2}):(\d{2})(?:[.,](\d+))?)?)");
  text = base::TrimSpace(text);
  std::string y, mo, d, h, mi, s, frac;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, &y, &mo, &d, &h, &mi, &s, &frac))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{ReadInt<int>(y)},
                                         std::chrono::month{ReadInt<unsigned>(mo)},
                                         std::chrono::day{ReadInt<unsigned>(d)}};
  // Refuses days that the calendar lacks, such as 2023-02-29 or month 13, which the pattern lets
  // through.
  if (!date.ok()) return std::nullopt;
  const int hours = ReadInt<int>(h), minutes = ReadInt<int>(mi), seconds = ReadInt<int>(s);
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // For 2024-01-02 03:04:05: 19724 days * 86400 + 10800 + 240 + 5 = 1704164645.
  const std::int64_t whole = days * 86400 + hours * 3600 + minutes * 60 + seconds;
  return SecondsWithFraction(whole, frac);
}

// One unreadable item refuses the whole list: skipping it would leave a list that is too short,
// and members holding the skipped value could be dropped. Mixed numbers and texts are refused too.
std::optional<Conjunct> parseInList(std::string_view col, std::string_view inner) {
  std::vector<std::string> items = topSplit(inner, ',');
  if (items.empty()) return std::nullopt;
  Conjunct c = Condition("", std::string(col), "in");
  for (const std::string& item : items) {
    if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') {
      c.StrVals.push_back(Unquote(item));
    } else if (std::optional<double> v = ReadDecimal(item)) {
      c.Vals.push_back(*v);
    } else {
      return std::nullopt;
    }
  }
  if (!c.StrVals.empty() && !c.Vals.empty()) return std::nullopt;
  return c;
}

// An unmatched ")" takes the depth below 0 and an unclosed quote stays open, so from there on the
// text is one piece: "a) , b, c" is not split.
std::vector<std::string> topSplit(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  auto keep = [&](std::string_view piece) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) pieces.emplace_back(piece);
  };
  TopLevel scan;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    scan.Feed(text[i]);
    if (text[i] == sep && scan.AtTop()) {
      keep(text.substr(start, i - start));
      start = i + 1;
    }
  }
  keep(text.substr(start));
  return pieces;
}

// Lowering ASCII letters keeps the length, so positions in low are valid in sql. A keyword needs
// the start, a blank or ")" before it and the end, a blank or "(" after it: "from(select 1)where
// x" gives both, "fromage" gives none.
std::vector<clausePos> findClauses(std::string_view sql) {
  const std::string lower = base::ToLowerASCII(sql);
  const std::string_view low(lower);
  std::vector<clausePos> found;
  TopLevel scan;
  for (std::size_t i = 0; i < low.size();) {
    scan.Feed(low[i]);
    const std::string_view* hit = nullptr;
    if (scan.AtTop() && (i == 0 || IsBlank(low[i - 1]) || low[i - 1] == ')')) {
      for (const std::string_view& kw : kClauseKeywords) {
        const std::size_t end = i + kw.size();
        if (low.substr(i).starts_with(kw) && (end == low.size() || IsBlank(low[end]) || low[end] == '(')) {
          hit = &kw;
          break;
        }
      }
    }
    if (hit == nullptr) {
      ++i;
      continue;
    }
    found.push_back(clausePos{.kw = std::string(*hit), .at = i});
    i += hit->size();  // letters and a space: the scan's state stays as it is
  }
  return found;
}

}  // namespace kestrune::lake
