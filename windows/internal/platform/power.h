#pragma once
// The machine's power status, in the system's own codes.

#include <cstdint>

#include "base/error.h"

namespace zelt::platform {

inline constexpr std::uint8_t kAcOffline = 0;
inline constexpr std::uint8_t kAcOnline = 1;
// battery_flag bit: the system has no battery.
inline constexpr std::uint8_t kNoBattery = 128;
// ac_line, battery_flag or battery_percent not known.
inline constexpr std::uint8_t kPowerUnknown = 255;

struct PowerStatus {
  std::uint8_t ac_line = kPowerUnknown;          // kAcOffline, kAcOnline or kPowerUnknown
  std::uint8_t battery_flag = kPowerUnknown;     // the system's battery flags
  std::uint8_t battery_percent = kPowerUnknown;  // 0..100, or kPowerUnknown
  bool operator==(const PowerStatus&) const = default;
};

class Power {
 public:
  virtual ~Power() = default;

  // The power status now; fails when the system will not tell.
  virtual base::Result<PowerStatus> ReadPower() = 0;
};

}  // namespace zelt::platform
