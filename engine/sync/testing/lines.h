#pragma once
// Tests only: log lines gathered from many tasks, with a wait for one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kestrune::sync::testing {

// Log lines gathered from every connection task, with a wait for one.
class Lines {
 public:
  base::Logf Log() {
    return base::Logf([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  // The first line holding text, waited for up to wait; "" when none came.
  std::string Wait(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, wait, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether a line holding text has come yet, without waiting.
  bool Has(std::string_view text) {
    for (const auto& l : All()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Lines other than the listener's.
  std::vector<std::string> ConnLines() {
    std::vector<std::string> out;
    for (auto& l : All()) {
      if (l.find("listening on") == std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace kestrune::sync::testing
