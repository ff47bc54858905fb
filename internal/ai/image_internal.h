#pragma once
// Image files as the backends send them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelt::ai {

// The longest side of an image the API backend uploads.
inline constexpr int kUploadMaxEdge = 1568;
inline constexpr int kUploadQuality = 88;

// The path made absolute; fails when nothing exists there.
base::Result<std::string> resolveImage(std::string_view path);

// "image/png" for a file whose extension is .png in any capitals, else "image/jpeg".
std::string mediaType(std::string_view path);

// A JPEG of more than kUploadMaxEdge pixels on its longer side re-encoded at
// that size, when that makes it smaller; anything else comes back unchanged.
std::string shrinkForUpload(std::string data);

// Standard base64 with "=" padding.
std::string base64Encode(std::string_view data);

}  // namespace zelt::ai
