/*
 * Checks the quoted form of each sample word, and that splitting a line made of quoted words
 * returns the words unchanged.
 */
#include "base/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using Words = std::vector<std::string>;

// A backslash alone is no reason to quote: a path without blanks stays as it is, even with a
// backslash at its end.
TEST(QuoteArgTest, QuotesOnlyWhatASplitWouldBreak) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"9000", "9000"},
      {R"(C:\Program Files\Zelt\zelt.exe)", R"("C:\Program Files\Zelt\zelt.exe")"},
      {R"(C:\zelt\zelt.exe)", R"(C:\zelt\zelt.exe)"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      // Backslashes in front of a quote, or of the closing quote, are doubled.
      {R"(C:\my frames\)", R"("C:\my frames\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(end\\ x\)", R"("end\\ x\\")"},
      {R"(trailing\)", R"(trailing\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
    // The word stands twice, after a blank and after a tab, so a closing quote that got escaped
    // would run the two together.
    EXPECT_EQ(SplitCommandLine("prog " + QuoteArg(c.in) + "\t" + QuoteArg(c.in)), (Words{"prog", c.in, c.in}))
        << c.in;
  }
}

}  // namespace
}  // namespace base
