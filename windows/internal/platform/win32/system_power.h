#pragma once
// The power status as GetSystemPowerStatus gives it. Changes are announced by
// WM_POWERBROADCAST to the tray window (notify_tray.h).

#include "windows/internal/platform/power.h"

namespace zelt::platform::win32 {

class SystemPower final : public Power {
 public:
  base::Result<PowerStatus> ReadPower() override;
};

}  // namespace zelt::platform::win32
