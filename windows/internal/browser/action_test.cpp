#include "windows/internal/browser/action_internal.h"

#include <gtest/gtest.h>

namespace zelt::browser {
namespace {

const Rect kActionView{{0, 100}, {1000, 700}};

Element At(Rect r, ControlType type = kText, std::string name = "x") {
  Element e;
  e.Name = std::move(name);
  e.Type = type;
  e.Rect = r;
  e.Enabled = true;
  return e;
}

TEST(BrowserActionTest, InViewMeansWholeInHeightAndPartlyAcross) {
  struct Case {
    std::string name;
    Element e;
    bool want;
  };
  Element off = At({{10, 200}, {100, 220}});
  off.Offscreen = true;
  const Case cases[] = {
      {"inside", At({{10, 200}, {100, 220}}), true},
      {"touching top and bottom", At({{10, 100}, {100, 700}}), true},
      {"one pixel above the top", At({{10, 99}, {100, 120}}), false},
      {"one pixel below the bottom", At({{10, 680}, {100, 701}}), false},
      {"sticking out on the left", At({{-50, 200}, {1, 220}}), true},
      {"ending at the left edge", At({{-50, 200}, {0, 220}}), false},
      {"starting at the right edge", At({{1000, 200}, {1100, 220}}), false},
      {"off-screen", off, false},
      {"empty", At({{10, 200}, {10, 220}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inView(kActionView, c.e), c.want);
  }
}

TEST(BrowserActionTest, TheSignatureHoldsTheVisibleTextsAndTheirHeights) {
  const std::vector<Element> page{
      At({{10, 120}, {300, 140}}, kText, "Question 1"),
      At({{10, 150}, {300, 170}}, kButton, "Next"),
      At({{10, 690}, {300, 720}}, kText, "cut off"),
      At({{10, 300}, {300, 320}}, kText, "A;B@3"),
  };
  EXPECT_EQ(signature(kActionView, page), "Question 1@120;A;B@3@300;");
  std::vector<Element> scrolled = page;
  for (auto& e : scrolled) {
    e.Rect.min.y -= 10;
    e.Rect.max.y -= 10;
  }
  EXPECT_NE(signature(kActionView, scrolled), signature(kActionView, page));
  EXPECT_EQ(signature(kActionView, {}), "");
}

TEST(BrowserActionTest, QuotesCollapseAndCutPageTexts) {
  EXPECT_EQ(quote("  Next\n  question  "), "“Next question”");
  EXPECT_EQ(quote(""), "“”");
  EXPECT_EQ(quote(std::string(40, 'a')), "“" + std::string(40, 'a') + "”");
  EXPECT_EQ(quote(std::string(41, 'a')), "“" + std::string(40, 'a') + "…”");
  // Forty characters, not bytes.
  std::string accents;
  for (int i = 0; i < 41; ++i) accents += "é";
  EXPECT_EQ(quote(accents), "“" + accents.substr(0, 80) + "…”");
}

TEST(BrowserActionTest, FirstLineIsBeforeTheFirstBreak) {
  EXPECT_EQ(firstLine("B\nbecause it is"), "B");
  EXPECT_EQ(firstLine("one line"), "one line");
  EXPECT_EQ(firstLine("\nsecond"), "");
}

}  // namespace
}  // namespace zelt::browser
