#pragma once
// A screen for the scripted desktop described in a JSON file, so that the
// program itself can run on changing screens where no desktop is. The sim
// backend loads the file that ZELT_SIM_SCREEN names:
//
//   {"displays": [{"name": "\\\\.\\DISPLAY1", "bounds": [0, 0, 1280, 720], "primary": true,
//                  "paint": {"fill": "#ffffff",
//                            "blocks": [{"rect": [40, 40, 600, 80], "fill": "#202020"}]}}],
//    "steps": [{"after_ms": 3000, "display": 0, "paint": {"fill": "#f0f0f0"}}]}
//
// "displays" (required, at least one), in enumeration order:
//   "bounds"   x, y, width, height in desktop pixels; width and height positive.
//   "name"     the device name; "\\.\DISPLAY1", "\\.\DISPLAY2", … by position when absent.
//   "primary"  marks the primary display; the first one when none is marked.
//   "paint"    what the display shows first; black when absent.
// "steps" (optional), repaints shown in turn:
//   "after_ms" how long the screen before it stays up: the first step is shown
//              at the first look at the screen once after_ms has passed since
//              the first look, each later one after_ms after the one before it
//              was shown (0 when absent).
//   "display"  the index of the display it repaints (0 when absent).
//   "paint"    what that display shows from then on (required).
// A paint is "fill", a colour "#rrggbb" over the whole display (black when
// absent), then its "blocks" in order, each a "rect" x, y, width, height from
// the display's top-left corner (cut to the display) with its own "fill".
// Every field not named here is an error, so that a misspelt one cannot
// quietly script another screen.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/internal/platform/image.h"
#include "windows/internal/platform/screen.h"

namespace zelt::platform::sim {

class Machine;

// A colour over a whole display with blocks drawn over it.
struct Paint {
  struct Block {
    Rect rect;  // from the display's top-left corner
    Bgra fill;
    bool operator==(const Block&) const = default;
  };
  Bgra fill;
  std::vector<Block> blocks;

  // The picture of a display of that size.
  Image Render(Size size) const;
  bool operator==(const Paint&) const = default;
};

struct ScriptedDisplay {
  Display display;
  Paint paint;
  bool operator==(const ScriptedDisplay&) const = default;
};

struct ScriptStep {
  std::chrono::milliseconds after{0};
  std::size_t display = 0;
  Paint paint;
  bool operator==(const ScriptStep&) const = default;
};

struct ScreenScript {
  std::vector<ScriptedDisplay> displays;
  std::vector<ScriptStep> steps;
  bool operator==(const ScreenScript&) const = default;
};

// The script in text; a failure names the field at fault ("steps[1].paint: …").
base::Result<ScreenScript> ParseScreenScript(std::string_view text);
// The script in the file at path.
base::Result<ScreenScript> LoadScreenScript(const std::string& path);
// Adds the script's displays to machine after any it has, paints them and
// queues the steps.
base::Result<void> ApplyScreenScript(Machine& machine, const ScreenScript& script);

}  // namespace zelt::platform::sim
