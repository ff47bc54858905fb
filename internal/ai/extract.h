#pragma once
// The prompts of a frame's transcription. A stand-in for the model tells the
// kinds of request apart by them.

#include <string_view>

namespace zelt::ai {

inline constexpr std::string_view kExtractPrompt =
    "Transcribe every test question visible in the image.\n\n"
    "Return ONLY a JSON object, with no prose and no code fences, in this shape:\n\n"
    "{\"questions\": [\n"
    "  {\n"
    "    \"number\": \"the question number as printed, or \\\"\\\" if none is visible\",\n"
    "    \"text\": \"the question stem, excluding the answer choices\",\n"
    "    \"choices\": [\"A. first option\", \"B. second option\"],\n"
    "    \"complete\": true,\n"
    "    \"select_count\": 1\n"
    "  }\n"
    "]}\n\n"
    "Rules:\n"
    "- Transcribe. Do NOT answer the questions.\n"
    "- Include every question that is even partly visible.\n"
    "- Set \"complete\" to false if any part of the question is cut off by the edge of\n"
    "  the image, including missing answer choices. Only set it to true when you can\n"
    "  see the entire question and all of its options.\n"
    "- Write each blank to fill in, or box to type in inside a sentence, as ____.\n"
    "- \"select_count\" is how many options the question says to pick (\"Select two\"\n"
    "  means 2). Use 1 when it does not say.\n"
    "- If the image contains no test questions, return {\"questions\": []}.";

// Appended to kExtractPrompt when answers are wanted in the same call.
inline constexpr std::string_view kAnswerRequest =
    "\n\nAdditionally, for any question where \"complete\" is true, answer it: add an\n"
    "\"answer\" field giving the correct choice and a one-sentence reason. For a fill\n"
    "in the blank, the \"answer\" is only the word or words for each blank, in order,\n"
    "separated by \" | \". Leave \"answer\" out for questions that are cut off \u2014 an\n"
    "answer to half a question is worse than none \u2014 and for essays and other\n"
    "written responses, which are answered separately.";

// Appended last, with {} filled by numberList, when questions are known already.
inline constexpr std::string_view kKnownNote =
    "\n\nQuestions {} have already been transcribed in full. If one of those appears in\n"
    "this image, return only its \"number\" and \"complete\" fields \u2014 omit \"text\" and\n"
    "\"choices\" entirely. Transcribe every other question in full, as above.";

}  // namespace zelt::ai
