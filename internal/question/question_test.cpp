#include "internal/question/question.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace zelt::question {
namespace {

TEST(QuestionKey, Numbers) {
  struct Case {
    std::string number;
    std::string key;
  } cases[] = {
      {"5", "n:5"},
      {"5.", "n:5"},
      {"  Question 5  ", "n:5"},
      {"question 5", "n:5"},
      {"+5", "n:5"},
      {"07", "n:7"},
      {"Question 7.", "n:7"},
      {"Questionquestion 8", "n:8"},
      {"-2", "n:-2"},
      {"QUESTION 5", "n:question 5"},
      {"Q5", "n:q5"},
      {"5..", "n:5."},
      {"+-5", "n:+-5"},
      {"99999999999999999999", "n:99999999999999999999"},
      {"Ä1", "n:ä1"},
  };
  for (const auto& c : cases) {
    Question q{.Number = c.number, .Text = "ignored when there is a number"};
    EXPECT_EQ(q.Key(), c.key) << "number " << c.number;
  }
}

TEST(QuestionKey, TextsWithoutNumber) {
  Question spaced{.Number = "   ", .Text = "  What  IS\tthe\nAnswer? "};
  Question plain{.Text = "what is the answer?"};
  EXPECT_EQ(spaced.Key(), "t:what is the answer?");
  EXPECT_EQ(spaced.Key(), plain.Key());

  const std::string head(60, 'x');
  Question a{.Text = head + " and then one ending"};
  Question b{.Text = head + " and then another"};
  EXPECT_EQ(a.Key(), b.Key());
  EXPECT_EQ(a.Key(), "t:" + head);
}

TEST(QuestionKey, TextCutKeepsWholeCharacters) {
  // "é" takes bytes 59 and 60: a plain 60-byte cut would split it.
  Question q{.Text = std::string(59, 'a') + "é and more"};
  const std::string key = q.Key();
  EXPECT_EQ(key, "t:" + std::string(59, 'a'));
  EXPECT_TRUE(base::ValidUTF8(key));
}

TEST(QuestionFingerprint, Texts) {
  struct Case {
    std::string text;
    std::string fingerprint;
  } cases[] = {
      // sha256("what is the capital of france")
      {"Question 4: What is the capital of France?", "d832be57fc35827e"},
      {"what is the capital of France", "d832be57fc35827e"},
      {"  WHAT   is the capital,\nof france!! ", "d832be57fc35827e"},
      {"Part 2 - No. 3 multiple choice Q: What is the capital of France", "d832be57fc35827e"},
      {"12) What is the capital of France?", "d832be57fc35827e"},
      // A stem of 23 bytes or less keeps its label: sha256("question 4 define osmosis").
      {"Question 4: Define osmosis.", "c7d6d1c970a2ec03"},
      {"", "e3b0c44298fc1c14"},
      {"?!", "e3b0c44298fc1c14"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fingerprint(c.text), c.fingerprint) << c.text;
}

TEST(QuestionFingerprint, LabelNeedsAStemOfMoreThan23Bytes) {
  const std::string stem23 = "abcdefghij klmnopqrstuv";  // 23 bytes
  const std::string stem24 = "abcdefghij klmnopqrstuvw";
  EXPECT_NE(Fingerprint("Item 1: " + stem23), Fingerprint(stem23));
  EXPECT_EQ(Fingerprint("Item 1: " + stem24), Fingerprint(stem24));
}

TEST(QuestionFingerprint, OnlyAsciiLettersAndDigitsCount) {
  EXPECT_EQ(Fingerprint("café au lait"), Fingerprint("caf au lait"));
  // The Kelvin sign lower-cases to an ASCII k.
  EXPECT_EQ(Fingerprint("\u212Aelvin scale"), Fingerprint("kelvin scale"));
  // Invalid UTF-8 separates words like any other non-ASCII byte.
  EXPECT_EQ(Fingerprint("one\xC3two"), Fingerprint("one two"));
}

TEST(MergedPrompt, Layout) {
  Merged m;
  m.Number = "3";
  m.Text = "Which of these are prime?";
  m.Choices = {"A. 2", "B. 4", "C. 5"};
  m.SelectCount = 2;
  EXPECT_EQ(m.Prompt(),
            "Question 3\nWhich of these are prime?\n\nA. 2\nB. 4\nC. 5\n\n(Select 2.)");

  Merged bare;
  bare.Text = "Explain photosynthesis.";
  bare.SelectCount = 1;
  EXPECT_EQ(bare.Prompt(), "Explain photosynthesis.");
}

TEST(MergedComplete, KeepsWholeEntriesInOrder) {
  Merged a, b, c;
  a.Number = "1";
  a.Complete = true;
  b.Number = "2";
  c.Number = "3";
  c.Complete = true;
  auto whole = Complete({a, b, c});
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].Number, "1");
  EXPECT_EQ(whole[1].Number, "3");
}

}  // namespace
}  // namespace zelt::question
