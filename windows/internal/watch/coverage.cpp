#include "windows/internal/watch/coverage_internal.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/question/text.h"

namespace zelt::watch {

std::string label(const question::Merged& m) {
  std::string n(question::text::TrimSpace(m.Number));
  return n.empty() ? "?" : n;
}

std::string numberList(const std::vector<std::string>& labels) {
  int unnumbered = 0;
  std::vector<std::int64_t> numbers;
  std::vector<std::string> parts;
  std::vector<std::string> texts;
  for (const auto& l : labels) {
    if (l == "?") {
      ++unnumbered;
    } else if (auto n = question::text::Atoi(l)) {
      numbers.push_back(*n);
    } else {
      texts.push_back(l);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() &&
           (numbers[j + 1] == numbers[j] ||
            (numbers[j] < std::numeric_limits<std::int64_t>::max() && numbers[j + 1] == numbers[j] + 1)))
      ++j;
    parts.push_back(j == i ? fmt::format("{}", numbers[i]) : fmt::format("{}\u2013{}", numbers[i], numbers[j]));
    i = j + 1;
  }
  parts.insert(parts.end(), texts.begin(), texts.end());
  if (unnumbered > 0) parts.push_back(fmt::format("{} unnumbered", unnumbered));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string coverage(const std::vector<question::Merged>& entries) {
  std::vector<std::string> whole;
  std::vector<std::string> partial;
  for (const auto& m : entries) (m.Complete ? whole : partial).push_back(label(m));
  std::vector<std::string> parts;
  if (!whole.empty()) parts.push_back("seen whole: " + numberList(whole));
  if (!partial.empty()) {
    parts.push_back(fmt::format("seen only partly: {} ({})", numberList(partial),
                                partial.size() == 1 ? "waiting for a screen showing it whole"
                                                    : "waiting for screens showing them whole"));
  }
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

}  // namespace zelt::watch
