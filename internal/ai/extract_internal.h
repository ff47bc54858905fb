#pragma once
// Reading the model's reply to a transcription, and making its prompt.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/question/question.h"

namespace zelt::ai {

// The text of the reply's first JSON object, looked for inside the first
// fenced block when there is one.
base::Result<std::string> extractJSONObject(std::string_view reply);

// What stands inside the first ``` fenced block, trimmed; empty without one.
std::string betweenFences(std::string_view s);

// "3", "3 and 5", "3, 5 and 7" from the trimmed, non-empty numbers; empty for none.
std::string numberList(const std::vector<std::string>& numbers);

// The prompt of one transcription.
std::string extractPrompt(bool with_answers, const std::vector<std::string>& known);

// The questions of a transcription reply object; a value of the wrong type
// makes the whole reply unreadable. Frames are left for the caller.
base::Result<std::vector<question::Question>> decodeQuestions(std::string_view object);

}  // namespace zelt::ai
