#include "windows/internal/platform/win32/system_power.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace zelt::platform::win32 {
namespace {

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Under wine: whether the Linux host lists a battery.
bool HostHasBattery() {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(L"Z:\\sys\\class\\power_supply\\BAT*", &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

TEST(SystemPowerTest, AnswersInTheSystemsCodes) {
  SystemPower power;
  auto s = power.ReadPower();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->ac_line == kAcOffline || s->ac_line == kAcOnline || s->ac_line == kPowerUnknown) << int(s->ac_line);
  EXPECT_TRUE(s->battery_percent <= 100 || s->battery_percent == kPowerUnknown) << int(s->battery_percent);
  // Wine reports the host's batteries; a host without one has none to report.
  if (UnderWine() && !HostHasBattery()) {
    EXPECT_NE(s->battery_flag & kNoBattery, 0) << int(s->battery_flag);
    EXPECT_EQ(s->battery_percent, kPowerUnknown);
  }
}

}  // namespace
}  // namespace zelt::platform::win32
