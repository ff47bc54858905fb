#pragma once
// The answer prompt and the reading of a free-text answer.

#include <string_view>

#include "internal/ai/ai.h"

namespace zelt::ai {

// Asks for a reply with a QUESTION: line and an ANSWER: part.
inline constexpr std::string_view kAnswerPrompt =
    "Analyze this test question and provide the correct answer.\n\nFormat your response EXACTLY as:\n"
    "QUESTION: [The question as stated, with each blank to fill in written as ____]\n"
    "ANSWER: [Your answer - see below]\n\n"
    "For multiple choice, state the letter and the answer text.\n"
    "For fill in the blank, give only the word or words that go in each blank, in\n"
    "order, separated by \" | \", with no explanation.\n"
    "For an essay or other written response, write the response itself, as the\n"
    "question asks for it, in paragraphs separated by a blank line.\n\n"
    "Be concise and direct, except in an essay.";

// Splits a reply into its question and answer parts; never fails. A reply
// without labels becomes the answer as a whole.
Result parseResponse(std::string_view reply);

}  // namespace zelt::ai
