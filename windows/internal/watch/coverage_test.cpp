#include "windows/internal/watch/coverage_internal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelt::watch {
namespace {

struct ListCase {
  std::vector<std::string> labels;
  std::string want;
};

TEST(NumberListTest, RunsThenTextsThenUnnumbered) {
  const std::vector<ListCase> cases = {
      {{}, ""},
      {{"3", "1", "2", "5", "7", "8", "A", "?", "?"}, "1\u20133, 5, 7\u20138, A, 2 unnumbered"},
      {{"4", "4"}, "4\u20134"},
      {{"9"}, "9"},
      {{"?"}, "1 unnumbered"},
      {{"B", "+2", "-1", "0", "1", "A"}, "-1\u20132, B, A"},
      {{"9223372036854775807", "-9223372036854775808", "9223372036854775806"},
       "-9223372036854775808, 9223372036854775806\u20139223372036854775807"},
      {{"99999999999999999999", "7"}, "7, 99999999999999999999"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& l : c.labels) joined += l + " ";
    EXPECT_EQ(numberList(c.labels), c.want) << "labels: " << joined;
  }
}

question::Merged Entry(std::string number, bool complete) {
  question::Merged m;
  m.Number = std::move(number);
  m.Text = "text of " + m.Number;
  m.Complete = complete;
  return m;
}

struct CoverageCase {
  std::vector<question::Merged> entries;
  std::string want;
};

TEST(CoverageTest, WholeAndPartialEntries) {
  const std::vector<CoverageCase> cases = {
      {{}, ""},
      {{Entry("6", false)}, "seen only partly: 6 (waiting for a screen showing it whole)"},
      {{Entry("1", true), Entry(" 2 ", true), Entry("3", true)}, "seen whole: 1\u20133"},
      {{Entry("1", true), Entry("", true), Entry("4", false), Entry("5", false)},
       "seen whole: 1, 1 unnumbered \u00b7 seen only partly: 4\u20135 (waiting for screens showing them whole)"},
  };
  for (const auto& c : cases) EXPECT_EQ(coverage(c.entries), c.want);
}

}  // namespace
}  // namespace zelt::watch
