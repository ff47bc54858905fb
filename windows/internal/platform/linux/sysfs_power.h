#pragma once
// The power status from the kernel's power-supply class: mains adapters give
// the AC line, batteries the charge.

#include <string>

#include "windows/internal/platform/power.h"

namespace zelt::platform::linux_power {

class SysfsPower final : public Power {
 public:
  // Reads the supplies listed under root.
  explicit SysfsPower(std::string root = "/sys/class/power_supply");

  // With no supply listed: on mains power without a battery. The charge is the
  // mean of the batteries' capacities; fails when root cannot be listed.
  base::Result<PowerStatus> ReadPower() override;

 private:
  std::string root_;
};

}  // namespace zelt::platform::linux_power
