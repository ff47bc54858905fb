// Frame encoding: a 3840×2160 BGRA shot to a JPEG at quality 92 through
// Shot::JPEG, against libjpeg-turbo's tjCompress2 on the same buffer.

#include <turbojpeg.h>

#include <string>

#include <fmt/format.h>

#include "bench/bench.h"
#include "windows/internal/screen/shot.h"

namespace {

// Encodes one generated screen image by two routes in turns and judges them by their fastest runs.
// Both routes read the same pixels, and a single compressor handle serves every direct call. One
// untimed encoding each way supplies the title's byte count; differing output only drops the
// title's remark and does not stop the run.
constexpr int kWidth = 3840, kHeight = 2160, kQuality = 92;
constexpr int kRuns = 20;

// tjCompress2 of pix as the given pixel format, 4:2:0 as frames are; the bytes.
std::string Compress(tjhandle tj, const std::vector<std::uint8_t>& pix, int width, int height, int format) {
  // A null buffer with size 0 makes tjCompress2 allocate the output itself, so it is copied into
  // the string before tjFree releases it.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, pix.data(), width, 4 * width, height, format, &out, &size, TJSAMP_420, kQuality, 0) != 0)
    bench::Fail(fmt::format("tjCompress2: {}", tjGetErrorStr2(tj)));
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

}  // namespace

int main() {
  using namespace zelt;
  // The stride is 15,360 bytes, rows without padding, which Compress also assumes when it passes 4
  // * width.
  const screen::Shot shot{bench::ScreenPixels(kWidth, kHeight), kWidth, kHeight, 4 * kWidth};
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) bench::Fail("tjInitCompress failed");

  const std::string ours = bench::Must(shot.JPEG(kQuality, 0), "encoding");
  const std::string theirs = Compress(tj, shot.Pix, kWidth, kHeight, TJPF_BGRX);
  bench::Title("bench_jpeg", fmt::format("{}x{} BGRA shot to JPEG at quality {} ({} bytes{})", kWidth, kHeight,
                                         kQuality, ours.size(), ours == theirs ? ", the same bytes both ways" : ""));

  const auto stats = bench::Interleave(kRuns, {
      [&] { (void)bench::Must(shot.JPEG(kQuality, 0), "encoding"); },
      [&] { (void)Compress(tj, shot.Pix, kWidth, kHeight, TJPF_BGRX); },
  });
  bench::Figure("Shot::JPEG(92, 0)", stats[0]);
  bench::Figure("tjCompress2 on the BGRA buffer (TJPF_BGRX)", stats[1]);
  bench::Verdict("Shot::JPEG / tjCompress2, fastest runs", stats[0].Min / stats[1].Min, bench::AtMost(1.1));
  tjDestroy(tj);
  bench::PeakMemory();
  return 0;
}
