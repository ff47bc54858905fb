#pragma once
// Points and rectangles in desktop pixels (physical pixels: every backend makes
// the process aware of each display's own scale before it measures anything).

#include <algorithm>
#include <cstdint>

namespace zelt::platform {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The pixels from min (inclusive) to max (exclusive). The platform hands out
// rectangles normalised: min is never right of or below max.
struct Rect {
  Point min;
  Point max;

  // The rectangle with these edges, corners swapped into order where needed.
  static Rect FromEdges(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    return {{std::min(left, right), std::min(top, bottom)}, {std::max(left, right), std::max(top, bottom)}};
  }
  std::int64_t Width() const { return std::int64_t{max.x} - min.x; }
  std::int64_t Height() const { return std::int64_t{max.y} - min.y; }
  // No pixel inside.
  bool Empty() const { return Width() <= 0 || Height() <= 0; }
  // The pixels in both; empty (possibly with min past max) when they do not meet.
  Rect Intersect(const Rect& o) const {
    return {{std::max(min.x, o.min.x), std::max(min.y, o.min.y)},
            {std::min(max.x, o.max.x), std::min(max.y, o.max.y)}};
  }
  bool operator==(const Rect&) const = default;
};

}  // namespace zelt::platform
