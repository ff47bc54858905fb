#pragma once
// The page judgements every plan of the driver shares: words and matching,
// the question and its choices, the page's buttons, and reaching an element.
// All are pure functions of one page read.

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "windows/internal/browser/action_internal.h"
#include "windows/internal/browser/reader_internal.h"

namespace zelt::browser {

// The text lowered and cut at every character that is neither a letter nor a
// decimal digit, empty pieces dropped: "Q5:" is the one word "q5".
std::vector<std::string> words(std::string_view text);

// The 59 small words that count for less in matching.
const std::unordered_set<std::string>& stopWords();

// A button, hyperlink, list item, menu item or tab item.
bool clickableType(const Element& e);
// Of a clickable type and enabled.
bool clickable(const Element& e);
// A radio button or a check box.
bool choice(const Element& e);

// How well text holds the wanted words, 0 to 1: stop words weigh a quarter,
// each occurrence is matched once, only the first 24 wanted words count, and
// a text of more than three times as many words is marked down.
double matchScore(std::span<const std::string> wanted, std::string_view text);

// Whether the name labels question number: "7", "q7", "Q 7", "Question 7 of 20".
bool namesQuestion(std::string_view name, std::string_view number);

// The name's words joined by blanks equal one of labels.
bool nameIs(std::string_view name, std::span<const std::string_view> labels);
// The name's words hold one of labels as whole words.
bool nameHas(std::string_view name, std::span<const std::string_view> labels);

bool isNext(const Element& e);
bool isPrev(const Element& e);
bool isLoadMore(const Element& e);
bool isExpandAll(const Element& e);
bool isFlag(const Element& e);

// The index of the question element, or -1: by wanted words when there are
// any (score at least 0.6; with a number, not below a "Question N" text of
// another number), else by number; a candidate that answer controls follow
// wins, then a text, then a strictly higher score.
int locate(std::span<const Element> elements, std::string_view number, std::span<const std::string> wanted);

// The element's text, for a text element joined across the boxes of a
// fill-in sentence (text, box, text, box, text…).
std::string sentence(std::span<const Element> elements, int index);

// Whether an edit box stands right before the element, or a choice or box
// comes among the 12 after it before another question's label.
bool answerFollows(std::span<const Element> elements, int index);

// The indexes of the question's radio buttons or check boxes.
std::vector<int> choicesAfter(std::span<const Element> elements, int question);

// Whether every word of a is a word of b (false when a has none).
bool within(std::string_view a, std::string_view b);

// A click in the middle of the element's visible part, or a scroll toward it
// when less than 4 by 4 pixels of it show.
action reach(const Rect& view, std::span<const Element> elements, int index, std::string why, double perNotch);

// The scroll that moves the element to a fifth of the view's height below
// its top; the pointer at the element's left (kept 8 pixels inside the view)
// or, with centre, in the middle of the view. Index and reason are left empty.
action scrollToward(const Rect& view, const Element& e, bool centre, double perNotch);

}  // namespace zelt::browser
