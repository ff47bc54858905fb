#pragma once
// The top-level windows of the desktop and which of them is in front.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/geometry.h"

namespace zelt::platform {

// A top-level window's handle; 0 names no window.
using WindowId = std::uint64_t;

struct WindowInfo {
  WindowId id = 0;
  std::string title;  // as WindowTitle gives it
  bool visible = false;
  bool minimised = false;
  bool operator==(const WindowInfo&) const = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Every top-level window, hidden and minimised ones included, front to back.
  virtual std::vector<WindowInfo> Windows() = 0;
  // Whether the id still names a window.
  virtual bool WindowExists(WindowId window) = 0;
  // The window's title, at most 511 UTF-16 units of it; empty when it has none
  // or it cannot be read.
  virtual std::string WindowTitle(WindowId window) = 0;
  // The window's rectangle on the desktop; fails when it cannot be measured.
  virtual base::Result<Rect> WindowBounds(WindowId window) = 0;
  // The file name (last path element, as the system spells it) of the program
  // that owns the window; empty when it cannot be read.
  virtual std::string WindowProgram(WindowId window) = 0;
  virtual bool IsMinimised(WindowId window) = 0;
  // Restores a minimised window to its place.
  virtual void Restore(WindowId window) = 0;
  // The window that has the user's input now, or 0.
  virtual WindowId Foreground() = 0;
  // Asks the system to raise the window and give it the user's input; the
  // system may refuse, so callers check Foreground afterwards.
  virtual void BringToFront(WindowId window) = 0;
};

}  // namespace zelt::platform
