/*
 * Checks the UTF-8 helpers, mostly with tables of inputs and expected results. The inputs mix
 * ASCII, characters of two to four bytes and ill-formed sequences, because counting, cutting,
 * trimming and splitting all have to agree that a byte which begins no character stands on its
 * own. Many failure messages go through PrintToString, which escapes bytes that could not be read
 * on a terminal.
 */
#include "base/utf8.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, RuneCount) {
  struct Case {
    std::string_view in;
    std::size_t want;
  };
  // In "a\xff" "b" the literal is split because a hex escape takes in every hex digit that
  // follows, and b is one. The adjacent pieces are joined after their escapes have been read.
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
  // An invalid byte uses up one of the n characters, so "a\xff" is already two. An n beyond the
  // end gives back the whole text.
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
  // n counts characters of the text and leaves out the mark: "hello" cut to 4 comes out as five
  // characters. With n at 0 a non-empty text becomes the mark alone, while an empty one has
  // nothing to cut and stays empty.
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
  // Many rows sit on the edges of what UTF-8 allows: U+D7FF and U+E000 pass but the surrogates
  // between them do not, and U+10FFFF passes but U+110000 does not. An overlong form spends more
  // bytes than its character needs, as c0 80 does for NUL.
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
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t want;
    std::size_t width;
  };
  // U+FFFD written out and an invalid byte give the same character, and only the width, 3 against
  // 1, tells them apart. Empty input also reports width 1, so a caller has to check for the end
  // before it steps.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // U+FFFD written out
      {"\xff", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},      // cut off
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xc0\xaf", kRuneError, 1},      // overlong
      {"", kRuneError, 1},
  };
  for (const auto& c : cases) {
    // Starts at a width DecodeRune does not report, so a call that failed to set it would show.
    std::size_t width = 0;
    EXPECT_EQ(DecodeRune(c.in, &width), c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(width, c.width) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, AppendRune) {
  struct Case {
    char32_t in;
    std::string_view want;
  };
  const Case cases[] = {
      {'a', "a"},
      {0xE9, "\u00e9"},
      {0x20AC, "\u20ac"},
      {0x1F600, "\U0001F600"},
      {kRuneError, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // Starts with text in it to show that the character is added after what is there.
    std::string out = "x";
    AppendRune(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want)) << static_cast<std::uint32_t>(c.in);
  }
}

TEST(Utf8Test, IsSpace) {
  // Holds both ends of the range U+2000 to U+200A; the list below has the neighbours on either
  // side, U+1FFF and U+200B, which have to fail.
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(IsSpace(r)) << static_cast<std::uint32_t>(r);
  for (char32_t r : {U'a', U'\0', U'\u200b', U'\u180e', U'\ufeff', U'\u1fff', U'\u200c', kRuneError})
    EXPECT_FALSE(IsSpace(r)) << static_cast<std::uint32_t>(r);
}

TEST(Utf8Test, TrimSpace) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // In the last row e2 80 could begin a white-space character such as U+2028, but it is cut off,
  // so its two bytes are invalid and stay while the spaces around them go.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n abc \n", "abc"},
      {"\u00a0\u3000a b\u2003\u2028", "a b"},
      {"  \u205f ", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},      // invalid bytes are kept
      {" \xe2\x80 ", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(Utf8Test, TrimSpaceReturnsAPartOfItsInput) {
  const std::string_view s = "  mid  ";
  const std::string_view got = TrimSpace(s);
  // Compares addresses and not text: the result has to be a view that begins two bytes into s, not
  // a copy.
  EXPECT_EQ(got.data(), s.data() + 2);
  EXPECT_EQ(got.size(), 3u);
}

TEST(Utf8Test, ToLower) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // By default each invalid byte turns into the three bytes of U+FFFD, so the result can be longer
  // than the input: e2 82 comes out as six bytes. Characters without case, such as U+65E5, pass
  // through unchanged.
  const Case cases[] = {
      {"", ""},
      {"Hello, WORLD 42!", "hello, world 42!"},
      {"\u00c9COLE \u0130", "\u00e9cole i"},  // simple mapping: no combining dot
      {"\u0394\u039b\u03a3", "\u03b4\u03bb\u03c3"},
      {"\u0416\u0436", "\u0436\u0436"},
      {"\u65e5\u672c", "\u65e5\u672c"},
      {"A\xffZ", "a\xef\xbf\xbdz"},  // invalid byte becomes U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << ::testing::PrintToString(c.in);
  // Kept, an invalid byte still matches as the byte it is: a lone continuation byte inside "©".
  EXPECT_EQ(ToLower("A\xffZ\xe2\x82\u00c9", InvalidUTF8::kKeep), "a\xffz\xe2\x82\u00e9");
  EXPECT_EQ(ToLower("\xa9", InvalidUTF8::kKeep), "\xa9");
  // A U+FFFD written out is a valid character, so it goes through the case mapping, which leaves
  // it as it is.
  EXPECT_EQ(ToLower("\ufffd", InvalidUTF8::kKeep), "\ufffd");
}

TEST(Utf8Test, Fields) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  // A run of white space parts two fields however long it is, and at either end it adds no empty
  // field: the two tabs between "two" and "three" yield nothing of their own. Invalid bytes belong
  // to the field they stand in.
  const Case cases[] = {
      {"", {}},
      {"   \t\n", {}},
      {"one", {"one"}},
      {"  one two\t\tthree \n", {"one", "two", "three"}},
      {"a\u00a0b\u3000\u2003c", {"a", "b", "c"}},
      {"\xff \xe2\x82", {"\xff", "\xe2\x82"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(Utf8Test, CollapseSpace) {
  EXPECT_EQ(CollapseSpace(""), "");
  EXPECT_EQ(CollapseSpace(" \t\n"), "");
  // Each run becomes one plain space even where it mixes kinds, as the tab, newline and U+3000
  // before "three" do.
  EXPECT_EQ(CollapseSpace("  one\u00a0 two\t\n\u3000three  "), "one two three");
}

TEST(Utf8Test, TrimWithACutset) {
  struct Case {
    std::string_view in, cutset, both, left, right;
  };
  // The cutset is a set of characters and not a string to match, so in the Paris row the quote and
  // the star go in whichever order they stand. What matches in the middle stays, like the space in
  // "a b".
  const Case cases[] = {
      {"", " ", "", "", ""},
      {" \t a b\t ", " \t", "a b", "a b\t ", " \t a b"},
      {"\r\n x \r\n", " \t", "\r\n x \r\n", "\r\n x \r\n", "\r\n x \r\n"},  // only the set goes
      {"abc", "", "abc", "abc", "abc"},
      {"\u201c*Paris*\u201d", "*\u201c\u201d", "Paris", "Paris*\u201d", "\u201c*Paris"},
      {"\u00a0x\u00a0", " ", "\u00a0x\u00a0", "\u00a0x\u00a0", "\u00a0x\u00a0"},
      {"\xff x \x80", " x", "\xff x \x80", "\xff x \x80", "\xff x \x80"},  // invalid bytes end a trim
      {"\xe2\x80\x9d", "\xe2", "\xe2\x80\x9d", "\xe2\x80\x9d", "\xe2\x80\x9d"},  // a byte is not a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Trim(c.in, c.cutset), c.both);
    EXPECT_EQ(TrimLeft(c.in, c.cutset), c.left);
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.right);
  }
}

TEST(Utf8Test, ASCIICase) {
  // Every byte of U+00C4 and U+212A lies outside the ASCII letters, so both characters come
  // through whole.
  EXPECT_EQ(ToLowerASCII("Content-TYPE: \u00c4\u212a 42"), "content-type: \u00c4\u212a 42");
  EXPECT_EQ(ToUpperASCII("select \u00e4 from_x1"), "SELECT \u00e4 FROM_X1");
  EXPECT_EQ(ToLowerASCII('Q'), 'q');
  // The character just before A in ASCII, and so just outside the letters.
  EXPECT_EQ(ToUpperASCII('@'), '@');
  EXPECT_TRUE(EqualFoldASCII("Keep-Alive", "keep-ALIVE"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("close", "closed"));
  EXPECT_FALSE(EqualFoldASCII("\u212a", "k"));  // the Kelvin sign folds to k only under Unicode rules
  EXPECT_FALSE(EqualFoldASCII("\u00e4", "\u00c4"));
  // These two differ by 0x20 just as a letter's two cases do, so a comparison that merely ignored
  // that bit would take them for equal.
  EXPECT_FALSE(EqualFoldASCII("[", "{"));
}

}  // namespace
}  // namespace base
