/*
 * Checks the conversions against fixed pairs in both directions, then the replacement of broken
 * input.
 */
#include "base/wide.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(WideTest, ConvertsBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"plain.txt", u"plain.txt"},
      {"C:\\Users\\J\xc3\xbcrgen\\caf\xc3\xa9", u"C:\\Users\\J\u00fcrgen\\caf\u00e9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", u"\u65e5\u672c"},
      {"\xf0\x9f\x93\x81 folder", u"\U0001F4C1 folder"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf8(c.utf16), c.utf8) << c.utf8;
#ifdef _WIN32
    EXPECT_EQ(Narrow(Wide(c.utf8)), c.utf8);
#endif
  }
}

TEST(WideTest, BrokenInputBecomesReplacement) {
  // The literal is split because \xffb would be read as one hex escape.
  EXPECT_EQ(Utf16("a\xff" "b"), u"a\uFFFDb");
  // Only the lone surrogate is replaced: the unit after it is not consumed, so the b survives.
  EXPECT_EQ(Utf8(std::u16string{u'a', char16_t{0xD800}, u'b'}), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(Utf8(std::u16string{char16_t{0xDC00}}), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace base
