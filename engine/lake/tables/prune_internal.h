#pragma once
// Member pruning: the top-level conjuncts of a WHERE text that statistics can
// test, and whether a member's per-column minimum and maximum leave room for a
// matching row. Conservative throughout: what cannot be read is ignored, and
// an ignored conjunct can only keep members, never drop one.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::lake {

// One prunable condition.
struct Conjunct {
  std::string Qual;                  // its qualifier as written without quotes; empty when none
  std::string Col;                   // the column as written, no qualifier or quotes
  std::string Op;                    // "=", "<", "<=", ">", ">=" or "in"
  double Val = 0;                    // a number, or a time in seconds since the epoch
  std::vector<double> Vals;          // the numbers of a numeric "in"
  std::vector<std::string> StrVals;  // the texts of a text "in"
  std::string Str;                   // the text of a text condition
  bool IsStr = false;                // compared as text
  bool operator==(const Conjunct&) const = default;
};

// One clause keyword ("from", "where", "group by", "having", "order by",
// "limit") and its byte position.
struct clausePos {
  std::string kw;
  std::size_t at = 0;
  bool operator==(const clausePos&) const = default;
};

// One member's statistics: per column, [minimum, maximum].
using MemberNumStats = std::map<std::string, std::vector<double>>;
using MemberTextStats = std::map<std::string, std::vector<std::string>>;

// The conjuncts of where that statistics can test, in text order; none when
// the text holds the letters "or" anywhere.
std::vector<Conjunct> ParseConjuncts(std::string_view where);
// False only when some conjunct rules every row of the member out.
bool MemberCanMatchAll(const MemberNumStats& num, const MemberTextStats& text,
                       const std::vector<Conjunct>& conjuncts);
// A UTC date, or date and time of day with an optional fraction, as seconds
// since the epoch (the fraction kept to the microsecond); nullopt when text is
// none of the forms.
std::optional<double> parseTimeLiteral(std::string_view text);
// The "in" conjunct of col over a list's inside: all decimal numbers or all
// quoted texts; nullopt otherwise.
std::optional<Conjunct> parseInList(std::string_view col, std::string_view inner);
// The trimmed, non-empty pieces of text between separators that stand
// outside quotes and parentheses.
std::vector<std::string> topSplit(std::string_view text, char sep);
// The clause keywords of a SELECT outside quotes and parentheses, in order.
std::vector<clausePos> findClauses(std::string_view sql);

}  // namespace kestrune::lake

// The character classes and the quote and parenthesis reading that the
// planner's text functions share.
namespace kestrune::lake::detail {

// Space, tab, carriage return or line feed: what may stand around a keyword.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A letter, digit or "_" of ASCII: what a bare name is made of.
inline bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Quote and parenthesis state of a left-to-right scan: a quote runs to the
// next same quote (a doubled quote closes and reopens it), and only "(" and
// ")" count for depth.
class TopLevel {
 public:
  void Feed(char c) {
    if (quote_ != 0) {
      if (c == quote_) quote_ = 0;
    } else if (c == '\'' || c == '"') {
      quote_ = c;
    } else if (c == '(') {
      ++depth_;
    } else if (c == ')') {
      --depth_;
    }
  }
  // Outside quotes at depth 0, after the last character fed.
  bool AtTop() const { return quote_ == 0 && depth_ == 0; }

 private:
  char quote_ = 0;
  int depth_ = 0;
};

}  // namespace kestrune::lake::detail
