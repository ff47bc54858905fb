/*
 * Splits a free-text reply into question and answer in one pass over its lines. A label switches
 * the part that the following lines belong to, and the text gathers as pieces in one list per
 * part. An empty line inside the answer becomes a paragraph piece, so joining with spaces and then
 * tightening those marks merges wrapped lines but keeps paragraphs.
 */
#include "internal/ai/response_internal.h"

#include <string>
#include <vector>

#include "internal/question/text.h"

namespace zelt::ai {

namespace {

using question::text::TrimSpace;

constexpr std::string_view kParagraph = "\n\n";

// label must be given in capitals, since only the line's ASCII letters are raised before
// comparing.
bool StartsWithUpper(std::string_view line, std::string_view label) {
  if (line.size() < label.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != label[i]) return false;
  }
  return true;
}

// The text after a label written in one of its three usual forms; a label in
// other mixed capitals stays part of the text.
std::string_view AfterLabel(std::string_view line, std::string_view upper, std::string_view title,
                            std::string_view lower) {
  for (auto form : {upper, title, lower}) {
    if (line.starts_with(form)) return TrimSpace(line.substr(form.size()));
  }
  return line;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += pieces[i];
  }
  return out;
}

// from must not be empty, or pos would never move on. The search resumes behind each hit in the
// source, so inserted text is not searched again.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  return out;
}

}  // namespace

Result parseResponse(std::string_view reply) {
  enum class Part { kNone, kQuestion, kAnswer } part = Part::kNone;
  std::vector<std::string> question;
  std::vector<std::string> answer;

  std::size_t start = 0;
  while (start <= reply.size()) {
    std::size_t end = reply.find('\n', start);
    // The end of the reply counts as a newline, so start then passes the size and the loop ends.
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = TrimSpace(reply.substr(start, end - start));
    start = end + 1;

    if (StartsWithUpper(line, "QUESTION:")) {
      part = Part::kQuestion;
      auto rest = AfterLabel(line, "QUESTION:", "Question:", "question:");
      if (!rest.empty()) question.emplace_back(rest);
    } else if (StartsWithUpper(line, "ANSWER:")) {
      part = Part::kAnswer;
      auto rest = AfterLabel(line, "ANSWER:", "Answer:", "answer:");
      if (!rest.empty()) answer.emplace_back(rest);
    } else if (part == Part::kQuestion) {
      if (!line.empty()) question.emplace_back(line);
    } else if (part == Part::kAnswer) {
      if (!line.empty()) {
        answer.emplace_back(line);
      } else if (!answer.empty() && answer.back() != kParagraph) {
        // A mark needs text before it and never follows another, so a, three empty lines and b
        // join as "a \n\n b", which tightens to "a\n\nb"; a mark left at the end is trimmed away.
        answer.emplace_back(kParagraph);
      }
    }
  }

  Result r;
  r.Raw = std::string(reply);
  r.Question = Join(question);
  r.Answer = std::string(TrimSpace(ReplaceAll(Join(answer), " \n\n ", "\n\n")));
  if (r.Question.empty() && r.Answer.empty()) r.Answer = std::string(TrimSpace(reply));
  return r;
}

}  // namespace zelt::ai
