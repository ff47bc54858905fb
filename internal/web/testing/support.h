#pragma once
// Small helpers of the dashboard's tests: a logger whose lines can be read
// back, waiting for one kind of page message, callbacks that are counted, and
// paths compared as the system reads them.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/os_file.h"
#include "internal/web/testing/ws_client.h"

namespace zelt::web::testing {

// path in the system's own spelling (Windows takes either separator and
// writes its own), so that two names of one place compare equal.
inline std::string NormalPath(std::string_view path) {
  return base::Utf8Path(base::FsPath(path).lexically_normal());
}

// A logger that keeps its lines, without the time of day in front.
class LogLines {
 public:
  LogLines()
      : logger_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          std::string text(line.substr(line.find(' ') + 1));
          if (!text.empty() && text.back() == '\n') text.pop_back();
          lines_.push_back(std::move(text));
          changed_.notify_all();
        }) {}

  base::Logger& logger() { return logger_; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True once a line equal to want has been logged, within 10 s.
  bool WaitFor(const std::string& want) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_) {
        if (l == want) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;  // guards lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

// The next message of the given "type" on the page, skipping others; a JSON
// null, and the reason on stderr, when none comes within 30 s.
inline nlohmann::json NextMessage(WsClient& ws, std::string_view type) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto text = ws.Receive(left);
    if (!text) {
      // Said here, as the caller sees only the null.
      std::fprintf(stderr, "no \"%.*s\" message: %s\n", static_cast<int>(type.size()), type.data(),
                   text.error().Text().c_str());
      return nullptr;
    }
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return j;
  }
}

// Names of the callbacks called so far, in the order they ran.
class Calls {
 public:
  void Add(std::string name) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(name));
    changed_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // True once there are at least n calls, within 10 s.
  bool WaitForCount(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;  // guards calls_
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace zelt::web::testing
