#pragma once
// The rule for a screen worth reading: still for a few looks in a row,
// different enough from the last screen read, and not too soon after it.

#include <chrono>
#include <functional>
#include <optional>

#include "base/timefmt.h"
#include "windows/internal/screen/shot.h"

namespace zelt::watch {

struct Config;

class settler {
 public:
  using Clock = std::function<base::Time()>;

  // Thresholds at 0 or below, a still count below 1 and a minimum interval
  // below 1 ns take the watcher's defaults.
  settler(const Config& cfg, Clock now);

  // Takes the next look; true when its screen is to be read, which then
  // counts as the last read.
  bool consider(const screen::Thumb& t);

 private:
  const double move_;
  const double change_;
  const int still_needed_;
  const std::chrono::nanoseconds min_interval_;
  const Clock now_;

  std::optional<screen::Thumb> prev_;
  std::optional<screen::Thumb> last_read_;
  int still_ = 0;
  std::optional<base::Time> read_at_;
};

}  // namespace zelt::watch
