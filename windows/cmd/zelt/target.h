#pragma once
// The capture target of the command line, and the display list that
// -list-displays prints.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "windows/internal/platform/screen.h"
#include "windows/internal/screen/screen.h"

namespace zelt {

// The target of -monitor, -window and -region, all three kept (the grabber
// decides which one wins). An empty region text leaves the region empty;
// otherwise it must be "x,y,width,height" with a positive width and height.
base::Result<screen::Target> ResolveTarget(std::int64_t monitor, std::string_view window, std::string_view region);

// Writes "Displays, left to right:" and one line per display, numbered as
// -monitor takes them, to out.
base::Result<void> ListDisplays(platform::Screen& screen, std::FILE* out);

}  // namespace zelt
