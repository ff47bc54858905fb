#include "internal/question/text.h"

#include "base/env.h"

namespace zelt::question::text {

std::optional<std::int64_t> Atoi(std::string_view s) { return base::Atoi(s); }

std::string Normalise(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : ToLower(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

namespace {

bool IsLabelWord(std::string_view w) {
  static constexpr std::string_view kLabels[] = {"multiple", "choice", "question", "q",
                                                 "no",       "number", "item",     "part"};
  for (auto l : kLabels)
    if (w == l) return true;
  return false;
}

bool IsNumber(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string StripLabel(std::string_view normalised) {
  std::size_t pos = 0;
  std::size_t labels = 0;
  while (pos < normalised.size()) {
    std::size_t end = normalised.find(' ', pos);
    if (end == std::string_view::npos) end = normalised.size();
    std::string_view word = normalised.substr(pos, end - pos);
    if (!IsLabelWord(word) && !IsNumber(word)) break;
    ++labels;
    pos = end + 1;
  }
  if (labels > 0 && pos < normalised.size() && normalised.size() - pos > 23)
    return std::string(normalised.substr(pos));
  return std::string(normalised);
}

std::unordered_set<std::string> WordSet(std::string_view s) {
  std::unordered_set<std::string> out;
  const std::string normalised = Normalise(s);
  for (auto w : Fields(normalised)) out.emplace(w);
  return out;
}

}  // namespace zelt::question::text
