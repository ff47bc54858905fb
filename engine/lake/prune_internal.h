#pragma once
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
