#include "windows/internal/platform/image.h"

#include <cstddef>

namespace zelt::platform {

Image Image::Filled(int width, int height, Bgra colour) {
  Image img;
  img.width = width > 0 ? width : 0;
  img.height = height > 0 ? height : 0;
  img.stride = 4 * img.width;
  img.pix.resize(static_cast<std::size_t>(img.stride) * img.height);
  for (std::size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = colour.b;
    img.pix[i + 1] = colour.g;
    img.pix[i + 2] = colour.r;
    img.pix[i + 3] = colour.a;
  }
  return img;
}

bool Image::Valid() const {
  if (width < 0 || height < 0 || stride < 4 * static_cast<std::int64_t>(width)) return false;
  return pix.size() >= static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
}

Bgra Image::At(int x, int y) const {
  const std::uint8_t* p = pix.data() + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x);
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace zelt::platform
