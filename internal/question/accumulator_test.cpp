#include "internal/question/accumulator.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zelt::question {
namespace {

Question Partial(std::string number, std::string text, std::string frame = "",
                 std::vector<std::string> choices = {}) {
  return Question{.Number = std::move(number), .Text = std::move(text), .Choices = std::move(choices),
                  .Complete = false, .Frame = std::move(frame)};
}

Question Whole(std::string number, std::string text, std::string frame = "",
               std::vector<std::string> choices = {}) {
  Question q = Partial(std::move(number), std::move(text), std::move(frame), std::move(choices));
  q.Complete = true;
  return q;
}

// Number only, as the model writes a question it was told is already captured.
Question Abbreviated(std::string number, std::string frame) {
  return Question{.Number = std::move(number), .Complete = true, .Frame = std::move(frame)};
}

const std::string kMammal = "Which of the following animals is a mammal?";
const std::string kGasCut = "Which gas do plants absorb from the air during";
const std::string kGas = "Which gas do plants absorb from the air during photosynthesis?";
const std::string kLargest = "Which planet is the largest in our solar system today";
const std::string kSmallest = "Which planet is the smallest in our solar system today";
const std::string kMass = "Which planet is the largest in our solar system by mass";
const std::string kMassPunct = "which planet is the largest in our solar system, by mass?";
const std::string kOsmosis = "Define osmosis in plants and in animals!";
const std::string kOsmosisPunct = "define osmosis, in plants and in animals";
const std::vector<std::string> kChoices = {"A. cat", "B. trout", "C. crow", "D. frog"};

struct Entry {
  std::string text;
  std::int64_t sightings;
};

struct Step {
  std::vector<Question> in;
  std::vector<std::string> handed;  // texts of the entries this Add returns
};

struct MergeCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<Entry> entries;  // All() at the end
};

TEST(AccumulatorMerge, Cases) {
  const MergeCase cases[] = {
      {"numbered question seen in pieces on three frames is handed on once",
       {{{Partial("3", "Which of the following", "f1.jpg")}, {}},
        {{Partial("3", kMammal, "f2.jpg", {"A. cat", "B. trout"})}, {}},
        {{Whole("3", kMammal, "f3.jpg", kChoices)}, {kMammal}},
        {{Whole("3", kMammal, "f4.jpg", kChoices)}, {}}},
       {{kMammal, 4}}},
      {"unnumbered question seen in pieces merges by its words",
       {{{Partial("", kGasCut, "f1.jpg")}, {}},
        {{Partial("", kGas, "f2.jpg", {"A. oxygen"})}, {}},
        {{Whole("", kGas, "f3.jpg", {"A. oxygen", "B. carbon dioxide"})}, {kGas}}},
       {{kGas, 3}}},
      {"whole at first sighting is handed on by that call",
       {{{Whole("1", kMammal), Whole("2", kGas)}, {kMammal, kGas}}},
       {{kMammal, 1}, {kGas, 1}}},
      {"questions sharing nine of ten words stay apart",
       {{{Whole("", kLargest)}, {kLargest}}, {{Whole("", kSmallest)}, {kSmallest}}},
       {{kLargest, 1}, {kSmallest, 1}}},
      {"same words with other punctuation merge",
       {{{Whole("", kMass)}, {kMass}}, {{Whole("", kMassPunct)}, {}}},
       {{kMassPunct, 2}}},
      {"fewer than eight distinct words never merge by similarity",
       {{{Whole("", kOsmosis)}, {kOsmosis}}, {{Whole("", kOsmosisPunct)}, {kOsmosisPunct}}},
       {{kOsmosis, 1}, {kOsmosisPunct, 1}}},
      {"question 3 never absorbs question 4",
       {{{Whole("3", kMass)}, {kMass}}, {{Whole("4", kMassPunct)}, {kMassPunct}}},
       {{kMass, 1}, {kMassPunct, 1}}},
      {"a numbered sighting joins a similar unnumbered entry",
       {{{Partial("", kMass)}, {}}, {{Whole("5", kMassPunct)}, {kMassPunct}}},
       {{kMassPunct, 2}}},
      {"similar entry third newest is found",
       {{{Partial("", kMass), Whole("1", kMammal), Whole("2", kGas)}, {kMammal, kGas}},
        {{Whole("", kMassPunct)}, {kMassPunct}}},
       {{kMammal, 1}, {kGas, 1}, {kMassPunct, 2}}},
      {"similar entry fourth newest is not found",
       {{{Partial("", kMass), Whole("1", kMammal), Whole("2", kGas), Whole("3", kOsmosis)},
         {kMammal, kGas, kOsmosis}},
        {{Whole("", kMassPunct)}, {kMassPunct}}},
       {{kMammal, 1}, {kGas, 1}, {kOsmosis, 1}, {kMass, 1}, {kMassPunct, 1}}},
      {"abbreviated sightings count only for an existing entry",
       {{{Partial("5", kMammal, "f1.jpg")}, {}},
        {{Abbreviated("5", "f2.jpg"), Abbreviated("6", "f2.jpg"), Abbreviated("", "f2.jpg"),
          Question{.Number = "5", .Text = " \t\r\n", .Complete = true}},
         {}}},
       {{kMammal, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Accumulator acc;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      std::vector<std::string> handed;
      for (const auto& m : acc.Add(c.steps[i].in)) handed.push_back(m.Text);
      EXPECT_EQ(handed, c.steps[i].handed) << "step " << i;
    }
    auto all = acc.All();
    ASSERT_EQ(all.size(), c.entries.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].Text, c.entries[i].text) << "entry " << i;
      EXPECT_EQ(all[i].Sightings, c.entries[i].sightings) << "entry " << i;
    }
  }
}

TEST(AccumulatorMerge, HandedCopyIsASnapshot) {
  Accumulator acc;
  EXPECT_TRUE(acc.Add({Partial("7", kMammal, "a.jpg")}).empty());
  auto handed = acc.Add({Whole("7", kMammal, "b.jpg", {"A. cat"})});
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].Sightings, 2);
  EXPECT_TRUE(acc.Add({Whole("7", kMammal, "c.jpg", {"A. cat"})}).empty());

  EXPECT_EQ(handed[0].Sightings, 2);
  EXPECT_EQ(handed[0].Frames, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  auto all = acc.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Sightings, 3);
  EXPECT_EQ(all[0].Frames, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(all[0].Photo(), "b.jpg");
}

TEST(AccumulatorMerge, BestTranscriptionWins) {
  Accumulator acc;
  acc.Add({Whole("2", kMammal, "a.jpg", {"A. cat", "B. trout"})});
  // A partial sighting never replaces a whole one, however detailed.
  acc.Add({Partial("2", kMammal + " Choose carefully.", "b.jpg", kChoices)});
  auto m = acc.All().at(0);
  EXPECT_EQ(m.Text, kMammal);
  EXPECT_EQ(m.Frame, "a.jpg");
  // Among whole ones more choices win.
  acc.Add({Whole("2", kMammal, "c.jpg", {"A. cat", "B. trout", "C. crow"})});
  m = acc.All().at(0);
  EXPECT_EQ(m.Choices.size(), 3u);
  EXPECT_EQ(m.Frame, "c.jpg");
  EXPECT_EQ(m.Sightings, 3);
}

TEST(AccumulatorMerge, AnswerIsKeptOrTaken) {
  const std::string answer = "A. cat — it nurses its young.";
  Accumulator acc;
  acc.Add({Whole("1", kMammal, "a.jpg", {"A. cat"})});
  Question partialWithAnswer = Partial("1", kMammal, "b.jpg");
  partialWithAnswer.Answer = answer;
  acc.Add({partialWithAnswer});
  auto m = acc.All().at(0);
  EXPECT_EQ(m.Answer, answer);
  EXPECT_EQ(m.Frame, "a.jpg");

  // A better sighting without answer or number keeps the entry's.
  acc.Add({Whole("", kMammal, "c.jpg", {"A. cat", "B. trout"})});
  m = acc.All().at(0);
  EXPECT_EQ(m.Choices.size(), 2u);
  EXPECT_EQ(m.Answer, answer);
  EXPECT_EQ(m.Number, "1");
  EXPECT_EQ(m.Sightings, 3);
}

TEST(AccumulatorMerge, PhotoOfPartialSightings) {
  Accumulator acc;
  acc.Add({Partial("1", kMammal, "a.jpg"), Partial("2", kGas, "b.jpg")});
  acc.Add({Partial("2", kGas)});
  auto all = acc.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Photo(), "a.jpg");  // its question's frame
  EXPECT_EQ(all[1].Frame, "b.jpg");    // the later sighting was no better
  EXPECT_EQ(all[1].Photo(), "b.jpg");

  // The best transcription came from a sighting without a frame: first of Frames.
  Accumulator acc2;
  acc2.Add({Partial("3", "Which of the", "c.jpg"), Partial("3", kMammal)});
  auto m = acc2.All().at(0);
  EXPECT_EQ(m.Frame, "");
  EXPECT_EQ(m.Photo(), "c.jpg");
}

TEST(AccumulatorMerge, AbbreviatedSightingAddsFrameAndPhoto) {
  Accumulator acc;
  acc.Add({Partial("5", kMammal, "a.jpg")});
  acc.Add({Abbreviated(" 5 ", "b.jpg")});
  auto m = acc.All().at(0);
  EXPECT_EQ(m.Sightings, 2);
  EXPECT_EQ(m.Frames, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(m.Photo(), "b.jpg");
  EXPECT_FALSE(m.Complete);  // nothing is merged from an abbreviated sighting
}

TEST(Accumulator, AllSortsNumberedFirst) {
  Accumulator acc;
  acc.Add({Partial("10", "ten"), Partial("", "unnumbered text"), Partial("2", "two"),
           Partial("Q", "letter"), Partial("1", "one")});
  std::vector<std::string> order;
  for (const auto& m : acc.All()) order.push_back(m.Text);
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "ten", "unnumbered text", "letter"}));
}

TEST(Accumulator, CapturedAndPending) {
  Accumulator acc;
  acc.Add({Whole(" 4 ", "four"), Partial("2", "two"), Whole("", "no number"), Whole("1", "one")});
  EXPECT_EQ(acc.Captured(), (std::vector<std::string>{"4", "1"}));
  auto pending = acc.Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Text, "two");
  EXPECT_EQ(Complete(acc.All()).size(), 3u);
}

TEST(Accumulator, ConcurrentSightingsAreHandedOnOnce) {
  Accumulator acc;
  std::atomic<int> handed{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) {
          auto out = acc.Add({Whole("9", kMammal, "w" + std::to_string(w) + ".jpg"), Partial("10", kGas)});
          handed += static_cast<int>(out.size());
        }
      });
    }
  }
  EXPECT_EQ(handed.load(), 1);
  auto all = acc.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Sightings, 400);
  EXPECT_EQ(all[0].Frames.size(), 400u);
}

}  // namespace
}  // namespace zelt::question
