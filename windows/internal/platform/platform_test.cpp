#include "windows/internal/platform/platform.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "windows/internal/platform/testing/xvfb_fixture.h"

namespace zelt::platform {
namespace {

constexpr std::string_view kNoDesktop =
    "no desktop to run on: DISPLAY is not set; set DISPLAY to an X server, or ZELT_PLATFORM=sim for the simulated "
    "desktop";

// Open with ZELT_PLATFORM and DISPLAY set or unset for it.
base::Result<Platform> OpenWith(std::optional<std::string> platform, std::optional<std::string> display) {
  zelt::testkit::ScopedEnv p("ZELT_PLATFORM", std::move(platform)), d("DISPLAY", std::move(display));
  return Open();
}

TEST(PlatformOpenTest, PicksTheBackendThatZeltPlatformNames) {
  struct Case {
    std::optional<std::string> env;  // nullopt: unset
    std::string want_error;          // empty: opens sim
  };
  const Case cases[] = {
      {std::nullopt, std::string(kNoDesktop)},
      {"", std::string(kNoDesktop)},
      {"sim", ""},
      {"x11", "no X display: DISPLAY is not set"},
      {"win32", R"(ZELT_PLATFORM "win32": no such platform; choose sim or x11 (built: sim, x11))"},
      {"SIM", R"(ZELT_PLATFORM "SIM": no such platform; choose sim or x11 (built: sim, x11))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    auto p = OpenWith(c.env, std::nullopt);
    if (c.want_error.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->name, "sim");
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.want_error);
    }
  }
}

TEST(PlatformOpenTest, SimStandsInForADesktopOfOneDisplay) {
  auto p = Open("sim");
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(p->screen && p->desktop && p->input && p->pages && p->tray && p->power && p->sign_in && p->shell);
  EXPECT_EQ(p->clock, SystemClock());

  auto displays = p->screen->Displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_TRUE(displays->front().primary);
  EXPECT_EQ(displays->front().bounds, (Rect{{0, 0}, {1920, 1080}}));

  auto shot = p->screen->CopyDesktop(p->screen->VirtualDesktop());
  ASSERT_TRUE(shot) << shot.error().Text();
  EXPECT_EQ(shot->width, 1920);
  EXPECT_EQ(shot->height, 1080);
  EXPECT_TRUE(p->desktop->Windows().empty());
  EXPECT_FALSE(p->shell->TempDir().empty());
  auto exe = p->shell->ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_NE(exe->find("zelt_platform_test"), std::string::npos);
}

class PlatformX11Test : public x11::XvfbTest {
 protected:
  static void SetUpTestSuite() { StartServer({640, 480}); }
};

// The screen script describes a simulated screen only: a real display opens
// whatever it names.
TEST_F(PlatformX11Test, TheRealDisplayDoesNotReadTheSimScreenScript) {
  auto [sim, x11] = [] {
    zelt::testkit::ScopedEnv display("DISPLAY", XvfbTest::display());
    zelt::testkit::ScopedEnv script("ZELT_SIM_SCREEN", "/nonexistent/screen.json");
    auto sim = Open("sim");
    auto x11 = Open("x11");
    return std::pair(std::move(sim), std::move(x11));
  }();
  ASSERT_FALSE(sim);
  EXPECT_NE(sim.error().Text().find("ZELT_SIM_SCREEN \"/nonexistent/screen.json\""), std::string::npos)
      << sim.error().Text();
  ASSERT_TRUE(x11) << x11.error().Text();
  EXPECT_EQ(x11->name, "x11");
  auto displays = x11->screen->Displays();
  ASSERT_TRUE(displays) << displays.error().Text();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ(displays->front().bounds, (Rect{{0, 0}, {640, 480}}));
}

TEST_F(PlatformX11Test, ADisplayIsUsedUnlessZeltPlatformSaysOtherwise) {
  for (auto [platform, want] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "x11"},
                                {"", "x11"},
                                {"sim", "sim"}}) {
    auto p = OpenWith(platform, XvfbTest::display());
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->name, want);
  }
}

}  // namespace
}  // namespace zelt::platform
