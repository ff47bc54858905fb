#pragma once
// The displays and their pixels.

#include <string>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/desktop.h"
#include "windows/internal/platform/geometry.h"
#include "windows/internal/platform/image.h"

namespace zelt::platform {

// One display as the system reports it.
struct Display {
  std::string name;  // the system's device name of the display
  Rect bounds;       // in desktop pixels
  bool primary = false;
  bool operator==(const Display&) const = default;
};

class Screen {
 public:
  virtual ~Screen() = default;

  // The displays in the system's enumeration order (possibly none); fails when
  // the system cannot list them.
  virtual base::Result<std::vector<Display>> Displays() = 0;
  // The rectangle around every display (the virtual desktop); empty when there is none.
  virtual Rect VirtualDesktop() = 0;
  // A copy of what the desktop shows in area, which must not be empty; pixels
  // that lie outside every display are black.
  virtual base::Result<Image> CopyDesktop(const Rect& area) = 0;
  // The window drawn by itself, at its current size, even where other windows
  // cover it; fails when the window cannot draw itself (callers then copy its
  // rectangle of the desktop).
  virtual base::Result<Image> CopyWindow(WindowId window) = 0;
};

}  // namespace zelt::platform
