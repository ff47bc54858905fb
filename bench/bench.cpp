/*
 * Samples pass from Interleave through Summarise into Stats, which Figure prints, while Part and
 * Verdict print times and ratios the caller has worked out. ScreenPixels paints through Canvas and
 * Text with one seeded generator, so the order of its random draws is part of the picture.
 * ResetPeak and PeakMemory share a saved maximum, which keeps the whole run's peak across resets.
 */
#include "bench/bench.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "tests/support/child_process.h"

namespace bench {
namespace {

constexpr int kLabelWidth = 44;

// Draws into a buffer it does not own: pix must outlive the canvas and hold width * height * 4
// bytes. Put drops points outside the picture, so callers may draw past an edge.
struct Canvas {
  std::vector<std::uint8_t>& pix;
  int width;
  int height;

  void Put(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    // y is widened before multiplying, so the offset is computed in size_t rather than int.
    std::uint8_t* p = pix.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    p[0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    p[3] = 255;
  }
  void Box(int x0, int y0, int x1, int y1, int r, int g, int b) {
    for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) Put(x, y, r, g, b);
  }
};

constexpr int kGlyphW = 9, kGlyphH = 15, kGlyphs = 64;
using Glyph = std::array<bool, kGlyphW * kGlyphH>;

// Lines of words set in random glyphs from x0 to about x1, one every pitch rows.
void Text(Canvas& c, Rand& rnd, const std::vector<Glyph>& glyphs, int x0, int x1, int y0, int y1, int pitch) {
  for (int y = y0; y + kGlyphH < y1; y += pitch) {
    // A line fills 55 to 100 percent of the span: from x0 = 100 to x1 = 300, a draw of 55 ends it
    // at 210.
    const int end = x0 + (x1 - x0) * rnd.Between(55, 100) / 100;
    const bool link = rnd.Between(0, 9) == 0;
    const int r = link ? 20 : 34, g = link ? 70 : 34, b = link ? 200 : 38;
    for (int x = x0; x < end;) {
      const int letters = rnd.Between(2, 10);
      for (int k = 0; k < letters && x + kGlyphW < end; ++k, x += kGlyphW + 1) {
        const Glyph& gl = glyphs[rnd.Next() % kGlyphs];
        for (int gy = 0; gy < kGlyphH; ++gy)
          for (int gx = 0; gx < kGlyphW; ++gx)
            if (gl[gy * kGlyphW + gx]) c.Put(x + gx, y + gy, r, g, b);
      }
      // Together with the one-column letter gap this leaves 8 blank columns between words. It also
      // moves x on when no further glyph fits, without which the outer loop would not end.
      x += 7;
    }
  }
}

}  // namespace

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Stats Summarise(std::vector<double> samples) {
  Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  s.Runs = static_cast<int>(n);
  s.Min = samples.front();
  s.Median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  // Ranks count from 1, hence the - 1 below. 150 samples give ceil(148.5) = 149, so index 148;
  // with fewer than 100 samples the rank is n and P99 is simply the largest.
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.P99 = samples[std::clamp<std::size_t>(rank, 1, n) - 1];
  return s;
}

std::vector<Stats> Interleave(int reps, const std::vector<std::function<void()>>& fns) {
  // The untimed round takes first-run costs out of the samples. Each function therefore runs reps
  // + 1 times, and its side effects must bear repeating.
  for (const auto& fn : fns) fn();
  std::vector<std::vector<double>> samples(fns.size());
  for (int i = 0; i < reps; ++i)
    for (std::size_t k = 0; k < fns.size(); ++k) samples[k].push_back(Time(fns[k]));
  std::vector<Stats> out;
  for (auto& s : samples) out.push_back(Summarise(std::move(s)));
  return out;
}

std::string Millis(double seconds) {
  const double ms = seconds * 1000;
  // The unit is chosen from milliseconds: 0.00005 s prints as 50.0 µs, 0.00234 s as 2.34 ms and
  // 0.0123 s as 12.3 ms.
  if (ms < 0.1) return fmt::format("{:.1f} µs", ms * 1000);
  if (ms < 10) return fmt::format("{:.2f} ms", ms);
  return fmt::format("{:.1f} ms", ms);
}

std::string MiB(double bytes) { return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024.0)); }

void Title(std::string_view program, std::string_view what) {
  fmt::print("\n== {}: {}\n", program, what);
  std::fflush(stdout);
}

void Figure(std::string_view label, const Stats& s, bool with_p99) {
  std::string line = fmt::format("  {:<{}} median {:>9}   min {:>9}", label, kLabelWidth, Millis(s.Median),
                                 Millis(s.Min));
  if (with_p99) line += fmt::format("   p99 {:>9}", Millis(s.P99));
  fmt::print("{}   {} runs\n", line, s.Runs);
  std::fflush(stdout);
}

void Part(std::string_view label, double seconds, double of_total) {
  // The label is two columns narrower because the line is indented two deeper, which keeps the
  // times aligned with Figure's. A total of zero prints 0.0% instead of dividing by it.
  fmt::print("    {:<{}} {:>9}  {:>5.1f}%\n", label, kLabelWidth - 2, Millis(seconds),
             of_total > 0 ? 100 * seconds / of_total : 0.0);
}

void Verdict(std::string_view what, double ratio, Target target) {
  std::string line = fmt::format("  {:<{}} {:.2f}x", what, kLabelWidth, ratio);
  switch (target.kind) {
    case Target::kNone:
      line += "   (no target)";
      break;
    case Target::kAtMost:
      line += fmt::format("   target at most {:.2f}x: ", target.ratio);
      line += ratio <= target.ratio ? std::string("met")
                                    : fmt::format("MISSED by {:.0f}%", (ratio / target.ratio - 1) * 100);
      break;
    case Target::kAtLeast:
      line += fmt::format("   target at least {:.2f}x: ", target.ratio);
      line += ratio >= target.ratio ? std::string("met")
                                    : fmt::format("MISSED by {:.0f}%", (1 - ratio / target.ratio) * 100);
      break;
  }
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

void Note(std::string_view text) { fmt::print("  {}\n", text); }

double PeakBytes() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB.
  return static_cast<double>(ru.ru_maxrss) * 1024;
}

namespace {
double peak_before_reset = 0;  // the highest peak a ResetPeak cleared
}  // namespace

bool ResetPeak() {
  // The old peak must be saved before the kernel's count is cleared, or PeakMemory would lose it.
  // It is saved even if the reset then fails, which does no harm to a maximum.
  peak_before_reset = std::max(peak_before_reset, PeakBytes());
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // The stream is buffered, so a refused write may show up only when fclose flushes it. fclose
  // stands first in the test so that the file is closed even after a failed fputs.
  return std::fclose(f) == 0 && ok;
}

void PeakMemory() {
  fmt::print("  peak RSS of the whole run {}\n", MiB(std::max(peak_before_reset, PeakBytes())));
  std::fflush(stdout);
}

std::vector<std::uint8_t> ScreenPixels(int width, int height) {
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(width) * height * 4);
  Canvas c{pix, width, height};
  // Glyph shapes, text and grain all draw from this one sequence. An extra or reordered draw
  // changes everything painted after it, and with it the input that figures were measured on.
  Rand rnd(20240611);
  std::vector<Glyph> glyphs(kGlyphs);
  for (auto& g : glyphs)
    for (auto& dot : g) dot = rnd.Between(0, 99) < 38;

  // Covers the whole picture, which also sets every alpha byte to 255.
  c.Box(0, 0, width, height, 246, 247, 249);
  const int bar = std::min(height, 72), side = width / 8;
  c.Box(0, 0, width, bar, 32, 84, 150);
  c.Box(12, 14, 12 + width / 5, bar - 14, 250, 250, 252);
  Text(c, rnd, glyphs, 24, 12 + width / 6, 28, bar - 14, 40);
  c.Box(0, bar, side, height, 236, 238, 241);
  Text(c, rnd, glyphs, 24, side - 24, bar + 40, height - 40, 34);
  Text(c, rnd, glyphs, side + 60, width - 60, bar + 48, height - 40, 36);

  // A photograph-like area: smooth light changes under fine grain.
  const int px0 = width * 62 / 100, py0 = height * 18 / 100;
  const int pw = width * 28 / 100, ph = height * 35 / 100;
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x) {
      const double u = static_cast<double>(x) / pw, v = static_cast<double>(y) / ph;
      // One value from -12 to 12 is added to all three channels, so the grain varies brightness
      // rather than colour.
      const int grain = static_cast<int>(rnd.Next() % 25) - 12;
      c.Put(px0 + x, py0 + y, static_cast<int>(90 + 120 * u + 30 * std::sin(9 * v)) + grain,
            static_cast<int>(140 + 60 * v * (1 - u)) + grain, static_cast<int>(200 - 110 * v + 25 * std::cos(7 * u)) + grain);
    }
  return pix;
}

// std::exit destroys globals but not the locals of the functions still running, so anything that
// must be cleaned up on failure has to be held by a global.
void Fail(std::string_view what, const base::Error& err) {
  fmt::print(stderr, "{}: {}\n", what, err.Text());
  std::exit(1);
}

void Fail(std::string_view what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

void NeedLibtorrent() {
  // The path is tested first, so no child is started when the interpreter is absent.
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      zelt::testkit::RunProgram({"/usr/bin/python3", "-c", "import libtorrent"}).status != 0) {
    Fail("libtorrent cannot be imported under /usr/bin/python3");
  }
}

}  // namespace bench
