// The settle check the watcher makes every poll: a 3840×2160 grab from the
// sim backend, its 64×64 thumbnail and the settle rule's comparison with the
// poll before, against a plain memcpy of the same pixels. The settle rule is
// the watcher's own, so this program alone outside it reads its internal header.

#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "bench/bench.h"
#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/screen/screen.h"
#include "windows/internal/watch/settler_internal.h"
#include "windows/internal/watch/watch.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160;
constexpr int kPolls = 60;

}  // namespace

int main() {
  using namespace zelt;
  bench::Title("bench_settle", fmt::format("settle check per poll, {}x{} shot from the sim backend", kWidth, kHeight));

  auto machine = std::make_shared<platform::sim::Machine>(platform::SystemClock());
  machine->AddDisplay({"\\\\.\\DISPLAY1", {{0, 0}, {kWidth, kHeight}}, true});
  platform::Image canvas{kWidth, kHeight, 4 * kWidth, bench::ScreenPixels(kWidth, kHeight)};
  const std::vector<std::uint8_t> pixels = canvas.pix;
  bench::Must(machine->PaintDisplay(0, std::move(canvas)), "painting the display");
  auto grabber = bench::Must(screen::Open(platform::sim::Machine::Bundle(machine), {}), "opening the grabber");
  watch::settler settle(watch::Config{}, [] { return base::Time::clock::now(); });

  // One poll as the watcher makes it, timed stage by stage.
  std::vector<double> grab_s, thumb_s, compare_s;
  auto poll = [&] {
    std::optional<screen::Shot> shot;
    grab_s.push_back(bench::Time([&] { shot = bench::Must(grabber->Grab(), "grabbing"); }));
    screen::Thumb thumb;
    thumb_s.push_back(bench::Time([&] { thumb = shot->Thumb(); }));
    compare_s.push_back(bench::Time([&] { (void)settle.consider(thumb); }));
  };
  std::vector<std::uint8_t> copy(pixels.size());
  auto copy_pixels = [&] { std::memcpy(copy.data(), pixels.data(), pixels.size()); };

  // One untimed round first, as Interleave does; the stage times start after it.
  poll();
  copy_pixels();
  grab_s.clear();
  thumb_s.clear();
  compare_s.clear();
  std::vector<double> polls, copies;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(bench::Time(poll));
    copies.push_back(bench::Time(copy_pixels));
  }
  const auto ours = bench::Summarise(polls), theirs = bench::Summarise(copies);
  bench::Figure("grab + Thumb + settle rule", ours);
  bench::Figure(fmt::format("memcpy of the same {}", bench::MiB(static_cast<double>(pixels.size()))), theirs);
  bench::Verdict("poll / memcpy, fastest runs", ours.Min / theirs.Min, bench::AtMost(3));

  const double grab = bench::Summarise(grab_s).Median, thumb = bench::Summarise(thumb_s).Median,
               compare = bench::Summarise(compare_s).Median;
  bench::Note("where a poll's time goes (medians of each stage):");
  bench::Part("Grab (sim copy of the desktop into a shot)", grab, ours.Median);
  bench::Part("Thumb (64x64 luminance samples)", thumb, ours.Median);
  bench::Part("settle rule (thumbnail comparisons)", compare, ours.Median);
  bench::PeakMemory();
  return 0;
}
