// The driver's commands and walks on the six simulated practice layouts:
// every question found, answered and walked past as a user would see it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "windows/internal/browser/driver.h"
#include "windows/internal/browser/testing/driver.h"

namespace zelt::browser {
namespace {

using testing::Desk;
using testing::kQuotedTitle;
using testing::Reports;

using testing::kIn;
using testing::kQ6;
const std::string kLayouts[] = {"long-scroll", "one-at-a-time", "sidebar", "tabs", "accordion", "load-more"};

// The dashboard's form of a question: its number, its text and, after a blank
// line, its choices.
const std::string kQ1 =
    "Q1: Which gas do plants take in from the air?\n\nA. Oxygen\nB. Carbon dioxide\nC. Nitrogen\nD. Helium";
const std::string kQ2 = "Q2: Which of these are prime numbers? Select all that apply.\n\nA. 2\nB. 4\nC. 5\nD. 9";
const std::string kQ3 = "Q3: Plants make their food by ___ in the ___ of their leaves.";
const std::string kQ4 = "Q4: What is the capital of France?\n\nA. Paris\nB. London\nC. Rome\nD. Berlin";
const std::string kQ5 = "Q5: Water boils at _____ degrees Celsius at sea level.";

// Records the text in view of every page read, so that a test can tell what
// a walk showed the screen watcher.
class SeenReader final : public platform::PageReader {
 public:
  explicit SeenReader(std::shared_ptr<platform::PageReader> inner) : inner_(std::move(inner)) {}
  base::Result<platform::Page> ReadPage(platform::WindowId w) override {
    auto page = inner_->ReadPage(w);
    if (page) {
      const Rect view =
          Rect::FromEdges(page->document.min.x, page->document.min.y, page->document.max.x, page->document.max.y);
      std::lock_guard lock(mu_);
      for (const auto& pe : page->elements) {
        const Element e = readElement(pe);
        if (e.Type == kText && inView(view, e)) seen_.insert(e.Name);
      }
    }
    return page;
  }
  std::set<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<platform::PageReader> inner_;
  std::mutex mu_;
  std::set<std::string> seen_;
};

// Each layout, read as the machine shows it and again through the UI
// Automation tree a browser would show for it.
class DriverPracticeTest : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  void SetUp() override { ASSERT_TRUE(desk.Practice(Layout())); }
  static const std::string& Layout() { return std::get<0>(GetParam()); }
  static bool ThroughTree() { return std::get<1>(GetParam()); }
  Desk desk{ThroughTree()};
};

INSTANTIATE_TEST_SUITE_P(Layouts, DriverPracticeTest,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::Bool()), [](const auto& info) {
                           std::string name = std::get<0>(info.param);
                           std::erase(name, '-');
                           return name + (std::get<1>(info.param) ? "ThroughUiaTree" : "");
                         });

TEST_P(DriverPracticeTest, FindBringsEachQuestionIntoView) {
  const std::string toQuestion = " (scrolling to the question)";
  const std::string part2 = " (switching to the “Part 2” tab)";
  const std::string part3 =
      " (switching to the “Part 2” tab, switching to the “Part 1” tab, switching to the “Part 3” tab)";
  const std::string more = " (loading more questions, scrolling to the question)";
  const std::string moreTwice = " (loading more questions, scrolling to “Load more questions”)";
  const auto opening = [](int n) { return fmt::format(" (opening question {})", n); };
  // The route each question takes, questions 1 to 6.
  const std::map<std::string, std::vector<std::string>> routes{
      {"long-scroll", {"", "", toQuestion, toQuestion, toQuestion, toQuestion}},
      {"one-at-a-time", {"", opening(2), opening(3), opening(4), opening(5), opening(6)}},
      {"sidebar", {"", "", toQuestion, toQuestion, toQuestion, toQuestion}},
      {"tabs", {"", "", part2, part2, part3, part3}},
      {"accordion", {opening(1), opening(2), opening(3), opening(4), opening(5), opening(6)}},
      {"load-more", {"", "", more, more, moreTwice, moreTwice}},
  };
  const std::string questions[] = {kQ1, kQ2, kQ3, kQ4, kQ5, kQ6};
  const std::string shown[] = {"Which gas do plants take in from the air?",
                               "Which of these are prime numbers? Select all that apply.",
                               "Plants make their food by",
                               "What is the capital of France?",
                               "Water boils at",
                               "Explain why the sky looks blue."};
  for (std::size_t i = 0; i < std::size(questions); ++i) {
    SCOPED_TRACE(questions[i]);
    Desk fresh(ThroughTree());
    ASSERT_TRUE(fresh.Practice(Layout()));
    fresh.m->PlaceCursor({5, 5});
    auto d = fresh.NewDriver();
    auto r = d->Find(questions[i]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, std::string("On screen in ") + kQuotedTitle + routes.at(Layout())[i]);
    EXPECT_TRUE(fresh.Shows(shown[i]));
    // The pointer is back where the user left it.
    EXPECT_EQ(fresh.m->CursorPos(), (platform::Point{5, 5}));
  }
}

TEST_P(DriverPracticeTest, SelectChoosesAndTypesTheAnswer) {
  struct Case {
    std::string question;
    std::string answer;
    std::string message;
    std::vector<std::string> selected;                        // choice ids then selected
    std::vector<std::pair<std::string, std::string>> values;  // box ids and their text
  };
  const Case cases[] = {
      {kQ1, "B. Carbon dioxide", "Chose “B. Carbon dioxide”" + kIn, {"q1b"}, {}},
      {kQ2, "The correct answers are: A and C.", "Chose “A. 2” and “C. 5”" + kIn, {"q2a", "q2c"}, {}},
      {kQ3,
       "1. photosynthesis 2. chloroplasts",
       "Typed “photosynthesis” and “chloroplasts”" + kIn,
       {},
       {{"q3b1", "photosynthesis"}, {"q3b2", "chloroplasts"}}},
      {kQ4, "C", "Chose “C. Rome”" + kIn, {"q4c"}, {}},
      {kQ5, "100 degrees", "Typed “100”" + kIn, {}, {{"q5b1", "100"}}},
      {kQ6,
       "Sunlight scatters off the air.\n\nBlue light   scatters most.",
       "Wrote the answer, 9 words," + kIn,
       {},
       {{"q6essay", "Sunlight scatters off the air.\n\nBlue light scatters most."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    Desk fresh(ThroughTree());
    auto page = fresh.Practice(Layout());
    ASSERT_TRUE(page);
    auto d = fresh.NewDriver();
    auto r = d->Select(c.question, c.answer);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.message);
    for (const auto& id : c.selected) EXPECT_TRUE(page->Selected(id)) << id;
    for (const auto& [id, value] : c.values) EXPECT_EQ(page->Value(id), value) << id;
  }
}

TEST_P(DriverPracticeTest, WalkShowsEveryQuestionAndFinishes) {
  auto bundle = desk.Bundle();
  auto seen = std::make_shared<SeenReader>(bundle.pages);
  bundle.pages = seen;
  Driver d({}, bundle);
  Reports reports;
  ASSERT_TRUE(d.Walk(reports.Func()));
  const auto end = reports.WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->starts_with("Finished: reached the end of the test after ")) << *end;

  // Each step was reported while running, numbered from 1.
  const auto all = reports.All();
  ASSERT_GE(all.size(), 2u);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_TRUE(all[i].first);
    EXPECT_TRUE(all[i].second.starts_with(fmt::format("Step {}: ", i + 1))) << all[i].second;
  }
  EXPECT_EQ(*end, fmt::format("Finished: reached the end of the test after {} steps", all.size() - 1));

  const auto shown = seen->Seen();
  for (const char* q : {"Which gas do plants take in from the air?",
                        "Which of these are prime numbers? Select all that apply.", "Plants make their food by",
                        "What is the capital of France?", "Water boils at", "Explain why the sky looks blue."})
    EXPECT_TRUE(shown.contains(q)) << q;
  // Where each layout's walk leaves the page.
  const std::map<std::string, std::function<bool(platform::sim::PageModel&)>> ends{
      {"long-scroll", [](auto& p) { return p.Scroll() > 0; }},
      {"one-at-a-time", [](auto& p) { return p.PageNumber() == 6; }},
      {"sidebar", [](auto& p) { return p.Scroll("main") > 0 && p.Scroll() == 0; }},
      {"tabs", [](auto& p) { return p.Selected("tab3"); }},
      {"accordion", [](auto& p) { return p.Expanded("h1") && p.Expanded("h6"); }},
      {"load-more", [](auto& p) { return p.Batches() == 3; }},
  };
  EXPECT_TRUE(ends.at(Layout())(*desk.page));

  // The browser is free again.
  EXPECT_FALSE(d.Walking());
  EXPECT_TRUE(d.Find(kQ1));
}

// When the page cannot be read, Find types a snippet of the question into the
// browser's find bar, which brings what it matches into view when the page
// shows it at all.
TEST(DriverFindBarTest, FindFallsBackToTheFindBarOnEveryLayout) {
  struct Case {
    std::string layout;
    std::string question;
    std::string snippet;
    std::string shown;  // what the find bar brings into view; empty when it finds nothing
  };
  const Case cases[] = {
      {"long-scroll", kQ5, "degrees Celsius at sea level", "degrees Celsius at sea level."},
      {"one-at-a-time", kQ1, "Which gas do plants take in", "Which gas do plants take in from the air?"},
      {"sidebar", kQ6, "Explain why the sky looks blue", "Explain why the sky looks blue."},
      {"tabs", kQ2, "Which of these are prime numbers", "Which of these are prime numbers? Select all that apply."},
      {"accordion", kQ4, "What is the capital of France", ""},  // collapsed: nothing to find
      {"load-more", kQ2, "Which of these are prime numbers",
       "Which of these are prime numbers? Select all that apply."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    Desk desk;
    ASSERT_TRUE(desk.Practice(c.layout));
    const std::int32_t scrolled = desk.page->Scroll();

    desk.m->Fail(platform::sim::Call::kReadPage, base::Error("the page has no accessible document"));
    auto d = desk.NewDriver();
    auto r = d->Find(c.question);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, std::string("Searched ") + kQuotedTitle + " for “" + c.snippet +
                      "” (the page could not be read, so this used the browser's find)");
    EXPECT_EQ(desk.page->FindText(), c.snippet);
    EXPECT_FALSE(desk.page->FindOpen());

    desk.m->ClearFailure(platform::sim::Call::kReadPage);
    if (c.shown.empty()) {
      EXPECT_EQ(desk.page->Scroll(), scrolled);
    } else {
      EXPECT_TRUE(desk.Shows(c.shown));
    }
  }
}

}  // namespace
}  // namespace zelt::browser
