#include "windows/internal/browser/answer_internal.h"

#include <algorithm>
#include <array>
#include <limits>

#include <re2/re2.h>

#include "windows/internal/browser/plan_internal.h"
#include "windows/internal/browser/text_internal.h"

namespace zelt::browser {
namespace {

constexpr int kBoxLook = 12;  // elements after a question searched for its first box
constexpr double kPickShare = 0.5;
constexpr std::int64_t kMinLineHeight = 4;
constexpr std::int64_t kMultilineLines = 3;

// The patterns, compiled when the program loads.
const RE2 answerLead(R"((?i)^\s*(?:the\s+)?(?:correct\s+)?(?:answers?\s*(?:is|are)?\s*[:\-–—]?\s*)?)");
const RE2 choiceLetterRe(R"(^\(?([A-Ha-h])\)?(?:[.):,;\s—–-]|$))");
const RE2 letterJoiner(R"((?i)^\s*(?:,|&|and|\+)\s*)");
const RE2 blankRe(R"(_{3,})");
const RE2 numberedPart(R"((?i)(?:^|\s)(?:blank\s*)?\(?\d+[.):]\s+)");
const RE2 explanation(R"(\s+[—–-]\s|\s*\(|;|\n|\s+because\s)");
const RE2 sentenceEnd(R"(\p{L}{4,}\.\s+\p{Lu})");
const RE2 andSplit(R"(\s+and\s+)");
const RE2 paragraphBreak(R"(\n\s*\n)");

// The characters trimmed from both ends of a blank's value.
constexpr std::string_view kTrimSet = " \t*_\"'“”‘’`";

// A match of re in s, and its first group when re has one.
struct match {
  std::string_view whole;
  std::string_view group;
};

// The first match of re in s at or after pos (anchored: starting at pos).
bool find(const RE2& re, std::string_view s, std::size_t pos, RE2::Anchor anchor, match* out) {
  re2::StringPiece m[2];
  const int n = std::min(2, 1 + re.NumberOfCapturingGroups());
  if (!re.Match(s, pos, s.size(), anchor, m, n)) return false;
  out->whole = m[0];
  out->group = m[1];
  return true;
}

bool matchStart(const RE2& re, std::string_view s, match* out) { return find(re, s, 0, RE2::ANCHOR_START, out); }

// Where part, a piece of s, begins in it.
std::size_t offset(std::string_view s, std::string_view part) {
  return static_cast<std::size_t>(part.data() - s.data());
}

// s cut at every match of re, which never matches the empty text.
std::vector<std::string_view> splitRe(const RE2& re, std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  match m;
  while (from <= s.size() && find(re, s, from, RE2::UNANCHORED, &m)) {
    out.push_back(s.substr(from, offset(s, m.whole) - from));
    from = offset(s, m.whole) + m.whole.size();
  }
  out.push_back(s.substr(from));
  return out;
}

std::vector<std::string_view> splitAt(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t hit; (hit = s.find(sep, from)) != std::string_view::npos; from = hit + sep.size())
    out.push_back(s.substr(from, hit - from));
  out.push_back(s.substr(from));
  return out;
}

std::string_view dropLead(std::string_view s) {
  match m;
  if (matchStart(answerLead, s, &m)) s.remove_prefix(m.whole.size());
  return s;
}

bool isLowerAscii(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::vector<std::string> AnswerLetters(std::string_view answer) {
  std::vector<std::string> out;
  std::string_view rest = dropLead(answer);
  while (true) {
    match m;
    if (!matchStart(choiceLetterRe, rest, &m)) break;
    const char letter = m.group[0];
    const std::string_view whole = m.whole;
    if (isLowerAscii(letter) && whole.find_first_of("().") == std::string_view::npos) break;
    out.emplace_back(1, base::ToUpperASCII(letter));
    rest.remove_prefix(whole.size());
    match joiner;
    if (matchStart(letterJoiner, rest, &joiner)) {
      rest.remove_prefix(joiner.whole.size());
    } else if (!whole.empty() && whole.back() == ',') {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    } else {
      break;
    }
  }
  return out;
}

std::string choiceLetter(std::string_view name) {
  match m;
  if (!matchStart(choiceLetterRe, text::TrimSpace(name), &m)) return "";
  if (m.whole.find_first_of(".):") == std::string_view::npos) return "";
  return std::string(1, base::ToUpperASCII(m.group[0]));
}

std::vector<int> pickChoices(std::span<const Element> choices, std::string_view answer) {
  if (choices.empty()) return {};
  const int n = static_cast<int>(choices.size());
  if (const auto letters = AnswerLetters(answer); !letters.empty()) {
    std::vector<int> out;
    for (const auto& letter : letters) {
      int at = -1;
      for (int i = 0; i < n && at < 0; ++i)
        if (choiceLetter(choices[i].Name) == letter) at = i;
      if (at < 0 && letter[0] - 'A' < n) at = letter[0] - 'A';
      if (at >= 0) out.push_back(at);
    }
    return out;
  }
  std::size_t cut = std::string_view::npos;
  for (std::string_view mark : {"—", "–", ";", "\n"}) cut = std::min(cut, answer.find(mark));
  if (cut != std::string_view::npos && cut > 0) answer = answer.substr(0, cut);
  const auto wanted = words(answer);
  const std::unordered_set<std::string> set(wanted.begin(), wanted.end());
  int best = -1;
  double bestShare = -1;
  for (int i = 0; i < n; ++i) {
    auto w = words(choices[i].Name);
    if (!w.empty() && !choiceLetter(choices[i].Name).empty()) w.erase(w.begin());
    double share = 0;
    if (!w.empty()) {
      const auto hits = std::count_if(w.begin(), w.end(), [&](const std::string& x) { return set.contains(x); });
      share = static_cast<double>(hits) / static_cast<double>(w.size());
    }
    if (share > bestShare) {
      best = i;
      bestShare = share;
    }
  }
  if (bestShare >= kPickShare) return {best};
  return {};
}

int Blanks(std::string_view question) {
  const std::string q = text::ReplaceAll(question, "\r\n", "\n");
  const std::string_view rest = text::Before(q, "\n\n");
  return static_cast<int>(splitRe(blankRe, rest).size()) - 1;
}

std::vector<int> answerBoxes(std::span<const Element> elements, int question, int blanks) {
  const int n = static_cast<int>(elements.size());
  int first = -1;
  if (question > 0 && elements[question - 1].Type == kEdit && elements[question].Type == kText) {
    first = question - 1;
  } else {
    for (int j = question + 1; j < std::min(n, question + 1 + kBoxLook); ++j) {
      const Element& e = elements[j];
      if (choice(e)) return {};
      if (e.Type == kEdit) {
        first = j;
        break;
      }
      if (const auto w = words(e.Name); w.size() >= 2 && w[0] == "question") return {};
    }
  }
  if (first < 0) return {};
  std::vector<int> out{first};
  for (int cur = first; cur + 2 < n && elements[cur + 1].Type == kText && elements[cur + 2].Type == kEdit &&
                        (blanks == 0 || static_cast<int>(out.size()) < blanks);
       cur += 2)
    out.push_back(cur + 2);
  return out;
}

bool multiline(std::span<const Element> elements, int box) {
  std::int64_t line = std::numeric_limits<std::int64_t>::max();
  for (const auto& e : elements) {
    if (e.Type == kText && e.Rect.Height() > kMinLineHeight && !text::TrimSpace(e.Name).empty())
      line = std::min(line, e.Rect.Height());
  }
  if (line == std::numeric_limits<std::int64_t>::max()) return false;
  return elements[box].Rect.Height() >= kMultilineLines * line;
}

base::Result<std::vector<std::string>> BlankValues(std::string_view answer, std::size_t boxes) {
  const std::string a = text::ReplaceAll(answer, "\r\n", "\n");
  const std::string_view t = dropLead(text::TrimSpace(a));
  if (boxes < 2) {
    std::string v = cleanBlank(text::Before(t, "|"));
    if (v.empty()) return base::Errorf("the answer has nothing to type in the blank");
    return std::vector<std::string>{std::move(v)};
  }
  const std::vector<std::string_view> cuts[] = {
      splitAt(t, "|"), splitRe(numberedPart, t), splitAt(t, "\n"),
      splitAt(t, ";"), splitAt(t, ","),          splitRe(andSplit, t),
  };
  for (const auto& pieces : cuts) {
    std::vector<std::string> values;
    for (auto p : pieces) {
      if (std::string v = cleanBlank(p); !v.empty()) values.push_back(std::move(v));
    }
    if (values.size() == boxes) return values;
  }
  return base::Errorf("could not tell which part of the answer goes in which of the {} blanks", boxes);
}

std::string cleanBlank(std::string_view value) {
  std::string_view v = text::TrimSpace(value);
  match m;
  if (matchStart(numberedPart, v, &m)) v.remove_prefix(m.whole.size());
  if (find(explanation, v, 0, RE2::UNANCHORED, &m) && offset(v, m.whole) > 0) v = v.substr(0, offset(v, m.whole));
  if (find(sentenceEnd, v, 0, RE2::UNANCHORED, &m))
    v = v.substr(0, v.substr(0, offset(v, m.whole) + m.whole.size()).rfind('.'));
  v = base::Trim(v, kTrimSet);
  return std::string(base::Trim(base::TrimRight(v, ".,;:!"), kTrimSet));
}

std::string trimEcho(std::string_view value, std::string_view after) {
  const auto fields = text::Fields(value);
  const auto next = words(after);
  if (fields.size() < 2 || next.empty()) return std::string(value);
  const auto last = words(fields.back());
  if (last.size() != 1 || last[0] != next[0]) return std::string(value);
  std::string out;
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += fields[i];
  }
  return out;
}

std::string EssayText(std::string_view answer) {
  const std::string a = text::ReplaceAll(answer, "\r\n", "\n");
  std::string out;
  for (auto paragraph : splitRe(paragraphBreak, text::TrimSpace(a))) {
    if (!out.empty()) out += "\n\n";
    out += text::CollapseSpace(paragraph);
  }
  return out;
}

base::Result<typingPlan> planTyping(std::span<const Element> elements, std::span<const int> boxes,
                                    std::string_view answer) {
  if (boxes.size() == 1 && multiline(elements, boxes[0])) {
    std::string essay = EssayText(answer);
    if (essay.empty()) return base::Errorf("the answer is empty");
    return typingPlan{{std::move(essay)}, true};
  }
  auto values = BlankValues(answer, boxes.size());
  if (!values) return std::unexpected(values.error());
  for (std::size_t k = 0; k < boxes.size() && k < values->size(); ++k) {
    const auto after = static_cast<std::size_t>(boxes[k]) + 1;
    if (after < elements.size() && elements[after].Type == kText)
      (*values)[k] = trimEcho((*values)[k], elements[after].Name);
  }
  return typingPlan{std::move(*values), false};
}

}  // namespace zelt::browser
