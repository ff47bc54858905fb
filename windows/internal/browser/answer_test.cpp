#include "windows/internal/browser/answer_internal.h"

#include <gtest/gtest.h>

namespace zelt::browser {
namespace {

using Texts = std::vector<std::string>;

Element Item(ControlType type, std::string name, std::int32_t height = 20) {
  Element e;
  e.Name = std::move(name);
  e.Type = type;
  e.Rect = {{20, 200}, {400, 200 + height}};
  e.Enabled = true;
  return e;
}

std::vector<Element> Choices(std::initializer_list<const char*> names) {
  std::vector<Element> out;
  for (const char* n : names) out.push_back(Item(kRadioButton, n));
  return out;
}

TEST(BrowserAnswerTest, LettersNamedByAnAnswer) {
  struct Case {
    std::string answer;
    Texts want;
  };
  const Case cases[] = {
      {"The correct answers are: A, C and D.", {"A", "C", "D"}},
      {"Answer: B", {"B"}},
      {"a) 12", {"A"}},
      {"a cat", {}},
      {"A+C", {}},
      {"A + C", {"A", "C"}},
      {"(b) and (d)", {"B", "D"}},
      {"B & D", {"B", "D"}},
      {"A,B", {"A", "B"}},
      {"C — because it is the largest", {"C"}},
      {"the answer is: E", {"E"}},
      {"The answer is Paris", {}},
      {"I think A", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerLetters(c.answer), c.want) << c.answer;
}

TEST(BrowserAnswerTest, TheLetterOfAChoice) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"A. Paris", "A"}, {"(B) London", "B"}, {"C: Rome", "C"}, {"D Berlin", ""}, {"  e) five", "E"},
      {"Paris", ""},     {"I. Iodine", ""},   {"b.", "B"},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(choiceLetter(c.name), c.want) << c.name;
}

TEST(BrowserAnswerTest, PicksTheChoicesAnAnswerMeans) {
  struct Case {
    std::string name;
    std::vector<Element> choices;
    std::string answer;
    std::vector<int> want;
  };
  const auto labelled = Choices({"A. Paris", "B. London", "C. Rome", "D. Berlin"});
  const auto plain = Choices({"Paris", "London", "Rome", "Berlin"});
  const Case cases[] = {
      {"two letters by their labels", labelled, "B and D", {1, 3}},
      {"a label wins over the place in the list", Choices({"B. two", "A. one"}), "A", {1}},
      {"unlabelled choices by their place", plain, "The answer is C.", {2}},
      {"a letter beyond the choices is passed over", plain, "E", {}},
      {"letters never fall back to words", plain, "A) Rome", {0}},
      {"by words when no letter is named", labelled, "Paris — the capital since the tenth century", {0}},
      {"the explanation after a line break is not read", plain, "Rome\nnot Paris", {2}},
      {"a mark at the very start cuts nothing", plain, "; Berlin", {3}},
      {"a share below one half picks nothing", Choices({"red green blue", "cyan magenta yellow"}), "green", {}},
      {"a share of one half is enough", Choices({"red green", "blue"}), "green", {0}},
      {"the earliest of equal shares", Choices({"Paris", "Paris"}), "Paris", {0}},
      {"no choices", {}, "A", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickChoices(c.choices, c.answer), c.want);
  }
}

TEST(BrowserAnswerTest, CountsTheBlanksOfTheQuestionAlone) {
  EXPECT_EQ(Blanks("The ___ is the capital of _____."), 2);
  EXPECT_EQ(Blanks("Two __ underscores only"), 0);
  EXPECT_EQ(Blanks("Q3: ______"), 1);
  EXPECT_EQ(Blanks("Fill in ___\r\n\r\nA. ___\nB. ___"), 1);
  EXPECT_EQ(Blanks(""), 0);
}

TEST(BrowserAnswerTest, TheBoxesOfAQuestion) {
  std::vector<Element> twelve(12, Item(kText, "filler"));
  struct Case {
    std::string name;
    std::vector<Element> page;
    int question;
    int blanks;
    std::vector<int> want;
  };
  const std::vector<Element> chain{Item(kText, "q"), Item(kEdit, ""), Item(kText, "and"), Item(kEdit, ""), Item(kText, "or"),
                                   Item(kEdit, "")};
  std::vector<Element> far{Item(kText, "q")};
  far.insert(far.end(), twelve.begin(), twelve.end());
  far.push_back(Item(kEdit, ""));
  const Case cases[] = {
      {"a sentence that starts with its blank", {Item(kEdit, ""), Item(kText, "is the capital of France.")}, 1, 0, {0}},
      {"every box of the chain", chain, 0, 0, {1, 3, 5}},
      {"as many boxes as blanks", chain, 0, 2, {1, 3}},
      {"a choice first means none", {Item(kText, "q"), Item(kRadioButton, "A"), Item(kEdit, "")}, 0, 0, {}},
      {"the next question's label means none", {Item(kText, "q"), Item(kText, "Question 2"), Item(kEdit, "")}, 0, 0, {}},
      {"a box beyond the twelve after it", far, 0, 0, {}},
      {"a box as the twelfth after it", std::vector<Element>(far.begin() + 1, far.end()), 0, 0, {12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerBoxes(c.page, c.question, c.blanks), c.want);
  }
}

TEST(BrowserAnswerTest, AMultiLineBoxIsThreeTextLinesHigh) {
  const std::vector<Element> page{Item(kText, "Explain why", 24), Item(kText, "small print", 18), Item(kText, "  ", 10),
                                  Item(kText, "tiny", 3),         Item(kEdit, "essay", 60),      Item(kEdit, "short", 50)};
  EXPECT_TRUE(multiline(page, 4));
  EXPECT_FALSE(multiline(page, 5));
  EXPECT_FALSE(multiline(std::vector<Element>{Item(kEdit, "essay", 300)}, 0));
}

TEST(BrowserAnswerTest, ValuesForTheBlanks) {
  struct Case {
    std::string answer;
    std::size_t boxes;
    Texts want;
    std::string error;
  };
  const Case cases[] = {
      {"1. Paris 2. Berlin", 2, {"Paris", "Berlin"}, ""},
      {"Paris, Berlin", 2, {"Paris", "Berlin"}, ""},
      {"Paris and Berlin", 2, {"Paris", "Berlin"}, ""},
      {"Paris | Berlin", 2, {"Paris", "Berlin"}, ""},
      {"Paris\r\nBerlin", 2, {"Paris", "Berlin"}, ""},
      {"Paris; Berlin", 2, {"Paris", "Berlin"}, ""},
      {"The answers are: Paris, Berlin", 2, {"Paris", "Berlin"}, ""},
      {"Blank 1: Paris. Blank 2: Berlin", 2, {"Paris", "Berlin"}, ""},
      {"(1) carbon dioxide (2) oxygen (3) glucose", 3, {"carbon dioxide", "oxygen", "glucose"}, ""},
      {"Paris", 2, {}, "could not tell which part of the answer goes in which of the 2 blanks"},
      {"a, b", 3, {}, "could not tell which part of the answer goes in which of the 3 blanks"},
      {"Photosynthesis (the process by which plants make food)", 1, {"Photosynthesis"}, ""},
      {"left | right", 1, {"left"}, ""},
      {"The answer is: 42.", 1, {"42"}, ""},
      {"| right", 1, {}, "the answer has nothing to type in the blank"},
      {"  ", 0, {}, "the answer has nothing to type in the blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = BlankValues(c.answer, c.boxes);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BrowserAnswerTest, CleansOneValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Photosynthesis (the process by which plants make food)", "Photosynthesis"},
      {"Mitochondria. They make energy", "Mitochondria"},
      {"**Paris**.", "Paris"},
      {"2) Berlin — the capital", "Berlin"},
      {"“Oxygen”", "Oxygen"},
      {"‘x = 5’!", "x = 5"},
      {"(4) apples", "apples"},
      {"H2O because water is wet", "H2O"},
      {"7; maybe 8", "7"},
      {"  mixed.,;  ", "mixed"},
      {"U.S. Army", "U.S. Army"},
      {"(a note)", "(a note)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanBlank(c.in), c.want) << c.in;
}

TEST(BrowserAnswerTest, DropsAWordThePageEchoes) {
  struct Case {
    std::string value, after, want;
  };
  const Case cases[] = {
      {"photosynthesis occurs", "occurs in the leaves", "photosynthesis"},
      {"light  energy,", "Energy is stored", "light"},
      {"occurs", "occurs in the leaves", "occurs"},
      {"photosynthesis occurs", "", "photosynthesis occurs"},
      {"a well-known", "well", "a well-known"},
      {"green leaves", "in the leaves", "green leaves"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimEcho(c.value, c.after), c.want) << c.value;
}

TEST(BrowserAnswerTest, EssaysKeepTheirParagraphs) {
  EXPECT_EQ(EssayText("  First   paragraph\nline two.\n \n\n  Second\tparagraph  "),
            "First paragraph line two.\n\nSecond paragraph");
  EXPECT_EQ(EssayText("One\r\n\r\nTwo\r\nlines"), "One\n\nTwo lines");
  EXPECT_EQ(EssayText(" \n "), "");
}

TEST(BrowserAnswerTest, PlansTheTyping) {
  const std::vector<Element> essayPage{Item(kText, "Explain why the sky is blue.", 18), Item(kEdit, "Your answer", 120)};
  auto essay = planTyping(essayPage, std::vector<int>{1}, "Light scatters.\n\nBlue   scatters most.");
  ASSERT_TRUE(essay) << essay.error().Text();
  EXPECT_EQ(*essay, (typingPlan{{"Light scatters.\n\nBlue scatters most."}, true}));

  auto empty = planTyping(essayPage, std::vector<int>{1}, " \n ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "the answer is empty");

  const std::vector<Element> blanks{Item(kText, "Plants make food by", 18), Item(kEdit, ""), Item(kText, "occurs in the"),
                                    Item(kEdit, ""), Item(kText, "leaves.")};
  auto two = planTyping(blanks, std::vector<int>{1, 3}, "1. photosynthesis occurs 2. chloroplast leaves");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, (typingPlan{{"photosynthesis", "chloroplast"}, false}));

  auto unclear = planTyping(blanks, std::vector<int>{1, 3}, "photosynthesis");
  ASSERT_FALSE(unclear);
  EXPECT_EQ(unclear.error().Text(), "could not tell which part of the answer goes in which of the 2 blanks");

  const std::vector<Element> oneLine{Item(kText, "The capital of France is", 18), Item(kEdit, "", 24)};
  auto one = planTyping(oneLine, std::vector<int>{1}, "Paris.\nIt has been the capital since 987.");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, (typingPlan{{"Paris"}, false}));
}

}  // namespace
}  // namespace zelt::browser
