// Frame scaling: a 3840×2160 shot made a frame whose longest edge is 1568
// with the Catmull-Rom kernel, through Shot::JPEG, against stb_image_resize
// and tjCompress2 called directly on the same buffer.

#include <turbojpeg.h>

#include <string>

#include <fmt/format.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>

#include "bench/bench.h"
#include "windows/internal/screen/shot.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160, kQuality = 92, kMaxEdge = 1568;
constexpr int kRuns = 15;

// The scaling Shot::JPEG asks of stb: four opaque channels, clamped edges,
// Catmull-Rom, no colour-space conversion.
std::vector<std::uint8_t> Resize(const std::vector<std::uint8_t>& pix, zelt::platform::Size to) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(to.width) * to.height * 4);
  if (!stbir_resize_uint8_generic(pix.data(), kWidth, kHeight, 4 * kWidth, out.data(), to.width, to.height,
                                  4 * to.width, 4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr))
    bench::Fail("stbir_resize_uint8_generic failed");
  return out;
}

std::string Compress(tjhandle tj, const std::vector<std::uint8_t>& pix, zelt::platform::Size size, int format) {
  unsigned char* out = nullptr;
  unsigned long n = 0;
  if (tjCompress2(tj, pix.data(), size.width, 4 * size.width, size.height, format, &out, &n, TJSAMP_420, kQuality,
                  0) != 0)
    bench::Fail(fmt::format("tjCompress2: {}", tjGetErrorStr2(tj)));
  std::string bytes(reinterpret_cast<const char*>(out), n);
  tjFree(out);
  return bytes;
}

}  // namespace

int main() {
  using namespace zelt;
  const screen::Shot shot{bench::ScreenPixels(kWidth, kHeight), kWidth, kHeight, 4 * kWidth};
  const platform::Size to = screen::ScaledSize(kWidth, kHeight, kMaxEdge);
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) bench::Fail("tjInitCompress failed");
  bench::Title("bench_scale", fmt::format("{}x{} shot to a {}x{} frame (Catmull-Rom, longest edge {}), JPEG {}",
                                          kWidth, kHeight, to.width, to.height, kMaxEdge, kQuality));

  std::vector<std::uint8_t> scaled;
  const auto stats = bench::Interleave(kRuns, {
      [&] { (void)bench::Must(shot.JPEG(kQuality, kMaxEdge), "encoding"); },
      [&] { (void)Compress(tj, Resize(shot.Pix, to), to, TJPF_BGRX); },
      [&] { scaled = Resize(shot.Pix, to); },
      [&] { (void)Compress(tj, scaled, to, TJPF_BGRX); },
  });
  bench::Figure(fmt::format("Shot::JPEG({}, {})", kQuality, kMaxEdge), stats[0]);
  bench::Figure("stb_image_resize + tjCompress2 directly", stats[1]);
  bench::Verdict("Shot::JPEG / direct, fastest runs", stats[0].Min / stats[1].Min, bench::NoTarget());

  // Shot::JPEG scales the shot's own buffer with the same stb call, so its
  // scaling time is what is left once the encoding is taken out.
  const double scaling = stats[0].Min - stats[3].Min;
  bench::Figure("stb_image_resize alone (the baseline)", stats[2]);
  bench::Verdict("scaling in Shot::JPEG / stb directly", scaling / stats[2].Min, bench::NoTarget());
  bench::Note("where Shot::JPEG's time goes (fastest runs of the steps alone):");
  bench::Part("scaling (the rest)", scaling, stats[0].Min);
  bench::Part(fmt::format("tjCompress2 of the {}x{} frame", to.width, to.height), stats[3].Min, stats[0].Min);
  tjDestroy(tj);
  bench::PeakMemory();
  return 0;
}
