#pragma once
// A copy of screen pixels: BGRA bytes, rows top-down.

#include <cstdint>
#include <vector>

namespace zelt::platform {

struct Bgra {
  std::uint8_t b = 0;
  std::uint8_t g = 0;
  std::uint8_t r = 0;
  std::uint8_t a = 0;
  bool operator==(const Bgra&) const = default;
};

// Owns its pixels. Pixel (x, y) starts at byte y * stride + 4 * x; the fourth
// byte of a screen copy carries nothing and consumers treat pixels as opaque.
struct Image {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pix;

  // A width × height image of one colour, stride 4 × width.
  static Image Filled(int width, int height, Bgra colour);
  // True when the sizes are non-negative and pix holds every row.
  bool Valid() const;
  // The pixel at (x, y); x and y must lie inside.
  Bgra At(int x, int y) const;

  bool operator==(const Image&) const = default;
};

}  // namespace zelt::platform
