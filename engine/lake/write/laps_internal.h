#pragma once
// The laps of one call (the time of each of its phases), logged beside the
// put phases when LIRSO_PUT_PHASES is set, so that a benchmark shows where a
// call's time goes.

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/lake/tables/state_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {

class Laps {
 public:
  explicit Laps(repo::Repo& r) : r_(r), on_(deltaSettings(r).PutPhases), last_(Clock::now()) {}

  // Ends the phase that began at the last lap (or at the start) and names it.
  void Lap(std::string_view phase) {
    if (!on_) return;
    const auto now = Clock::now();
    text_ += fmt::format(" {}={:.2f}", phase, std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }

  // Names a part of the last phase that ran beside the rest of it, by its
  // own time.
  void Beside(std::string_view part, std::chrono::steady_clock::duration d) {
    if (on_) text_ += fmt::format(" ({}={:.2f})", part, std::chrono::duration<double, std::milli>(d).count());
  }

  // "put-phases <what> <phase>=<ms> … ms" in the store's log, when on.
  void Log(std::string_view what) const {
    if (on_) r_.Log()("put-phases {}{} ms", what, text_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  repo::Repo& r_;
  const bool on_;
  Clock::time_point last_;
  std::string text_;
};

}  // namespace kestrune::lake
