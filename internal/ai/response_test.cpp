/*
 * Runs a table of replies through parseResponse and checks the question, the answer and the raw
 * text of each. The rows cover label spellings, line joining, paragraph marks and replies whose
 * labels bring no text.
 */
#include <gtest/gtest.h>

#include "internal/ai/response_internal.h"

namespace zelt::ai {
namespace {

// In the mixed-capitals row the labels are recognised but not cut off, so they stay in both parts.
// In the row with bare labels both parts end up empty, which brings the whole reply back as the
// answer.
TEST(ParseResponseTest, Cases) {
  struct Case {
    std::string name;
    std::string reply;
    std::string question;
    std::string answer;
  } cases[] = {
      {"two labels", "QUESTION: What is 2+2?\nANSWER: B. 4", "What is 2+2?", "B. 4"},
      {"paragraphs", "QUESTION: Write about rain.\nANSWER: First line\nsecond line\n\nthird line",
       "Write about rain.", "First line second line\n\nthird line"},
      {"several empty lines make one paragraph mark", "ANSWER: a\n\n\n\nb\n\n", "", "a\n\nb"},
      {"empty line before any answer text", "ANSWER:\n\nthe answer", "", "the answer"},
      {"no labels", "  Just some prose.\nMore.  \n", "", "Just some prose.\nMore."},
      {"lower-case label", "question: x\nanswer: y", "x", "y"},
      {"title-case label", "Question: x\nAnswer: y", "x", "y"},
      {"mixed capitals keep the label", "QuEsTiOn: x\nAnSwEr: y", "QuEsTiOn: x", "AnSwEr: y"},
      {"question over several lines", "QUESTION: first\n\nsecond\nANSWER: A", "first second", "A"},
      {"lines before the first label are ignored", "Sure! Here you go.\nQUESTION: q\nANSWER: a", "q", "a"},
      {"labels repeat and add up", "QUESTION: q1\nANSWER: a1\nQUESTION: q2\nANSWER: a2", "q1 q2", "a1 a2"},
      {"carriage returns and padding", "  QUESTION:   spaced   \r\n ANSWER:  B  \r\n", "spaced", "B"},
      {"labels with nothing after them", "QUESTION:\nANSWER:", "", "QUESTION:\nANSWER:"},
      {"empty reply", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = parseResponse(c.reply);
    EXPECT_EQ(r.Question, c.question);
    EXPECT_EQ(r.Answer, c.answer);
    // Raw keeps the padding and carriage returns that the other two fields lose.
    EXPECT_EQ(r.Raw, c.reply);
  }
}

}  // namespace
}  // namespace zelt::ai
