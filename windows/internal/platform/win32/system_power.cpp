#include "windows/internal/platform/win32/system_power.h"

#include <windows.h>

#include "windows/internal/platform/win32/win_error.h"

namespace zelt::platform::win32 {

base::Result<PowerStatus> SystemPower::ReadPower() {
  SYSTEM_POWER_STATUS s{};
  if (!GetSystemPowerStatus(&s)) return std::unexpected(SystemError("GetSystemPowerStatus", GetLastError()));
  return PowerStatus{s.ACLineStatus, s.BatteryFlag, s.BatteryLifePercent};
}

}  // namespace zelt::platform::win32
