#pragma once
// What the benchmark programs share: timed runs taken in turns with their
// baseline, medians and percentiles, one printed form for figures, ratios and
// targets, a screen-like picture, temporary folders and the peak memory.
//
// A program prints its figures and exits 0 whether or not a target is met;
// it exits 1 only when the work itself fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tests/support/temp_dir.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds from start to now.
double Since(Clock::time_point start);

// Seconds one call of fn takes.
template <class F>
double Time(F&& fn) {
  const auto start = Clock::now();
  std::forward<F>(fn)();
  return Since(start);
}

// Seconds the process has spent on a CPU, in user and kernel mode, so far.
double CpuSeconds();

// Samples in seconds, summed up.
struct Stats {
  int Runs = 0;
  double Median = 0;
  double Min = 0;
  double P99 = 0;  // nearest rank
};
Stats Summarise(std::vector<double> samples);

// Runs every function once untimed, then reps timed rounds of all of them in
// turn, so that whatever the machine does meanwhile touches each alike. One
// summary a function, in order.
std::vector<Stats> Interleave(int reps, const std::vector<std::function<void()>>& fns);

// How a ratio is judged.
struct Target {
  enum Kind { kNone, kAtMost, kAtLeast };
  Kind kind = kNone;
  double ratio = 0;
};
inline constexpr Target AtMost(double r) { return {Target::kAtMost, r}; }
inline constexpr Target AtLeast(double r) { return {Target::kAtLeast, r}; }
inline constexpr Target NoTarget() { return {}; }

// "== program: what".
void Title(std::string_view program, std::string_view what);
// One measured line: the label, then median, min (and p99 when asked) of s.
void Figure(std::string_view label, const Stats& s, bool with_p99 = false);
// One part of a split: its label, its time and its share of of_total.
void Part(std::string_view label, double seconds, double of_total);
// The ratio of the project's figure to the baseline's, the target and
// whether it is met (and by how much it is missed).
void Verdict(std::string_view what, double ratio, Target target);
// A free line of text, indented like the figures.
void Note(std::string_view text);
// The process's peak resident memory as the kernel counted it, since the
// start or the last ResetPeak.
double PeakBytes();
// Starts the kernel's count of the peak anew (Linux's clear_refs); false
// when the kernel does not allow it.
bool ResetPeak();
// "peak RSS of the whole run ...", resets or not.
void PeakMemory();

std::string Millis(double seconds);
std::string MiB(double bytes);

// A small fast generator of numbers that are the same every run.
class Rand {
 public:
  explicit Rand(std::uint64_t seed) : s_(seed) {}
  std::uint32_t Next() {
    s_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = s_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
  // lo to hi, both included.
  int Between(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<std::uint32_t>(hi - lo + 1)); }

 private:
  std::uint64_t s_;
};

// A width × height BGRA picture that looks like a test page in a browser:
// a title bar, a side panel, lines of small dark glyphs on a light page and
// a photograph-like area of gradients and grain. The same every call.
std::vector<std::uint8_t> ScreenPixels(int width, int height);

// A new folder under TMPDIR (else /tmp), removed with everything in it when
// the object goes.
using zelt::testkit::TempDir;

// Prints "what: failure" to the standard error stream and exits 1.
[[noreturn]] void Fail(std::string_view what, const base::Error& err);
[[noreturn]] void Fail(std::string_view what);
// Exits through Fail unless python3-libtorrent imports under /usr/bin/python3.
void NeedLibtorrent();

template <class T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Fail(what, r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace bench
