#pragma once
// The laps a store logs with its put phases on ("put-phases <what> a=1.20
// (b=0.90) c=3.40 ms", a part in brackets having run beside the phase before
// it), gathered from the store's log so that a benchmark prints where the
// time of the call it measures goes.

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "bench/bench.h"

namespace bench {

class PhaseLog {
 public:
  // Gathers the lines of each of whats ("unique", "fold"); drops every
  // other line.
  explicit PhaseLog(std::vector<std::string> whats) : whats_(std::move(whats)) {}

  base::Logf Sink() {
    return base::Logf([this](std::string_view line) {
      constexpr std::string_view kPrefix = "put-phases ";
      if (!line.starts_with(kPrefix)) return;
      line.remove_prefix(kPrefix.size());
      const std::string what(line.substr(0, line.find(' ')));
      if (std::find(whats_.begin(), whats_.end(), what) == whats_.end()) return;
      std::lock_guard lk(mu_);
      std::istringstream words{std::string(line.substr(what.size()))};
      for (std::string w; words >> w;) {
        const bool beside = w.starts_with("(");
        if (beside) w = w.substr(1, w.size() - 2);
        const auto eq = w.find('=');
        if (eq == std::string::npos) continue;
        const std::string name =
            fmt::format("{} {}{}", what, w.substr(0, eq), beside ? ", beside the one before" : "");
        if (!ms_.contains(name)) order_.push_back(name);
        ms_[name].push_back(std::stod(w.substr(eq + 1)));
      }
    });
  }

  // Each phase's median over the calls after the first (the untimed one),
  // against total seconds.
  void Print(double total) {
    std::lock_guard lk(mu_);
    for (const std::string& name : order_) {
      std::vector<double> s(ms_[name]);
      if (s.size() > 1) s.erase(s.begin());
      Part(fmt::format("  {} (median)", name), Summarise(s).Median / 1000, total);
    }
  }

 private:
  const std::vector<std::string> whats_;
  std::mutex mu_;  // guards ms_ and order_
  std::map<std::string, std::vector<double>> ms_;
  std::vector<std::string> order_;
};

}  // namespace bench
