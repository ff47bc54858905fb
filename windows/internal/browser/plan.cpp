#include "windows/internal/browser/plan_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "windows/internal/browser/text_internal.h"

namespace zelt::browser {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kMaxWanted = 24;
constexpr double kStopWeight = 0.25;
constexpr double kLocateScore = 0.6;
constexpr int kFollowLook = 12;  // elements after a question searched for its answer controls
constexpr int kChoiceLook = 15;  // elements after a question passed over before its first choice
constexpr std::int64_t kMinVisible = 4;
constexpr int kMaxNotches = 15;
constexpr std::int32_t kPointerInset = 8;
constexpr std::int32_t kPointerIntoElement = 12;

constexpr std::array kNextLabels{"next"sv, "next question"sv, "next page"sv, "continue"sv, "forward"sv,
                                 "next section"sv};
constexpr std::array kPrevLabels{"previous"sv,          "prev"sv,          "back"sv,
                                 "previous question"sv, "previous page"sv, "previous section"sv};
constexpr std::array kLoadMoreLabels{"load more"sv, "show more"sv, "see more"sv, "view more"sv, "more questions"sv};
constexpr std::array kExpandAllLabels{"expand all"sv, "show all"sv, "open all"sv};
constexpr std::array kFlagLabels{"flag"sv, "flagged"sv, "mark for review"sv, "review later"sv, "bookmark"sv};

std::string joinedWords(std::string_view name) {
  std::string out;
  for (const auto& w : words(name)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool startsOtherQuestion(const Element& e) {
  const auto w = words(e.Name);
  return w.size() >= 2 && w[0] == "question";
}

bool answerControl(const Element& e) { return choice(e) || e.Type == kEdit; }

// The number that a question's heading names ("Question 3", "Q 3", "Question
// 3 of 20"), or empty for any other text.
std::string headingNumber(std::string_view name) {
  const auto w = words(name);
  if (w.size() < 2 || (w[0] != "question" && w[0] != "q")) return {};
  if (!std::all_of(w[1].begin(), w[1].end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return w[1];
}

}  // namespace

std::vector<std::string> words(std::string_view s) {
  const std::string lower = text::ToLower(s);
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t w;
    const char32_t r = text::Decode(std::string_view(lower).substr(i), &w);
    if (text::IsLetter(r) || text::IsDigit(r)) {
      cur.append(lower, i, w);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    i += w;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

const std::unordered_set<std::string>& stopWords() {
  static const std::unordered_set<std::string> set{
      "a",    "an",    "the",   "of",    "to",    "in",       "on",        "at",         "by",      "for",
      "with", "from",  "and",   "or",    "but",   "not",      "no",        "as",         "is",      "are",
      "was",  "were",  "be",    "been",  "it",    "its",      "this",      "that",       "these",   "those",
      "which", "what", "who",   "whom",  "when",  "where",    "why",       "how",        "following", "best",
      "most", "least", "true",  "false", "statement", "statements", "correct", "answer", "question", "does",
      "do",   "did",   "can",   "will",  "would", "should",   "if",        "all",        "each",
  };
  return set;
}

bool clickableType(const Element& e) {
  switch (e.Type) {
    case kButton: case kHyperlink: case kListItem: case kMenuItem: case kTabItem:
      return true;
    default:
      return false;
  }
}

bool clickable(const Element& e) { return clickableType(e) && e.Enabled; }

bool choice(const Element& e) { return e.Type == kRadioButton || e.Type == kCheckBox; }

double matchScore(std::span<const std::string> wanted, std::string_view s) {
  if (wanted.empty()) return 0;
  const auto textWords = words(s);
  std::map<std::string, int, std::less<>> bag;
  for (const auto& w : textWords) ++bag[w];
  const std::size_t n = std::min(wanted.size(), kMaxWanted);
  double total = 0, hits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double weight = stopWords().contains(wanted[i]) ? kStopWeight : 1;
    total += weight;
    if (auto it = bag.find(wanted[i]); it != bag.end() && it->second > 0) {
      --it->second;
      hits += weight;
    }
  }
  double score = hits / total;
  if (textWords.size() > 3 * n) score *= static_cast<double>(3 * n) / static_cast<double>(textWords.size());
  return score;
}

bool namesQuestion(std::string_view name, std::string_view number) {
  if (number.empty()) return false;
  const auto w = words(name);
  if (w.empty()) return false;
  if (w.size() == 1) return w[0] == number || w[0] == "q" + std::string(number);
  return (w[0] == "question" || w[0] == "q") && w[1] == number;
}

bool nameIs(std::string_view name, std::span<const std::string_view> labels) {
  const std::string joined = joinedWords(name);
  return std::find(labels.begin(), labels.end(), joined) != labels.end();
}

bool nameHas(std::string_view name, std::span<const std::string_view> labels) {
  const std::string padded = " " + joinedWords(name) + " ";
  return std::any_of(labels.begin(), labels.end(), [&](std::string_view label) {
    return padded.find(" " + std::string(label) + " ") != std::string::npos;
  });
}

bool isNext(const Element& e) { return clickable(e) && nameIs(e.Name, kNextLabels); }
bool isPrev(const Element& e) { return clickable(e) && nameIs(e.Name, kPrevLabels); }
bool isLoadMore(const Element& e) { return clickable(e) && nameHas(e.Name, kLoadMoreLabels); }
bool isExpandAll(const Element& e) { return clickable(e) && nameHas(e.Name, kExpandAllLabels); }
bool isFlag(const Element& e) { return clickable(e) && nameHas(e.Name, kFlagLabels); }

int locate(std::span<const Element> elements, std::string_view number, std::span<const std::string> wanted) {
  int best = -1;
  double bestScore = 0;
  bool bestFollows = false;
  std::string heading;  // the number of the last "Question N" text so far
  for (int i = 0; i < static_cast<int>(elements.size()); ++i) {
    const Element& e = elements[i];
    if (e.Type == kText) {
      if (std::string n = headingNumber(e.Name); !n.empty()) heading = std::move(n);
    }
    if (answerControl(e)) continue;
    double score;
    if (!wanted.empty()) {
      // Questions that open alike: words under another question's number are not this one.
      if (!number.empty() && !heading.empty() && heading != number) continue;
      score = std::max(matchScore(wanted, e.Name), matchScore(wanted, sentence(elements, i)));
      if (score < kLocateScore) continue;
    } else if (namesQuestion(e.Name, number)) {
      score = 1;
    } else {
      continue;
    }
    const bool follows = answerFollows(elements, i);
    if (wanted.empty() && !follows && (clickableType(e) || words(e.Name).size() == 1)) continue;
    bool take;
    if (best < 0) {
      take = true;
    } else if (follows != bestFollows) {
      take = follows;
    } else if ((e.Type == kText) != (elements[best].Type == kText)) {
      take = e.Type == kText;
    } else {
      take = score > bestScore;
    }
    if (take) {
      best = i;
      bestScore = score;
      bestFollows = follows;
    }
  }
  return best;
}

std::string sentence(std::span<const Element> elements, int index) {
  const Element& e = elements[index];
  if (e.Type != kText) return e.Name;
  std::string out = e.Name;
  for (std::size_t j = static_cast<std::size_t>(index) + 1;
       j + 1 < elements.size() && elements[j].Type == kEdit && elements[j + 1].Type == kText; j += 2) {
    out += ' ';
    out += elements[j + 1].Name;
  }
  return out;
}

bool answerFollows(std::span<const Element> elements, int index) {
  if (index > 0 && elements[index - 1].Type == kEdit) return true;
  const int end = std::min(static_cast<int>(elements.size()), index + 1 + kFollowLook);
  for (int j = index + 1; j < end; ++j) {
    if (answerControl(elements[j])) return true;
    if (startsOtherQuestion(elements[j])) return false;
  }
  return false;
}

std::vector<int> choicesAfter(std::span<const Element> elements, int question) {
  std::vector<int> out;
  for (int j = question + 1; j < static_cast<int>(elements.size()); ++j) {
    const Element& e = elements[j];
    if (choice(e)) {
      out.push_back(j);
      continue;
    }
    if (out.empty()) {
      if (e.Type == kEdit || j > question + kChoiceLook) return {};
      continue;
    }
    if (clickableType(e)) break;
    // A nameless text, such as the label that wraps each choice, says nothing.
    if (e.Type == kText && !words(e.Name).empty() && !within(e.Name, elements[out.back()].Name)) break;
  }
  return out;
}

bool within(std::string_view a, std::string_view b) {
  const auto aw = words(a);
  if (aw.empty()) return false;
  const auto bw = words(b);
  return std::all_of(aw.begin(), aw.end(), [&](const std::string& w) {
    return std::find(bw.begin(), bw.end(), w) != bw.end();
  });
}

action reach(const Rect& view, std::span<const Element> elements, int index, std::string why, double perNotch) {
  const Element& e = elements[index];
  const Rect part = e.Rect.Intersect(view);
  if (e.Offscreen || part.Width() < kMinVisible || part.Height() < kMinVisible) {
    action a = scrollToward(view, e, false, perNotch);
    a.index = index;
    a.why = "scrolling to " + quote(e.Name);
    return a;
  }
  return {actionClick, (part.min.x + part.max.x) / 2, (part.min.y + part.max.y) / 2, 0, index, std::move(why)};
}

action scrollToward(const Rect& view, const Element& e, bool centre, double perNotch) {
  const std::int32_t line = view.min.y + static_cast<std::int32_t>(view.Height() / 5);
  const std::int64_t d = std::int64_t{e.Rect.min.y} - line;
  long notches = std::lround(static_cast<double>(d) / perNotch);
  if (notches == 0 && d != 0) notches = d > 0 ? 1 : -1;
  notches = std::clamp<long>(notches, -kMaxNotches, kMaxNotches);
  std::int32_t x;
  if (centre) {
    x = (view.min.x + view.max.x) / 2;
  } else {
    x = std::min(e.Rect.min.x + kPointerIntoElement, view.max.x - kPointerInset);
    x = std::max(x, view.min.x + kPointerInset);
  }
  return {actionScroll, x, (view.min.y + view.max.y) / 2, static_cast<int>(notches), 0, ""};
}

}  // namespace zelt::browser
