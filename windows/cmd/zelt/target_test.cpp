#include "windows/cmd/zelt/target.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "windows/cmd/zelt/testing/captured_file.h"
#include "windows/internal/platform/sim/machine.h"

namespace zelt {
namespace {

using platform::Rect;

TEST(ResolveTargetTest, KeepsMonitorAndWindowAndReadsTheRegion) {
  struct Case {
    std::int64_t monitor;
    std::string window;
    std::string region;
    std::string want_error;  // empty: resolves
    Rect want_region;
  };
  const Case cases[] = {
      {0, "", "", "", {}},
      {-1, "Quiz", "", "", {}},
      {2, "Quiz", "10,20,300,200", "", {{10, 20}, {310, 220}}},
      {0, "", "10, 20, 300, 200", "", {{10, 20}, {310, 220}}},
      {0, "", " 10 ,\t20,300 ,200 ", "", {{10, 20}, {310, 220}}},
      {0, "", "-1920,-40,1920,1080", "", {{-1920, -40}, {0, 1040}}},
      {0, "", "+5,0,1,1", "", {{5, 0}, {6, 1}}},
      {0, "", "10,20,300", R"(-region wants x,y,width,height, not "10,20,300")", {}},
      {0, "", "1,2,3,4,5", R"(-region wants x,y,width,height, not "1,2,3,4,5")", {}},
      {0, "", ",,,", R"(-region: "" is not a number)", {}},
      {0, "", "x,20,300,200", R"(-region: "x" is not a number)", {}},
      {0, "", "10, y ,300,200", R"(-region: " y " is not a number)", {}},
      {0, "", "10,20,3.5,200", R"(-region: "3.5" is not a number)", {}},
      {0, "", "10,20,+-3,200", R"(-region: "+-3" is not a number)", {}},
      {0, "", "10,20,0,200", "-region: width and height must be positive", {}},
      {0, "", "10,20,300,-1", "-region: width and height must be positive", {}},
      {0, "", "0,0,99999999999,10", R"(-region: "99999999999" is not a number)", {}},
      {0, "", "2147483000,0,1000,10", "-region: the rectangle reaches past the desktop's coordinates", {}},
      {4294967297, "", "", "-monitor: 4294967297 is out of range", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    auto t = ResolveTarget(c.monitor, c.window, c.region);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Monitor, c.monitor);
    EXPECT_EQ(t->Window, c.window);
    EXPECT_EQ(t->Region, c.want_region);
  }
}

// What ListDisplays writes, read back from a memory stream.
std::string Listed(platform::Screen& screen, base::Result<void>* result) {
  testing::CapturedFile out;
  *result = ListDisplays(screen, out.get());
  return out.Text();
}

TEST(ListDisplaysTest, NumbersTheDisplaysLeftToRight) {
  platform::sim::Machine m(platform::SystemClock());
  m.AddDisplay({R"(\\.\DISPLAY1)", {{0, 0}, {2560, 1440}}, true});
  m.AddDisplay({R"(\\.\DISPLAY2)", {{-1280, 200}, {0, 1224}}, false});
  m.AddDisplay({"HDMI-1", {{2560, -300}, {102560, 99700}}, false});
  base::Result<void> r;
  EXPECT_EQ(Listed(m, &r),
            "Displays, left to right:\n"
            "  -monitor 1    1280x1024  at -1280,200   \\\\.\\DISPLAY2\n"
            "  -monitor 2    2560x1440  at 0,0   \\\\.\\DISPLAY1  (primary, and what -monitor 0 means)\n"
            "  -monitor 3   100000x100000 at 2560,-300   HDMI-1\n");
  EXPECT_TRUE(r);
}

TEST(ListDisplaysTest, FailsWhenTheDisplaysCannotBeListed) {
  platform::sim::Machine none(platform::SystemClock());
  base::Result<void> r;
  EXPECT_EQ(Listed(none, &r), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no displays found");

  platform::sim::Machine broken(platform::SystemClock());
  broken.AddDisplay({"D", {{0, 0}, {10, 10}}, true});
  broken.Fail(platform::sim::Call::kDisplays, base::Error("the display driver is gone"));
  EXPECT_EQ(Listed(broken, &r), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listing displays: the display driver is gone");
}

}  // namespace
}  // namespace zelt
