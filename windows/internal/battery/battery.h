#pragma once
// The charge glyph of the tray icon: the power status, its text, and the
// battery drawn as raw pixels.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/geometry.h"
#include "windows/internal/platform/image.h"
#include "windows/internal/platform/power.h"

namespace zelt::battery {

struct Status {
  bool Present = false;   // the system has a battery
  bool Charging = false;  // on mains power; a battery need not be present
  int Percent = -1;       // remaining charge 0..100, or -1 when unknown

  // "present/charging/percent", e.g. "true/false/87": equal keys need no redraw.
  std::string Key() const;
  // The tray's tooltip text for this status.
  std::string Tooltip() const;

  bool operator==(const Status&) const = default;
};

// The status the system reports now.
base::Result<Status> Read(platform::Power& power);

// The status that a system power record stands for.
Status FromPower(const platform::PowerStatus& power);

// The glyph as width × height BGRA pixels, rows top-down, undrawn pixels all
// zero; an image smaller than 8 × 8 is left blank.
std::vector<std::uint8_t> Draw(int width, int height, const Status& status);

// The glyph's size for the system's small-icon size: 16 × 16 when either
// side is below 8.
platform::Size IconSize(platform::Size system);

// The glyph drawn into an image of that size, ready for the tray.
platform::Image Icon(platform::Size size, const Status& status);

}  // namespace zelt::battery
