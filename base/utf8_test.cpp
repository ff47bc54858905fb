#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, RuneCount) {
  struct Case {
    std::string_view in;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\u00e9llo", 5},
      {"\u65e5\u672c\u8a9e", 3},
      {"\U0001F600", 1},
      {"\xff", 1},
      {"a\xff" "b", 3},
      {"\xe2\x82", 2},          // cut-off sequence: each byte on its own
      {"\xed\xa0\x80", 3},      // surrogate
      {"\xc0\xaf", 2},          // overlong
      {"\xf4\x90\x80\x80", 4},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(RuneCount(c.in), c.want) << c.in;
}

TEST(Utf8Test, TruncateRunes) {
  struct Case {
    std::string_view in;
    std::size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"h\u00e9llo", 2, "h\u00e9"},
      {"\u65e5\u672c\u8a9e", 0, ""},
      {"\u65e5\u672c\u8a9e", 5, "\u65e5\u672c\u8a9e"},
      {"\U0001F600x", 1, "\U0001F600"},
      {"a\xff" "b", 2, "a\xff"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateRunes(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(Utf8Test, TruncateBytesKeepsCharactersWhole) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"h\u00e9llo", 2, "h"},
      {"h\u00e9llo", 3, "h\u00e9"},
      {"\u65e5\u672c\u8a9e", 5, "\u65e5"},
      {"\u65e5\u672c\u8a9e", 6, "\u65e5\u672c"},
      {"\u65e5\u672c\u8a9e", 100, "\u65e5\u672c\u8a9e"},
      {"\u20ac", 2, ""},
      {"\U0001F600", 3, ""},
      {"abc", 0, ""},
      {"a\xff\xfe", 2, "a\xff"},
      {"x\xe2\x82", 2, "x\xe2"},  // invalid bytes are not a character to keep whole
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateBytes(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(Utf8Test, Ellipsize) {
  struct Case {
    std::string_view in;
    std::size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hell\u2026"},
      {"\u65e5\u672c\u8a9e", 2, "\u65e5\u672c\u2026"},
      {"\u65e5\u672c\u8a9e", 3, "\u65e5\u672c\u8a9e"},
      {"", 0, ""},
      {"a", 0, "\u2026"},
      {"0123456789abcdef", 10, "0123456789\u2026"},
      {"a\xff" "bc", 2, "a\xff\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ellipsize(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(Utf8Test, ValidUTF8) {
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"abc", true},
      {"\u0416\u0416", true},
      {"\u263a\u263b\u2639", true},
      {"\xef\xbf\xbd", true},          // U+FFFD written out is valid
      {"\xed\x9f\xbf", true},          // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},          // U+E000, just above them
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"aa\xe2", false},               // cut off
      {"\x66\x80", false},             // stray continuation byte
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xed\xbf\xbf", false},         // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},     // U+110000
      {"\xc0\x80", false},             // overlong NUL
      {"\xc1\xbf", false},             // overlong
      {"\xe0\x80\xaf", false},         // overlong
      {"\xf0\x80\x80\xaf", false},     // overlong
      {"\xf8\x88\x80\x80\x80", false}, // five-byte form
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace base
