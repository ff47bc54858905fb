#include "windows/internal/battery/battery.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows/internal/platform/clock.h"
#include "windows/internal/platform/sim/machine.h"

namespace zelt::battery {
namespace {

using platform::kAcOffline;
using platform::kAcOnline;
using platform::kNoBattery;
using platform::kPowerUnknown;

struct Pixel {
  std::uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

constexpr Pixel kClear{0, 0, 0, 0};
constexpr Pixel kOutline{220, 220, 220, 255};
constexpr Pixel kNormal{76, 199, 90, 255};
constexpr Pixel kAmber{240, 170, 50, 255};
constexpr Pixel kRed{235, 80, 70, 255};
constexpr Pixel kGrey{140, 140, 140, 255};
constexpr Pixel kBolt{250, 250, 250, 255};

Pixel At(const std::vector<std::uint8_t>& pix, int w, int x, int y) {
  auto i = (static_cast<std::size_t>(y) * w + x) * 4;
  return {pix[i + 2], pix[i + 1], pix[i], pix[i + 3]};
}

// Columns of fill in row 7 of a 16 × 16 glyph, whose body runs from column 3.
int FillWidth(const std::vector<std::uint8_t>& pix, Pixel fill) {
  int n = 0;
  while (3 + n < 16 && At(pix, 16, 3 + n, 7) == fill) ++n;
  return n;
}

TEST(Battery, PowerRecordToKeyTooltipAndFill) {
  struct Case {
    platform::PowerStatus power;
    std::string key;
    std::string tooltip;
    Pixel fill;
    int columns;  // of a 16 × 16 glyph
    bool bolt;
  };
  const Case cases[] = {
      {{kAcOnline, kNoBattery, kPowerUnknown}, "false/true/-1", "No battery — running on mains power", kGrey, 9, true},
      {{kAcOffline, 0, 87}, "true/false/87", "Battery 87%", kNormal, 7, false},
      {{kAcOnline, 8, 87}, "true/true/87", "Battery 87% — charging", kNormal, 7, true},
      {{kAcOffline, 0, 15}, "true/false/15", "Battery 15%", kAmber, 1, false},
      {{kAcOffline, 0, 1}, "true/false/1", "Battery 1%", kRed, 1, false},
      {{kAcOffline, 0, 10}, "true/false/10", "Battery 10%", kRed, 1, false},
      {{kAcOffline, 0, 11}, "true/false/11", "Battery 11%", kAmber, 1, false},
      {{kAcOffline, 0, 20}, "true/false/20", "Battery 20%", kAmber, 1, false},
      {{kAcOffline, 0, 21}, "true/false/21", "Battery 21%", kNormal, 1, false},
      {{kAcOnline, 0, 5}, "true/true/5", "Battery 5% — charging", kNormal, 1, true},
      {{kAcOffline, 0, 100}, "true/false/100", "Battery 100%", kNormal, 9, false},
      {{kAcOffline, 0, kPowerUnknown}, "true/false/-1", "Battery level unknown", kNormal, 9, false},
      {{kAcOffline, 0, 101}, "true/false/-1", "Battery level unknown", kNormal, 9, false},
      {{kAcOnline, 0, kPowerUnknown}, "true/true/-1", "Battery charging", kNormal, 9, true},
      {{kPowerUnknown, 0, 50}, "true/false/50", "Battery 50%", kNormal, 4, false},
  };
  auto machine = std::make_shared<platform::sim::Machine>(platform::SystemClock());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    machine->SetPower(c.power);
    auto status = Read(*machine);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->Key(), c.key);
    EXPECT_EQ(status->Tooltip(), c.tooltip);
    auto pix = Draw(16, 16, *status);
    ASSERT_EQ(pix.size(), 16u * 16 * 4);
    if (c.columns > 0) {
      // Rows 6 and 9 have no bolt over the first fill column.
      EXPECT_EQ(At(pix, 16, 3, 6), c.fill);
      EXPECT_EQ(At(pix, 16, 3, 9), c.fill);
    }
    if (!c.bolt) {
      EXPECT_EQ(FillWidth(pix, c.fill), c.columns);
      EXPECT_EQ(At(pix, 16, 3 + c.columns, 7), kClear);
    }
    EXPECT_EQ(At(pix, 16, 8, 1), c.bolt ? kBolt : kClear);
  }
}

TEST(Battery, ZeroPercentDrawsNoFill) {
  auto pix = Draw(16, 16, {.Present = true, .Charging = false, .Percent = 0});
  for (int y = 6; y <= 9; ++y)
    for (int x = 2; x <= 12; ++x) EXPECT_EQ(At(pix, 16, x, y), kClear) << x << "," << y;
}

TEST(Battery, SixteenPixelGlyphLayout) {
  auto pix = Draw(16, 16, {.Present = true, .Charging = false, .Percent = 100});
  // Outline rows 4 and 11 over columns 1..13, sides at columns 1 and 13.
  for (int x = 1; x <= 13; ++x) {
    EXPECT_EQ(At(pix, 16, x, 4), kOutline) << x;
    EXPECT_EQ(At(pix, 16, x, 11), kOutline) << x;
  }
  EXPECT_EQ(At(pix, 16, 0, 4), kClear);
  EXPECT_EQ(At(pix, 16, 1, 8), kOutline);
  EXPECT_EQ(At(pix, 16, 13, 8), kOutline);
  // Terminal: column 14, rows 6..8.
  EXPECT_EQ(At(pix, 16, 14, 5), kClear);
  for (int y = 6; y <= 8; ++y) EXPECT_EQ(At(pix, 16, 14, y), kOutline) << y;
  EXPECT_EQ(At(pix, 16, 14, 9), kClear);
  EXPECT_EQ(At(pix, 16, 15, 7), kClear);
  // Fill rows 6..9, columns 3..11; a clear gap inside the outline.
  EXPECT_EQ(At(pix, 16, 2, 7), kClear);
  EXPECT_EQ(At(pix, 16, 3, 5), kClear);
  EXPECT_EQ(At(pix, 16, 11, 6), kNormal);
  EXPECT_EQ(At(pix, 16, 11, 9), kNormal);
  EXPECT_EQ(At(pix, 16, 12, 7), kClear);
  EXPECT_EQ(At(pix, 16, 3, 10), kClear);
}

TEST(Battery, BoltPattern) {
  auto pix = Draw(16, 16, {.Present = false, .Charging = true, .Percent = -1});
  const std::array<const char*, 7> pattern{"..##", ".##.", "####", "###.", "..##", ".##.", "##.."};
  for (int j = 0; j < 7; ++j)
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(testing::Message() << "row " << j << " cell " << k);
      Pixel got = At(pix, 16, 6 + k, 1 + j);
      if (pattern[j][k] == '#') EXPECT_EQ(got, kBolt);
      else EXPECT_NE(got, kBolt);
    }
  // The bolt stops at row 7, under it the grey fill goes on.
  EXPECT_EQ(At(pix, 16, 6, 8), kGrey);
  EXPECT_EQ(At(pix, 16, 3, 7), kGrey);
}

TEST(Battery, SizesAndEdges) {
  // Too small: blank but of the full size.
  auto tiny = Draw(7, 16, {.Present = true, .Percent = 50});
  ASSERT_EQ(tiny.size(), 7u * 16 * 4);
  for (auto b : tiny) ASSERT_EQ(b, 0);
  // 8 × 8: outline and terminal only, no room for a fill.
  auto small = Draw(8, 8, {.Present = true, .Charging = true, .Percent = 50});
  ASSERT_EQ(small.size(), 8u * 8 * 4);
  EXPECT_EQ(At(small, 8, 1, 2), kOutline);
  EXPECT_EQ(At(small, 8, 5, 5), kOutline);
  EXPECT_EQ(At(small, 8, 6, 3), kOutline);
  EXPECT_EQ(At(small, 8, 3, 3), kClear);
  // A wide glyph: a bolt near the top edge is clipped, not written outside.
  auto wide = Draw(32, 10, {.Present = true, .Charging = true, .Percent = 40});
  ASSERT_EQ(wide.size(), 32u * 10 * 4);
  EXPECT_EQ(At(wide, 32, 3, 4), kNormal);
  EXPECT_EQ(At(wide, 32, 2 + 40 * 25 / 100, 4), kNormal);
  EXPECT_EQ(At(wide, 32, 3 + 40 * 25 / 100, 4), kClear);
  EXPECT_EQ(At(wide, 32, 14 + 2, 0), kBolt);
  // An out-of-range percent clamps to a full bar.
  auto over = Draw(16, 16, {.Present = true, .Percent = 150});
  EXPECT_EQ(At(over, 16, 11, 7), kNormal);
}

TEST(Battery, IconOfTheSystemSize) {
  const struct {
    platform::Size system, want;
  } sizes[] = {{{0, 0}, {16, 16}}, {{7, 32}, {16, 16}}, {{32, 0}, {16, 16}}, {{8, 8}, {8, 8}}, {{24, 24}, {24, 24}}};
  for (const auto& s : sizes) EXPECT_EQ(IconSize(s.system), s.want) << s.system.width << "x" << s.system.height;
  Status st{.Present = true, .Charging = false, .Percent = 87};
  auto icon = Icon({16, 16}, st);
  ASSERT_TRUE(icon.Valid());
  EXPECT_EQ(icon.stride, 64);
  EXPECT_EQ(icon.pix, Draw(16, 16, st));
  EXPECT_EQ(icon.At(3, 7), (platform::Bgra{90, 199, 76, 255}));
}

TEST(Battery, ReadFailureIsWrapped) {
  auto machine = std::make_shared<platform::sim::Machine>(platform::SystemClock());
  machine->Fail(platform::sim::Call::kReadPower, base::Error("no answer"));
  auto status = Read(*machine);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "reading the power status: no answer");
}

}  // namespace
}  // namespace zelt::battery
