#include "windows/internal/platform/sim/screen_script.h"

#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "windows/internal/platform/platform.h"
#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/platform/sim/manual_clock.h"
#include "windows/internal/platform/sim/testing/colours.h"

namespace zelt::platform::sim {
namespace {

using namespace std::chrono_literals;

using namespace colours;
constexpr Bgra kNavy{0x80, 0x20, 0x10, 255};  // "#102080"

TEST(ScreenScriptTest, ReadsDisplaysAndStepsWithTheirDefaults) {
  auto got = ParseScreenScript(R"({
    "displays": [
      {"bounds": [0, 0, 8, 4], "paint": {"fill": "#102080", "blocks": [{"rect": [6, 2, 5, 5], "fill": "#FFffff"}]}},
      {"name": "right", "bounds": [8, -2, 4, 4], "primary": true}
    ],
    "steps": [{"paint": {}}, {"after_ms": 1500, "display": 1, "paint": {"fill": "#ff0000"}}]
  })");
  ASSERT_TRUE(got) << got.error().Text();
  const ScreenScript want{
      {{{R"(\\.\DISPLAY1)", {{0, 0}, {8, 4}}, false}, {kNavy, {{{{6, 2}, {11, 7}}, kWhite}}}},
       {{"right", {{8, -2}, {12, 2}}, true}, {}}},
      {{0ms, 0, {}}, {1500ms, 1, {kRed, {}}}}};
  EXPECT_EQ(*got, want);

  auto unmarked = ParseScreenScript(R"({"displays": [{"bounds": [0, 0, 1, 1]}, {"bounds": [1, 0, 1, 1]}]})");
  ASSERT_TRUE(unmarked);
  EXPECT_TRUE(unmarked->displays[0].display.primary);
  EXPECT_FALSE(unmarked->displays[1].display.primary);
  EXPECT_EQ(unmarked->displays[1].display.name, R"(\\.\DISPLAY2)");
}

TEST(ScreenScriptTest, ABadScriptNamesTheFieldAtFault) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "not JSON: "},
      {R"({"displays": [)", "not JSON: "},
      {R"({"displays": [{"bounds": [0, 0, 1e4674, 1]}]})", "not JSON: number overflow parsing '1e4674'"},
      {"[]", "want an object"},
      {R"({"display": []})", R"(unknown field "display")"},
      {R"({})", "displays: want a list of at least one display"},
      {R"({"displays": []})", "displays: want a list of at least one display"},
      {R"({"displays": [{}]})", R"(displays[0]: want "bounds")"},
      {R"({"displays": [{"bounds": [0, 0, 10, 10], "colour": "#ffffff"}]})", R"(displays[0]: unknown field "colour")"},
      {R"({"displays": [{"bounds": [0, 0, 10]}]})", "displays[0].bounds: want [x, y, width, height]"},
      {R"({"displays": [{"bounds": [0, 0, 0, 10]}]})", "displays[0].bounds[2]: 0 is out of range"},
      {R"({"displays": [{"bounds": [0, 0, 1.5, 10]}]})", "displays[0].bounds[2]: want a whole number"},
      {R"({"displays": [{"bounds": [0, 0, 18446744073709551615, 10]}]})", "displays[0].bounds[2]: 18446744073709551615 is out of range"},
      {R"({"displays": [{"bounds": [0, 0, 32768, 32768]}]})", "displays[0].bounds: 32768x32768 is too large"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "name": ""}]})", "displays[0].name: want a non-empty text"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "primary": 1}]})", "displays[0].primary: want true or false"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "primary": true}, {"bounds": [1, 0, 1, 1], "primary": true}]})",
       "displays: 2 are marked primary"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "paint": {"fill": "white"}}]})",
       R"(displays[0].paint.fill: want a colour "#rrggbb")"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "paint": {"fill": "#12345g"}}]})",
       R"(displays[0].paint.fill: want a colour "#rrggbb")"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "paint": {"blocks": [{"rect": [0, 0, 1, 1]}]}}]})",
       R"(displays[0].paint.blocks[0]: want "rect" and "fill")"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1], "paint": {"blocks": [{"rect": [0, 0, 1, 1], "fill": "#000000", "z": 1}]}}]})",
       R"(displays[0].paint.blocks[0]: unknown field "z")"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1]}], "steps": {}})", "steps: want a list"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1]}], "steps": [{"after_ms": 10}]})", R"(steps[0]: want "paint")"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1]}], "steps": [{"paint": {}, "after": 10}]})",
       R"(steps[0]: unknown field "after")"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1]}], "steps": [{"paint": {}, "after_ms": -1}]})",
       "steps[0].after_ms: -1 is out of range"},
      {R"({"displays": [{"bounds": [0, 0, 1, 1]}], "steps": [{"paint": {}, "display": 1}]})",
       "steps[0].display: 1 is out of range (0 to 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseScreenScript(c.text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

TEST(ScreenScriptTest, BlocksAreDrawnInOrderAndCutToTheDisplay) {
  const Paint p{kNavy, {{{{-2, -2}, {2, 1}}, kWhite}, {{{1, 0}, {9, 9}}, kRed}}};
  const Image img = p.Render({4, 3});
  ASSERT_EQ(img.width, 4);
  ASSERT_EQ(img.height, 3);
  const char* want[] = {"WRRR", "NRRR", "NRRR"};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      const Bgra colour = want[y][x] == 'W' ? kWhite : want[y][x] == 'R' ? kRed : kNavy;
      EXPECT_EQ(img.At(x, y), colour) << x << "," << y;
    }
  }
}

// Each step waits its time from when the screen before it was first looked
// at, so a screen stays up that long however late the first look comes.
TEST(ScreenScriptTest, StepsAreShownInTurnAsTheScreenIsLookedAt) {
  auto clock = std::make_shared<ManualClock>();
  Machine m(clock);
  auto script = ParseScreenScript(R"({
    "displays": [{"bounds": [0, 0, 2, 2], "paint": {"fill": "#ffffff"}}, {"bounds": [2, 0, 2, 2]}],
    "steps": [{"after_ms": 1000, "paint": {"fill": "#102080"}},
              {"after_ms": 0, "display": 1, "paint": {"fill": "#ff0000"}},
              {"after_ms": 500, "paint": {}}]
  })");
  ASSERT_TRUE(script) << script.error().Text();
  ASSERT_TRUE(ApplyScreenScript(m, *script));
  auto looks = [&] {
    auto img = m.CopyDesktop({{0, 0}, {4, 2}});
    EXPECT_TRUE(img);
    return std::pair{img->At(0, 0), img->At(2, 0)};
  };
  auto displays = m.Displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_TRUE((*displays)[0].primary);

  clock->Advance(1h);  // time before the first look does not count
  EXPECT_EQ(looks(), std::pair(kWhite, kBlack));
  clock->Advance(999ms);
  EXPECT_EQ(looks(), std::pair(kWhite, kBlack));
  clock->Advance(1ms);
  // The second step waits nothing, so both show at this look.
  EXPECT_EQ(looks(), std::pair(kNavy, kRed));
  clock->Advance(499ms);
  EXPECT_EQ(looks(), std::pair(kNavy, kRed));
  clock->Advance(10s);
  EXPECT_EQ(looks(), std::pair(kBlack, kRed));
  clock->Advance(10s);
  EXPECT_EQ(looks(), std::pair(kBlack, kRed));
}

// The sim backend as the program opens it, from the file ZELT_SIM_SCREEN names.
class SimScreenVariableTest : public ::testing::Test {
 protected:
  zelt::testkit::TempDir tmp_{"zelt-script"};
  const std::string dir_ = tmp_.Path();
  zelt::testkit::ScopedEnv script_{"ZELT_SIM_SCREEN", std::nullopt};
};

TEST_F(SimScreenVariableTest, OpensTheScriptedScreenOrSaysWhichFileIsWrong) {
  const std::string good = dir_ + "/good.json", bad = dir_ + "/bad.json", missing = dir_ + "/none.json";
  ASSERT_TRUE(base::WriteFile(good, R"({"displays": [{"bounds": [0, 0, 3, 2], "paint": {"fill": "#ff0000"}}]})"));
  ASSERT_TRUE(base::WriteFile(bad, R"({"displays": [{"bounds": [0, 0, 3, 2], "fill": "#ff0000"}]})"));

  ::setenv("ZELT_SIM_SCREEN", good.c_str(), 1);
  auto p = Open("sim");
  ASSERT_TRUE(p) << p.error().Text();
  auto displays = p->screen->Displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].bounds, (Rect{{0, 0}, {3, 2}}));
  auto img = p->screen->CopyDesktop({{0, 0}, {3, 2}});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->At(2, 1), kRed);

  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {bad, "ZELT_SIM_SCREEN \"" + bad + "\": displays[0]: unknown field \"fill\""},
      {missing, "ZELT_SIM_SCREEN \"" + missing + "\": open " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    ::setenv("ZELT_SIM_SCREEN", c.path.c_str(), 1);
    auto failed = Open("sim");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), c.want);
  }

  ::setenv("ZELT_SIM_SCREEN", "", 1);
  auto plain = Open("sim");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->screen->VirtualDesktop(), (Rect{{0, 0}, {1920, 1080}}));
}

}  // namespace
}  // namespace zelt::platform::sim
