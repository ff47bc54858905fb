/*
 * Walks scripted pages through PageModel the way a driver would: read the page, take an element's
 * rectangle, send raw mouse or key events there, then check the state by id. The first tests call
 * the model directly with a pointer position; the fixture class at the end sends the same kinds of
 * events through a Machine, which decides what window gets them. Rectangles are screen positions
 * at the moment of the read, so an element must be read again after a scroll or a change of layout
 * before it is clicked.
 */
#include "windows/internal/platform/sim/page_model.h"

#include <gtest/gtest.h>

#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/platform/sim/manual_clock.h"

namespace zelt::platform::sim {
namespace {

// Tells a question's heading from a link of the same name, as in the sidebar page, where a lookup
// by name alone finds the link first.
constexpr std::int32_t kText = 50020;

// The path is relative, so the tests depend on the working directory. A failed load is reported
// here but cannot end the test from a function that returns a value; callers get null and must
// stop with ASSERT_NE before using it.
std::shared_ptr<PageModel> Fixture(const std::string& name) {
  auto m = PageModel::Load("sim/pages/" + name);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : nullptr;
}

std::shared_ptr<PageModel> FromJSON(std::string_view json) {
  auto m = PageModel::FromJSON(json);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : nullptr;
}

// The shown element of that name; a test failure when there is none.
PageElement Named(PageModel& m, std::string_view name) {
  // The first match in page order wins, so a name used twice yields the earlier element. The loop
  // binds to a member of the temporary Page, which keeps that Page alive until the loop ends.
  for (const auto& e : m.Read().elements)
    if (e.name == name) return e;
  ADD_FAILURE() << "no element named " << name;
  // ADD_FAILURE does not stop the test, so a default element is handed back and the caller runs on
  // with it.
  return {};
}

bool Shows(PageModel& m, std::string_view name) {
  for (const auto& e : m.Read().elements)
    if (e.name == name) return true;
  return false;
}

// Rounds toward zero: {116, 60} to {584, 80} gives {350, 70}.
Point Middle(const Rect& r) { return {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2}; }

// Both halves go to the same point because the model acts on the release, and then only over the
// element that was pressed.
void Click(PageModel& m, Point p) {
  m.Mouse({0, 0, 0, kMouseLeftDown}, p);
  m.Mouse({0, 0, 0, kMouseLeftUp}, p);
}

void ClickOn(PageModel& m, std::string_view name) { Click(m, Middle(Named(m, name).rect)); }

// Positive notches turn downward, against the sign of the wheel data, where down is negative. At
// 100 pixels a notch, 3 sends -3 * kWheelDelta and scrolls the content by 300.
void Wheel(PageModel& m, Point p, int notches) { m.Mouse({0, 0, -kWheelDelta * notches, kMouseWheel}, p); }

// Sends UTF-16 units, not characters. An emoji such as U+1F600 goes out as D83D down, D83D up,
// DE00 down, DE00 up, so the model has to keep the first half across a key-up to join the two.
void Type(PageModel& m, std::u16string_view units) {
  for (char16_t u : units) {
    m.Key({0, static_cast<std::uint16_t>(u), kKeyUnicode});
    m.Key({0, static_cast<std::uint16_t>(u), kKeyUnicode | kKeyUp});
  }
}

// Sends a virtual key without the Unicode flag, so the model sees a key and not a character to
// type.
void Press(PageModel& m, std::uint16_t vk, bool up) { m.Key({vk, 0, up ? kKeyUp : 0u}); }

// 0x11 is the Ctrl key, and letter keys have the code of their capital. The A must go down while
// Ctrl is held; the final release matters too, or later keys would still count as Ctrl
// combinations.
void SelectAll(PageModel& m) {
  Press(m, 0x11, false);
  Press(m, 'A', false);
  Press(m, 'A', true);
  Press(m, 0x11, true);
}

TEST(PlatformPageModelTest, BadDescriptionsAreRefusedWithWhatIsWrong) {
  struct Case {
    std::string json;
    std::string want;  // the error's start
  };
  // Element numbers in the messages count from 1. Where the JSON library words the error, the
  // expected text stops at the kind of exception, since the rest is the library's own.
  const Case cases[] = {
      {"not json", "reading the page: [json.exception.parse_error"},
      {R"({"views": []})", R"(reading the page: the page: unknown key "views")"},
      {R"({"view": [0, 0, 10]})", "reading the page: the view needs four numbers: left, top, right, bottom"},
      {R"({"view": [0, 0, 0, 10]})", "reading the page: the view is empty"},
      {R"({"elements": {}})", "reading the page: the elements are not a list"},
      {R"({"elements": [{"name": "x"}]})", "reading the page: element 1: no type"},
      {R"({"elements": [{"type": "slider"}]})", R"(reading the page: element 1: unknown type "slider")"},
      {R"({"elements": [{"type": "text", "colour": "red"}]})", R"(reading the page: element 1: unknown key "colour")"},
      {R"({"elements": [{"type": "text", "h": "tall"}]})", "reading the page: [json.exception.type_error"},
      {R"({"elements": [{"type": "button", "name": "Next"}, {"type": "button", "name": "Next"}]})",
       R"(reading the page: element 2: the id "Next" is taken)"},
      {R"({"elements": [{"type": "text", "id": "t"}, {"type": "text", "in": "t"}]})",
       R"(reading the page: element 2: no pane "t" before it)"},
      {R"({"elements": [{"type": "text", "in": "later"}, {"type": "pane", "id": "later"}]})",
       R"(reading the page: element 1: no pane "later" before it)"},
      {R"({"elements": [{"type": "text", "when": {"tab": "nowhere"}}]})",
       R"(reading the page: element 1: no element "nowhere")"},
      {R"({"elements": [{"type": "text", "id": "t"}, {"type": "text", "when": {"open": "t"}}]})",
       R"(reading the page: element 2: "t" cannot open)"},
      {R"({"elements": [{"type": "text", "when": {"page": 0}}]})",
       "reading the page: element 1: pages and batches count from 1"},
      {R"({"elements": [{"type": "text", "when": {"colour": 1}}]})",
       R"(reading the page: element 1: when: unknown key "colour")"},
      {R"({"elements": [{"type": "link", "do": "page"}]})",
       R"(reading the page: element 1: a page link needs a page "to" from 1)"},
      {R"({"elements": [{"type": "link", "do": "jump"}]})", R"(reading the page: element 1: a jump needs a "target")"},
      {R"({"elements": [{"type": "link", "do": "fly"}]})", R"(reading the page: element 1: unknown action "fly")"},
      {R"({"notch": 0})", "reading the page: a notch must scroll at least one pixel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = PageModel::FromJSON(c.json);
    ASSERT_FALSE(m);
    // Compares just as many characters as the case gives, so a message may go on after the
    // expected start.
    EXPECT_EQ(m.error().Text().substr(0, c.want.size()), c.want) << m.error().Text();
  }
  auto missing = PageModel::Load("sim/pages/no-such-page.json");
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(missing.error().Text().rfind(R"(reading the page "sim/pages/no-such-page.json": )", 0), 0u)
      << missing.error().Text();
}

TEST(PlatformPageModelTest, EveryPracticeLayoutLoads) {
  for (const char* name : {"long-scroll.json", "one-at-a-time.json", "sidebar.json", "tabs.json", "accordion.json",
                           "load-more.json"}) {
    SCOPED_TRACE(name);
    auto m = Fixture(name);
    ASSERT_NE(m, nullptr);
    const Page page = m->Read();
    EXPECT_EQ(page.document, (Rect{{0, 80}, {1280, 800}}));
    EXPECT_GT(page.elements.size(), 4u);
  }
}

TEST(PlatformPageModelTest, RowsStackAndInlineElementsShareTheirRow) {
  // The odd view origin and gap make a missing offset show in every expected rectangle. The fourth
  // element needs page 2 while page 1 is shown, so four of the five are read.
  auto m = FromJSON(R"({"view": [100, 50, 600, 450], "gap": 10, "elements": [
      {"type": "text", "name": "first", "h": 20},
      {"type": "text", "name": "second", "x": 40, "w": 100},
      {"type": "edit", "name": "box", "x": 150, "w": 80, "h": 30, "inline": true},
      {"type": "text", "name": "hidden", "when": {"page": 2}},
      {"type": "text", "name": "third"}]})");
  ASSERT_NE(m, nullptr);
  const auto els = m->Read().elements;
  ASSERT_EQ(els.size(), 4u);
  // Left 100 + 16, top 50 + 10, right 600 - 16 by the default width, bottom 60 + 20.
  EXPECT_EQ(els[0].rect, (Rect{{116, 60}, {584, 80}}));
  // The next row starts one gap below the first, at 80 + 10; the default height of 24 ends it at
  // 114.
  EXPECT_EQ(els[1].rect, (Rect{{140, 90}, {240, 114}}));
  // An inline element keeps the row's top of 90, and its x counts from the container's left edge,
  // not from the element before it: 100 + 150.
  EXPECT_EQ(els[2].rect, (Rect{{250, 90}, {330, 120}}));
  // A hidden element takes no room; the row after the tallest of a row.
  EXPECT_EQ(els[3].name, "third");
  // The row above ends with its tallest element at 120, not at 114, so this one starts at 120 +
  // 10.
  EXPECT_EQ(els[3].rect, (Rect{{116, 130}, {584, 154}}));
  for (const auto& e : els) {
    EXPECT_FALSE(e.offscreen);
    EXPECT_TRUE(e.enabled);
    EXPECT_EQ(e.focused, false);
    EXPECT_FALSE(e.selected.has_value());
    EXPECT_FALSE(e.expand_state.has_value());
  }
}

TEST(PlatformPageModelTest, TheWindowScrollsByNotchesWithinItsContent) {
  auto m = Fixture("long-scroll.json");
  ASSERT_NE(m, nullptr);
  const Point over{640, 400};
  const Rect title = Named(*m, "Practice test: every question on one page").rect;
  // The 12 is this page's gap, left above the first row and again below the last one.
  EXPECT_EQ(title.min.y, 80 + 12);

  Wheel(*m, over, 3);
  EXPECT_EQ(m->Scroll(), 300);
  const PageElement moved = Named(*m, "Practice test: every question on one page");
  EXPECT_EQ(moved.rect.min.y, title.min.y - 300);
  EXPECT_TRUE(moved.offscreen);

  // Five notches up from 300 would give -200; the scroll stops at 0.
  Wheel(*m, over, -5);
  EXPECT_EQ(m->Scroll(), 0);
  // Far more than the page holds, so the scroll is cut to the end of the content, which the next
  // check measures.
  Wheel(*m, over, 50);
  const Rect submit = Named(*m, "Submit answers").rect;
  EXPECT_EQ(submit.max.y + 12, 800);  // the end of the content at the view's bottom
  EXPECT_FALSE(Named(*m, "Submit answers").offscreen);

  // The wheel outside the view turns nothing.
  const std::int32_t at = m->Scroll();
  // y 40 lies above the view, which begins at 80.
  Wheel(*m, {640, 40}, -3);
  EXPECT_EQ(m->Scroll(), at);
}

TEST(PlatformPageModelTest, ClicksChooseOptions) {
  auto m = Fixture("long-scroll.json");
  ASSERT_NE(m, nullptr);
  ClickOn(*m, "B. Carbon dioxide");
  EXPECT_TRUE(m->Selected("q1b"));
  ClickOn(*m, "C. Nitrogen");
  // Choosing one radio button clears the other of its group without a click on it.
  EXPECT_FALSE(m->Selected("q1b"));
  EXPECT_TRUE(m->Selected("q1c"));
  EXPECT_EQ(Named(*m, "C. Nitrogen").selected, true);
  EXPECT_EQ(Named(*m, "B. Carbon dioxide").selected, false);

  // Check boxes toggle, and report a toggle state rather than a selection.
  Wheel(*m, {640, 400}, 4);
  ClickOn(*m, "A. 2");
  ClickOn(*m, "C. 5");
  // The second click on the same box turns it off again, yet both clicks stay in the record
  // checked below.
  ClickOn(*m, "C. 5");
  EXPECT_TRUE(m->Selected("q2a"));
  EXPECT_FALSE(m->Selected("q2c"));
  EXPECT_EQ(Named(*m, "A. 2").toggle_state, 1);
  EXPECT_FALSE(Named(*m, "A. 2").selected.has_value());

  // Another question's group is left alone.
  EXPECT_TRUE(m->Selected("q1c"));
  EXPECT_EQ(m->Clicked(), (std::vector<std::string>{"q1b", "q1c", "q2a", "q2c", "q2c"}));
}

TEST(PlatformPageModelTest, AClickActsOnlyWhereTheButtonWentDown) {
  auto m = Fixture("long-scroll.json");
  ASSERT_NE(m, nullptr);
  m->Mouse({0, 0, 0, kMouseLeftDown}, Middle(Named(*m, "A. Oxygen").rect));
  // Released over another element than the one pressed: neither is chosen and nothing is recorded.
  m->Mouse({0, 0, 0, kMouseLeftUp}, Middle(Named(*m, "B. Carbon dioxide").rect));
  EXPECT_FALSE(m->Selected("q1a"));
  EXPECT_FALSE(m->Selected("q1b"));
  EXPECT_TRUE(m->Clicked().empty());
}

TEST(PlatformPageModelTest, BoxesTakeTheFocusAndTheTypedText) {
  auto m = Fixture("long-scroll.json");
  ASSERT_NE(m, nullptr);
  // The boxes and the submit button used below are reached from the bottom of the page.
  Wheel(*m, {640, 400}, 50);
  ClickOn(*m, "Blank 1");
  EXPECT_EQ(m->Focus(), "q3b1");
  EXPECT_EQ(Named(*m, "Blank 1").focused, true);
  Type(*m, u"photo");
  // Without the selection the box would end up with "photophotosynthesis" and the emoji.
  SelectAll(*m);
  Type(*m, u"photosynthesis 😀");
  // Enter comes as a virtual key, not as a character, so the model decides by the kind of box what
  // it means; the multiline box below turns the same key into a line feed.
  Press(*m, 0x0D, false);  // Enter adds nothing to a one-line box
  Press(*m, 0x0D, true);
  EXPECT_EQ(m->Value("q3b1"), "photosynthesis 😀");

  ClickOn(*m, "Your answer");
  Type(*m, u"Light");
  Press(*m, 0x0D, false);
  Press(*m, 0x0D, true);
  Type(*m, u"scatters.");
  EXPECT_EQ(m->Value("q6essay"), "Light\nscatters.");

  // A click on nothing takes the focus away, and typing then goes nowhere;
  // nor does it fill anything but a box.
  Click(*m, {1270, 790});
  EXPECT_EQ(m->Focus(), "");
  Type(*m, u"lost");
  // A button takes the focus as well, so this shows that focus alone does not make an element
  // accept text.
  ClickOn(*m, "Submit answers");
  EXPECT_EQ(m->Focus(), "submit");
  EXPECT_EQ(Named(*m, "Submit answers").focused, true);
  Type(*m, u"lost");
  EXPECT_EQ(m->Value("q6essay"), "Light\nscatters.");
  EXPECT_EQ(m->Value("q3b1"), "photosynthesis 😀");
  EXPECT_EQ(m->Value("submit"), "");
}

TEST(PlatformPageModelTest, PagesTurnByNextPreviousAndTheGrid) {
  auto m = Fixture("one-at-a-time.json");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->PageNumber(), 1);
  EXPECT_TRUE(Shows(*m, "Which gas do plants take in from the air?"));
  EXPECT_FALSE(Named(*m, "Previous").enabled);
  // The button is disabled on page 1, so the click must not turn the page to 0.
  ClickOn(*m, "Previous");
  EXPECT_EQ(m->PageNumber(), 1);

  ClickOn(*m, "Next");
  EXPECT_EQ(m->PageNumber(), 2);
  EXPECT_FALSE(Shows(*m, "Which gas do plants take in from the air?"));
  EXPECT_TRUE(Shows(*m, "Which of these are prime numbers? Select all that apply."));
  EXPECT_TRUE(Named(*m, "Previous").enabled);

  // Jumps from page 2 straight to the last page, where it is the turn of "Next" to be disabled.
  ClickOn(*m, "6");
  EXPECT_EQ(m->PageNumber(), 6);
  EXPECT_TRUE(Shows(*m, "Explain why the sky looks blue."));
  EXPECT_FALSE(Named(*m, "Next").enabled);
  ClickOn(*m, "Next");
  EXPECT_EQ(m->PageNumber(), 6);
  ClickOn(*m, "Previous");
  EXPECT_EQ(m->PageNumber(), 5);

  ClickOn(*m, "Flag for review");
  EXPECT_EQ(m->Clicked().back(), "flag");
}

TEST(PlatformPageModelTest, APaneScrollsWhileTheWindowStays) {
  auto m = Fixture("sidebar.json");
  ASSERT_NE(m, nullptr);
  // Kept to show later that scrolling the main pane does not move the rows of the list.
  const Rect pane = Named(*m, "Question 1").rect;  // the nav link comes first
  const Point overMain{800, 400};
  // Named would return the list's link, which has the same name, so the heading is picked by its
  // control type.
  const Rect heading6 = [&] {
    Rect r;
    for (const auto& e : m->Read().elements)
      if (e.name == "Question 6" && e.control_type == kText) r = e.rect;
    return r;
  }();
  // The heading starts below the view, so the link clicked at the end has to scroll to show it.
  EXPECT_GT(heading6.min.y, 800);

  Wheel(*m, overMain, 3);
  EXPECT_EQ(m->Scroll("main"), 300);
  EXPECT_EQ(m->Scroll(), 0);
  // A pane that cannot scroll keeps the turn to itself: neither the other pane nor the window
  // moves.
  Wheel(*m, {100, 400}, 3);  // over the list, whose rows fit
  EXPECT_EQ(m->Scroll("nav"), 0);
  EXPECT_EQ(m->Scroll("main"), 300);
  EXPECT_EQ(Named(*m, "Question 1").rect, pane);

  // Scrolled out of the pane, an element is off-screen although the view shows that height.
  Wheel(*m, overMain, 2);
  // The loop would pass without checking anything if the question were no longer listed; this flag
  // makes that a failure.
  bool seen = false;
  for (const auto& e : m->Read().elements) {
    if (e.name != "Which gas do plants take in from the air?") continue;
    seen = true;
    EXPECT_TRUE(e.offscreen);
    EXPECT_LT(e.rect.min.y, 80 + 12);
  }
  EXPECT_TRUE(seen);

  // A link of the list scrolls the pane to its question.
  Wheel(*m, overMain, -50);
  ClickOn(*m, "Question 6");
  EXPECT_GT(m->Scroll("main"), 0);
  for (const auto& e : m->Read().elements) {
    if (e.name == "Question 6" && e.control_type == kText) {
      EXPECT_FALSE(e.offscreen);
    }
  }
}

TEST(PlatformPageModelTest, TabsShowTheirOwnQuestions) {
  auto m = Fixture("tabs.json");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Named(*m, "Part 1").selected, true);
  EXPECT_EQ(Named(*m, "Part 2").selected, false);
  EXPECT_TRUE(Shows(*m, "Which gas do plants take in from the air?"));
  // Elements of a tab that is not selected are missing from the read altogether, not merely marked
  // off-screen.
  EXPECT_FALSE(Shows(*m, "Plants make their food by"));
  ClickOn(*m, "Part 2");
  EXPECT_TRUE(m->Selected("tab2"));
  EXPECT_FALSE(m->Selected("tab1"));
  EXPECT_FALSE(Shows(*m, "Which gas do plants take in from the air?"));
  EXPECT_TRUE(Shows(*m, "Plants make their food by"));
  EXPECT_TRUE(Shows(*m, "What is the capital of France?"));
}

TEST(PlatformPageModelTest, SectionsOpenOneByOneOrAllAtOnce) {
  auto m = Fixture("accordion.json");
  ASSERT_NE(m, nullptr);
  // 0 is collapsed and 1 is expanded.
  EXPECT_EQ(Named(*m, "Question 3").expand_state, 0);
  EXPECT_FALSE(Shows(*m, "Plants make their food by"));
  const std::int32_t below = Named(*m, "Question 4").rect.min.y;

  ClickOn(*m, "Question 3");
  EXPECT_EQ(Named(*m, "Question 3").expand_state, 1);
  EXPECT_TRUE(Shows(*m, "Plants make their food by"));
  EXPECT_GT(Named(*m, "Question 4").rect.min.y, below);  // opening pushes the rest down
  // Closes the section again, so that "Expand all" has to open it anew.
  ClickOn(*m, "Question 3");
  EXPECT_FALSE(m->Expanded("h3"));

  ClickOn(*m, "Expand all");
  for (const char* id : {"h1", "h2", "h3", "h4", "h5", "h6"}) EXPECT_TRUE(m->Expanded(id)) << id;
  EXPECT_TRUE(Shows(*m, "Explain why the sky looks blue."));
}

TEST(PlatformPageModelTest, QuestionsLoadByScrollingOrByTheButton) {
  auto m = Fixture("load-more.json");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Batches(), 1);
  EXPECT_FALSE(Shows(*m, "Plants make their food by"));
  ClickOn(*m, "Load more questions");
  EXPECT_EQ(m->Batches(), 2);
  EXPECT_TRUE(Shows(*m, "Plants make their food by"));
  EXPECT_FALSE(Shows(*m, "Explain why the sky looks blue."));

  // Turning down to the bottom brings the last batch, and the button goes.
  Wheel(*m, {640, 400}, 2);
  EXPECT_EQ(m->Batches(), 2);
  Wheel(*m, {640, 400}, 20);
  EXPECT_EQ(m->Batches(), 3);
  EXPECT_TRUE(Shows(*m, "Explain why the sky looks blue."));
  EXPECT_FALSE(Shows(*m, "Load more questions"));
  // With no batch left, turning at the bottom again leaves the count at 3.
  Wheel(*m, {640, 400}, 20);
  EXPECT_EQ(m->Batches(), 3);
}

// Whether the shown text element of that name lies wholly inside the view
// and, in a pane, is not clipped by it.
bool InView(PageModel& m, std::string_view name) {
  // One read supplies both the elements and the view, so they are compared as of the same moment.
  const Page page = m.Read();
  // The first text of that name decides. The height checks refuse an element cut by the view's
  // edge: one from 790 to 814 in a view ending at 800 does not count as in view.
  for (const auto& e : page.elements)
    if (e.name == name && e.control_type == kText)
      return !e.offscreen && e.rect.min.y >= page.document.min.y && e.rect.max.y <= page.document.max.y;
  return false;
}

// As with Ctrl+A, the letter has to go down between the press and the release of Ctrl.
void OpenFindBar(PageModel& m) {
  Press(m, 0x11, false);
  Press(m, 'F', false);
  Press(m, 'F', true);
  Press(m, 0x11, true);
}

TEST(PlatformPageModelTest, TheFindBarBringsTheFirstMatchIntoView) {
  auto m = Fixture("long-scroll.json");
  ASSERT_NE(m, nullptr);
  Wheel(*m, {640, 400}, 5);
  ClickOn(*m, "Blank 1");  // a focused box must not take what goes to the find bar
  ASSERT_EQ(m->Focus(), "q3b1");
  // Makes sure the question is out of view first, so that finding it later proves a scroll.
  ASSERT_FALSE(InView(*m, "Which gas do plants take in from the air?"));

  OpenFindBar(*m);
  EXPECT_TRUE(m->FindOpen());
  // The capitals differ from the page's text, which checks that case is ignored.
  Type(*m, u"WHICH gas");
  EXPECT_EQ(m->FindText(), "WHICH gas");
  EXPECT_TRUE(InView(*m, "Which gas do plants take in from the air?"));
  EXPECT_EQ(m->Value("q3b1"), "");

  // Ctrl+A selects the bar's text, so that typing replaces it; once the text
  // matches nothing, the page stays where the last match put it.
  SelectAll(*m);
  Type(*m, u"capital of");
  // Taken while the text still matches. The space typed next matches too, but the element is
  // already in view; from "capital of S" on nothing matches, so the position must hold.
  const std::int32_t at = m->Scroll();
  EXPECT_TRUE(InView(*m, "What is the capital of France?"));
  Type(*m, u" Spain");
  EXPECT_EQ(m->FindText(), "capital of Spain");
  EXPECT_EQ(m->Scroll(), at);

  // 0x1B is Escape. Closing the bar gives the keys back to the box because its focus was kept
  // while the bar was open.
  Press(*m, 0x1B, false);
  Press(*m, 0x1B, true);
  EXPECT_FALSE(m->FindOpen());
  Type(*m, u"42");
  EXPECT_EQ(m->Value("q3b1"), "42");  // the box has the keys again

  // Reopened, the bar holds its last text, selected.
  OpenFindBar(*m);
  EXPECT_EQ(m->FindText(), "capital of Spain");
  // Were the old text not selected, the bar would now hold "capital of Spainsky looks".
  Type(*m, u"sky looks");
  EXPECT_EQ(m->FindText(), "sky looks");
  EXPECT_TRUE(InView(*m, "Explain why the sky looks blue."));
}

TEST(PlatformPageModelTest, TheFindBarScrollsThePaneThatHoldsTheMatch) {
  auto m = Fixture("sidebar.json");
  ASSERT_NE(m, nullptr);
  OpenFindBar(*m);
  Type(*m, u"sky looks blue");
  EXPECT_GT(m->Scroll("main"), 0);
  // The match lies in a pane that fits the window, so the pane scrolls and the window does not.
  EXPECT_EQ(m->Scroll(), 0);
  EXPECT_TRUE(InView(*m, "Explain why the sky looks blue."));
}

// Puts the long page in a browser window of a simulated Machine and brings it to the front. Each
// test gets a new fixture object, so scroll, focus and clicks do not carry over.
class PlatformPageModelMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser = m->AddWindow({"Practice - Chrome", {{0, 0}, {1280, 800}}, "chrome.exe"});
    model = Fixture("long-scroll.json");
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the model
    // without checking it.
    ASSERT_NE(model, nullptr);
    m->AttachPageModel(browser, model);
    ASSERT_TRUE(m->SetForeground(browser));
  }

  // The button events carry no position, so the machine's cursor must be moved first; where it
  // stands decides the window and the point the click reaches.
  void ClickThrough(Point p) {
    m->MoveCursor(p);
    const InputEvent events[] = {MouseEvent{0, 0, 0, kMouseLeftDown}, MouseEvent{0, 0, 0, kMouseLeftUp}};
    m->Send(events);
  }

  // Members are built in the order they are declared, so the clock has to stay above the machine
  // that is made from it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Machine> m = std::make_shared<Machine>(clock);
  WindowId browser = 0;
  std::shared_ptr<PageModel> model;
};

TEST_F(PlatformPageModelMachineTest, TheModelServesReadsAfterQueuedOnes) {
  // The one queued result is used up by the first read; the second finds the queue empty and is
  // answered by the model.
  m->QueuePageReads(browser, {base::Errorf("could not read the page (0x80004005)")});
  EXPECT_FALSE(m->ReadPage(browser));
  auto read = m->ReadPage(browser);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, model->Read());
}

TEST_F(PlatformPageModelMachineTest, InputThroughTheMachineDrivesThePage) {
  ClickThrough(Middle(Named(*model, "D. Helium").rect));
  EXPECT_TRUE(model->Selected("q1d"));

  m->MoveCursor({640, 400});
  const InputEvent wheel[] = {MouseEvent{0, 0, -2 * kWheelDelta, kMouseWheel}};
  m->Send(wheel);
  EXPECT_EQ(model->Scroll(), 200);

  // Goes to the model directly, past the machine. This works because the window and the test share
  // one model object, and the box's rectangle is read after the scroll.
  Wheel(*model, {640, 400}, 50);
  ClickThrough(Middle(Named(*model, "Blank 1").rect));
  const InputEvent keys[] = {KeyEvent{0, 'o', kKeyUnicode}, KeyEvent{0, 'o', kKeyUnicode | kKeyUp},
                             KeyEvent{0, 'k', kKeyUnicode}, KeyEvent{0, 'k', kKeyUnicode | kKeyUp}};
  m->Send(keys);
  EXPECT_EQ(model->Value("q3b1"), "ok");
  EXPECT_EQ(m->ReadPage(browser)->elements, model->Read().elements);
}

TEST_F(PlatformPageModelMachineTest, KeysGoOnlyToTheForegroundWindow) {
  Wheel(*model, {640, 400}, 50);
  ClickThrough(Middle(Named(*model, "Blank 1").rect));
  // The page's box keeps its focus inside the model, so the machine's choice of window is what
  // must keep the typed x out of it.
  const WindowId notes = m->AddWindow({"Notes", {{0, 0}, {10, 10}}, "notepad.exe"});
  ASSERT_TRUE(m->SetForeground(notes));
  const InputEvent keys[] = {KeyEvent{0, 'x', kKeyUnicode}, KeyEvent{0, 'x', kKeyUnicode | kKeyUp}};
  m->Send(keys);
  EXPECT_EQ(model->Value("q3b1"), "");
}

TEST_F(PlatformPageModelMachineTest, MouseEventsGoToTheWindowUnderThePointer) {
  // A window in front covers the page where the option is.
  const Rect option = Named(*model, "A. Oxygen").rect;
  Window cover;
  cover.title = "Cover";
  cover.bounds = {{0, 0}, {1280, 800}};
  const WindowId front = m->AddWindow(cover);
  ASSERT_TRUE(m->SetForeground(front));
  ClickThrough(Middle(option));
  EXPECT_FALSE(model->Selected("q1a"));

  // Brings the page above the cover; the same click at the same point now reaches the option.
  ASSERT_TRUE(m->SetForeground(browser));
  ClickThrough(Middle(option));
  EXPECT_TRUE(model->Selected("q1a"));
}

TEST_F(PlatformPageModelMachineTest, OnlyTheEventsTheSystemTookReachThePage) {
  // A click needs both the press and the release, so a send cut short between them must choose
  // nothing and record nothing.
  m->CapInput(1, "blocked", 1);
  ClickThrough(Middle(Named(*model, "B. Carbon dioxide").rect));
  EXPECT_FALSE(model->Selected("q1b"));
  EXPECT_TRUE(model->Clicked().empty());
}

}  // namespace
}  // namespace zelt::platform::sim
