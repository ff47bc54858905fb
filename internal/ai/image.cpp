#include "internal/ai/image_internal.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>

#include <fmt/format.h>

#include "base/os_file.h"
#include "base/utf8.h"

namespace zelt::ai {

namespace {

// A JPEG header can claim any size; beyond this the decode buffer alone would
// be too large to be worth it, so such a file goes up as it is.
constexpr std::int64_t kMaxDecodePixels = std::int64_t{1} << 27;

struct TjCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjCloser>;

struct TjFreer {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// The pixels of a JPEG as RGBA, or nothing when it does not decode cleanly.
bool DecodeRGBA(const std::string& data, int& w, int& h, std::vector<unsigned char>& rgba) {
  TjHandle d(tjInitDecompress());
  if (!d) return false;
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  int subsamp = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(d.get(), src, data.size(), &w, &h, &subsamp, &colorspace) != 0) return false;
  if (w < 1 || h < 1 || std::int64_t{w} * h > kMaxDecodePixels) return false;
  rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  // A warning (a truncated file, say) counts as a failure too: such a file is sent as it is.
  return tjDecompress2(d.get(), src, data.size(), rgba.data(), w, 0, h, TJPF_RGBA, 0) == 0;
}

}  // namespace

base::Result<std::string> resolveImage(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(base::FsPath(path), ec);
  if (ec) return base::Wrapf(base::Error(ec.message()), "resolving image path");
  std::string s = base::Utf8Path(abs.lexically_normal());
  if (s.size() > 1 && s.ends_with('/')) s.pop_back();
  if (!std::filesystem::exists(base::FsPath(s), ec)) {
    const std::string why = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return base::Wrapf(base::Error(fmt::format("stat {}: {}", s, why)), "image not readable");
  }
  return s;
}

std::string mediaType(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos) return "image/jpeg";
  const std::string ext = base::ToLowerASCII(path.substr(dot));
  return ext == ".png" ? "image/png" : "image/jpeg";
}

std::string shrinkForUpload(std::string data) {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> rgba;
  if (!DecodeRGBA(data, w, h, rgba)) return data;
  const int longer = std::max(w, h);
  if (longer <= kUploadMaxEdge) return data;

  // Whole-number arithmetic keeps the longer side at exactly the limit, and a
  // very thin image keeps at least one pixel across.
  const int nw = std::max(1, static_cast<int>(std::int64_t{w} * kUploadMaxEdge / longer));
  const int nh = std::max(1, static_cast<int>(std::int64_t{h} * kUploadMaxEdge / longer));
  std::vector<unsigned char> scaled(static_cast<std::size_t>(nw) * static_cast<std::size_t>(nh) * 4);
  if (!stbir_resize_uint8_generic(rgba.data(), w, h, w * 4, scaled.data(), nw, nh, nw * 4, 4, 3, 0,
                                  STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)) {
    return data;
  }

  TjHandle c(tjInitCompress());
  if (!c) return data;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(c.get(), scaled.data(), nw, 0, nh, TJPF_RGBA, &out, &out_size, TJSAMP_420,
                             kUploadQuality, 0);
  std::unique_ptr<unsigned char, TjFreer> owned(out);
  if (rc != 0 || out_size >= data.size()) return data;
  return std::string(reinterpret_cast<const char*>(out), out_size);
}

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(data[i + 2])};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace zelt::ai
