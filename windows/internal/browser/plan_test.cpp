#include "windows/internal/browser/plan_internal.h"

#include <gtest/gtest.h>

namespace zelt::browser {
namespace {

using Words = std::vector<std::string>;

const Rect kPlanView{{0, 100}, {1000, 1100}};

Element El(ControlType type, std::string name, Rect r = {{20, 200}, {400, 220}}) {
  Element e;
  e.Name = std::move(name);
  e.Type = type;
  e.Rect = r;
  e.Enabled = true;
  return e;
}

Element Disabled(Element e) {
  e.Enabled = false;
  return e;
}

// n text elements named "filler".
std::vector<Element> Fillers(int n) { return std::vector<Element>(static_cast<std::size_t>(n), El(kText, "filler")); }

std::vector<Element> Join(std::initializer_list<std::vector<Element>> parts) {
  std::vector<Element> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Element> Radios(std::initializer_list<const char*> names) {
  std::vector<Element> out;
  for (const char* n : names) out.push_back(El(kRadioButton, n));
  return out;
}

TEST(BrowserPlanTest, WordsAreLowerCaseRunsOfLettersAndDigits) {
  struct Case {
    std::string text;
    Words want;
  };
  const Case cases[] = {
      {"Question 5.", {"question", "5"}},
      {"Q5:", {"q5"}},
      {"  ", {}},
      {"well-known (Straße)", {"well", "known", "straße"}},
      {"ÉTÉ—٣ apples", {"été", "٣", "apples"}},
      {"“It’s” 2,000", {"it", "s", "2", "000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.text), c.want) << c.text;
}

TEST(BrowserPlanTest, StopWords) {
  EXPECT_EQ(stopWords().size(), 59u);
  for (const char* w : {"a", "following", "statements", "each", "whom"}) EXPECT_TRUE(stopWords().contains(w)) << w;
  EXPECT_FALSE(stopWords().contains("capital"));
}

TEST(BrowserPlanTest, MatchScores) {
  const Words capital{"the", "capital", "of", "france"};
  std::string paragraph = "The capital of France";
  for (int i = 0; i < 36; ++i) paragraph += " filler";
  Words thirty;
  std::string first24;
  for (int i = 0; i < 30; ++i) {
    thirty.push_back("w" + std::to_string(i));
    if (i < 24) first24 += " w" + std::to_string(i);
  }
  struct Case {
    std::string name;
    Words wanted;
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"every word", capital, "The capital of France is Paris", 1},
      {"marked down in a long paragraph", capital, paragraph, 12.0 / 40},
      {"one word of weight 1 out of 2.5", capital, "capital", 0.4},
      {"each occurrence counts once", {"a", "a"}, "a", 0.5},
      {"only the first 24 wanted words count", thirty, first24, 1},
      {"nothing wanted", {}, "anything", 0},
      {"nothing matches", capital, "Paris", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(matchScore(c.wanted, c.text), c.want);
  }
}

TEST(BrowserPlanTest, NamesOfAQuestionNumber) {
  struct Case {
    std::string name;
    std::string number;
    bool want;
  };
  const Case cases[] = {
      {"Question 7 of 20", "7", true}, {"Q 7", "7", true},     {"q7", "7", true},         {"7", "7", true},
      {"Jump to 7", "7", false},       {"Question 70", "7", false}, {"Q7 of 20", "7", false}, {"7", "", false},
      {"", "7", false},                {"Question", "7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesQuestion(c.name, c.number), c.want) << c.name << " / " << c.number;
}

TEST(BrowserPlanTest, ButtonsByTheirLabels) {
  enum Kind { kNone, kNext, kPrev, kLoadMore, kExpandAll, kFlag };
  struct Case {
    Element e;
    Kind want;
  };
  const Case cases[] = {
      {El(kButton, "Next ›"), kNext},
      {El(kHyperlink, "Next"), kNext},
      {El(kButton, "Next question »"), kNext},
      {Disabled(El(kButton, "Next")), kNone},
      {El(kText, "Next"), kNone},
      {El(kButton, "Skip to next page"), kNone},
      {El(kListItem, "Previous page"), kPrev},
      {El(kButton, "Back"), kPrev},
      {El(kButton, "Load more questions"), kLoadMore},
      {El(kButton, "Show more answers"), kLoadMore},
      {El(kButton, "Showmore"), kNone},
      {El(kMenuItem, "Expand all"), kExpandAll},
      {El(kButton, "Flagged for review"), kFlag},
      {El(kTabItem, "Mark for review"), kFlag},
      {El(kButton, "Reflag"), kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.Name);
    EXPECT_EQ(isNext(c.e), c.want == kNext);
    EXPECT_EQ(isPrev(c.e), c.want == kPrev);
    EXPECT_EQ(isLoadMore(c.e), c.want == kLoadMore);
    EXPECT_EQ(isExpandAll(c.e), c.want == kExpandAll);
    EXPECT_EQ(isFlag(c.e), c.want == kFlag);
  }
}

TEST(BrowserPlanTest, LocatesTheQuestion) {
  const Words capital = words("Which city is the capital of France?");
  std::vector<Element> grid;
  for (int i = 1; i <= 6; ++i) grid.push_back(El(kHyperlink, "Question " + std::to_string(i)));
  struct Case {
    std::string name;
    std::vector<Element> page;
    std::string number;
    Words wanted;
    int want;
  };
  const Case cases[] = {
      {"by number, a text that radio buttons follow", Join({{El(kText, "4")}, Radios({"A", "B"}), {El(kText, "5")},
                                                            Radios({"A", "B"})}),
       "5", {}, 3},
      {"by number, a text with no answer within 12 elements",
       Join({{El(kText, "5")}, Fillers(12), Radios({"A"})}), "5", {}, -1},
      {"by number, an answer as the twelfth element after it",
       Join({{El(kText, "5")}, Fillers(11), Radios({"A"})}), "5", {}, 0},
      {"by number, a question link in a grid is passed over", Join({grid, {El(kText, "Question 5 of 6")},
                                                                     Radios({"A", "B"})}),
       "5", {}, 6},
      {"by number, a question link that answers follow is taken", Join({{El(kHyperlink, "Question 5")},
                                                                         Radios({"A"})}),
       "5", {}, 0},
      {"by number, a text label of two words needs no answer after it",
       Join({{El(kText, "Question 5")}, {El(kText, "Question 6")}, Radios({"A"})}), "5", {}, 0},
      {"by words, the one that answers follow",
       Join({{El(kText, "Which city is the capital of France?")}, Fillers(12),
             {El(kText, "Which city is the capital of France?")}, Radios({"Paris", "Rome"})}),
       "", capital, 13},
      {"by words, equal texts without answers: the first",
       {El(kText, "Which city is the capital of France?"), El(kText, "Which city is the capital of France?")}, "",
       capital, 0},
      {"by words, a text wins over a button",
       {El(kButton, "Which city is the capital of France?"), El(kText, "Which city is the capital of France?")}, "",
       capital, 1},
      {"by words, a strictly higher score wins",
       {El(kText, "capital of France"), El(kText, "Which city is the capital of France"),
        El(kText, "Which city is the capital of France?")},
       "", capital, 1},
      {"by words, answer controls are never the question",
       {El(kRadioButton, "Which city is the capital of France?"), El(kEdit, "Which city is the capital of France?"),
        El(kCheckBox, "Which city is the capital of France?")},
       "", capital, -1},
      {"by words, too weak a match", {El(kText, "The capital of Spain")}, "", capital, -1},
      {"by words, the number plays no part", {El(kText, "5"), El(kText, "Which city is the capital of France?")},
       "5", capital, 1},
      {"by words, a like text under another question's number is passed over",
       Join({{El(kText, "Question 1"), El(kText, "Which city is the capital of France now?")}, Radios({"A"})}), "6",
       capital, -1},
      {"by words, a like text under its own number is taken",
       Join({{El(kText, "Question 1 of 20"), El(kText, "Which city is the capital of France now?")}, Radios({"A"})}),
       "1", capital, 1},
      {"by words, across the boxes of a fill-in sentence",
       {El(kText, "Which city is"), El(kEdit, ""), El(kText, "the capital of France?")}, "", capital, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate(c.page, c.number, c.wanted), c.want);
  }
}

TEST(BrowserPlanTest, SentencesJoinAcrossTheirBoxes) {
  const std::vector<Element> page{El(kText, "Plants make food by"), El(kEdit, "blank 1"), El(kText, "in their"),
                                  El(kEdit, "blank 2"), El(kText, "."), El(kEdit, "other"), El(kButton, "Next")};
  EXPECT_EQ(sentence(page, 0), "Plants make food by in their .");
  EXPECT_EQ(sentence(page, 2), "in their .");
  EXPECT_EQ(sentence(page, 4), ".");
  EXPECT_EQ(sentence(page, 1), "blank 1");
}

TEST(BrowserPlanTest, WhetherAnAnswerFollows) {
  EXPECT_TRUE(answerFollows(std::vector<Element>{El(kEdit, ""), El(kText, "is the capital")}, 1));
  EXPECT_TRUE(answerFollows(Join({{El(kText, "q")}, Fillers(11), {El(kCheckBox, "A")}}), 0));
  EXPECT_FALSE(answerFollows(Join({{El(kText, "q")}, Fillers(12), {El(kCheckBox, "A")}}), 0));
  EXPECT_FALSE(answerFollows(std::vector<Element>{El(kText, "q"), El(kText, "Question 2"), El(kEdit, "")}, 0));
  EXPECT_TRUE(answerFollows(std::vector<Element>{El(kText, "q"), El(kText, "Question"), El(kEdit, "")}, 0));
  EXPECT_FALSE(answerFollows(std::vector<Element>{El(kText, "q")}, 0));
}

TEST(BrowserPlanTest, TheChoicesOfAQuestion) {
  struct Case {
    std::string name;
    std::vector<Element> page;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"the first choice at q + 16", Join({{El(kText, "q")}, Fillers(15), Radios({"A", "B"})}), {16, 17}},
      {"the first choice at q + 17", Join({{El(kText, "q")}, Fillers(16), Radios({"A", "B"})}), {}},
      {"each followed by its label",
       {El(kText, "q"), El(kRadioButton, "A. Paris"), El(kText, "A. Paris"), El(kRadioButton, "B. Rome"),
        El(kText, "Rome")},
       {1, 3}},
      {"a button after the last ends the list",
       Join({{El(kText, "q")}, Radios({"A", "B"}), {El(kButton, "Next")}, Radios({"C"})}), {1, 2}},
      {"a nameless label wrapped around each choice is passed over",
       {El(kText, "q"), El(kText, ""), El(kRadioButton, "A. Paris"), El(kText, "A. Paris"), El(kText, ""),
        El(kRadioButton, "B. Rome"), El(kText, "B. Rome")},
       {2, 5}},
      {"a text that is not a label ends the list",
       Join({{El(kText, "q")}, Radios({"A", "B"}), {El(kText, "Question 2")}, Radios({"C"})}), {1, 2}},
      {"groups and images are passed over",
       Join({{El(kText, "q"), El(50026, "")}, Radios({"A"}), {El(50006, "diagram")}, Radios({"B"})}), {2, 4}},
      {"a box before the first choice means none", Join({{El(kText, "q"), El(kEdit, "")}, Radios({"A"})}), {}},
      {"check boxes", {El(kText, "q"), El(kCheckBox, "2"), El(kCheckBox, "4")}, {1, 2}},
      {"nothing after the question", {El(kText, "q")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choicesAfter(c.page, 0), c.want);
  }
}

TEST(BrowserPlanTest, WordsWithin) {
  EXPECT_TRUE(within("Paris", "A. Paris"));
  EXPECT_TRUE(within("paris paris", "Paris"));
  EXPECT_FALSE(within("Paris France", "A. Paris"));
  EXPECT_FALSE(within("…", "A. Paris"));
}

TEST(BrowserPlanTest, ReachClicksWhatShowsAndScrollsToWhatDoesNot) {
  struct Case {
    std::string name;
    Element e;
    action want;
  };
  Element off = El(kButton, "Next", {{20, 500}, {120, 540}});
  off.Offscreen = true;
  const Case cases[] = {
      {"three rows showing", El(kButton, "Next", {{20, 1097}, {120, 1137}}),
       {actionScroll, 32, 600, 8, 0, "scrolling to “Next”"}},
      {"four rows showing: a click in the middle of them", El(kButton, "Next", {{20, 1096}, {120, 1136}}),
       {actionClick, 70, 1098, 0, 0, "next page"}},
      {"partly left of the view", El(kButton, "Next", {{-40, 200}, {20, 240}}),
       {actionClick, 10, 220, 0, 0, "next page"}},
      {"three columns showing", El(kButton, "Next", {{997, 200}, {1100, 240}}),
       {actionScroll, 992, 600, -1, 0, "scrolling to “Next”"}},
      {"off-screen", off, {actionScroll, 32, 600, 2, 0, "scrolling to “Next”"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Element> page{El(kText, "q"), c.e};
    action want = c.want;
    want.index = 1;
    EXPECT_EQ(reach(kPlanView, page, 1, "next page", 100), want);
  }
}

TEST(BrowserPlanTest, ScrollingTowardAnElement) {
  struct Case {
    std::string name;
    std::int32_t left, top;
    bool centre;
    double perNotch;
    int notches;
    std::int32_t x;
  };
  // The target line is at 100 + 1000 / 5 = 300.
  const Case cases[] = {
      {"1,000 pixels below", 100, 1300, false, 100, 10, 112},
      {"2,000 pixels below, clamped", 100, 2300, false, 100, 15, 112},
      {"40 pixels below", 100, 340, false, 100, 1, 112},
      {"40 pixels above", 100, 260, false, 100, -1, 112},
      {"on the line", 100, 300, false, 100, 0, 112},
      {"half a notch rounds away from zero", 100, 350, false, 100, 1, 112},
      {"far above, clamped", 100, -5000, false, 100, -15, 112},
      {"learnt pixels per notch", 100, 900, false, 120, 5, 112},
      {"near the right edge", 995, 1300, false, 100, 10, 992},
      {"left of the view", -50, 1300, false, 100, 10, 8},
      {"centred", 100, 1300, true, 100, 10, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Element e = El(kText, "q", {{c.left, c.top}, {c.left + 50, c.top + 20}});
    const action a = scrollToward(kPlanView, e, c.centre, c.perNotch);
    EXPECT_EQ(a.kind, actionScroll);
    EXPECT_EQ(a.notches, c.notches);
    EXPECT_EQ(a.x, c.x);
    EXPECT_EQ(a.y, 600);
    EXPECT_EQ(a.why, "");
  }
}

}  // namespace
}  // namespace zelt::browser
