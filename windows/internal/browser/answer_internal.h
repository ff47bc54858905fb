#pragma once
// Turning a model's free-text answer into what the page needs: the choices to
// click, one text per blank, or an essay for a multi-line box. Pure functions.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/internal/browser/reader_internal.h"

namespace zelt::browser {

// The option letters the answer names, upper case, in order: "The correct
// answers are: A, C and D." gives A, C, D; "a cat" gives none.
std::vector<std::string> AnswerLetters(std::string_view answer);

// The letter that labels a choice ("A. Paris", "(B) London", "C: Rome"), upper
// case, or empty.
std::string choiceLetter(std::string_view name);

// Positions in choices of the ones the answer names: by letter (label, else
// place in the alphabet) when it names letters, else the one choice that at
// least half of its words match.
std::vector<int> pickChoices(std::span<const Element> choices, std::string_view answer);

// The blanks (runs of three or more underscores) in the question, without its
// listed choices.
int Blanks(std::string_view question);

// The indexes of the question's edit boxes in page order: the box that starts
// its sentence or the first of the 12 after it, then each box after a text
// that follows the last one, up to blanks boxes (any number when 0).
std::vector<int> answerBoxes(std::span<const Element> elements, int question, int blanks);

// Whether the box is at least three of the page's smallest text lines high.
bool multiline(std::span<const Element> elements, int box);

// One text per box, cut from the answer the first way that gives as many:
// at "|", numbered parts, lines, ";", "," or "and".
base::Result<std::vector<std::string>> BlankValues(std::string_view answer, std::size_t boxes);

// A value without numbering, explanation, quotes and trailing punctuation.
std::string cleanBlank(std::string_view value);

// The value without a last word that the page prints right after the box.
std::string trimEcho(std::string_view value, std::string_view after);

// The answer's paragraphs, each on one line, a blank line between them.
std::string EssayText(std::string_view answer);

// The texts to type, one per box, and whether the one box takes an essay.
struct typingPlan {
  std::vector<std::string> texts;
  bool essay = false;
  bool operator==(const typingPlan&) const = default;
};
base::Result<typingPlan> planTyping(std::span<const Element> elements, std::span<const int> boxes,
                                    std::string_view answer);

}  // namespace zelt::browser
