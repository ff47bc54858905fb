#pragma once
// The application's console: markers for start-up and progress lines, and the
// logger that writes "HH:MM:SS message" lines to the standard error stream.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace base {

namespace marker {
inline constexpr std::string_view kDone = "✅ ";
inline constexpr std::string_view kFatal = "❌ ";
inline constexpr std::string_view kWarn = "⚠️  ";
inline constexpr std::string_view kInfo = "ℹ️  ";
inline constexpr std::string_view kPhase = "▶️  ";
}  // namespace marker

class Logger {
 public:
  using Writer = std::function<void(std::string_view text)>;

  // Writes to stderr.
  Logger();
  // Writes through w (tests).
  explicit Logger(Writer w) : write_(std::move(w)) {}

  // One line led by the local time of day and a blank.
  void Print(std::string_view message);
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // "❌ " and the error, then exit status 1 without any orderly shut-down.
  [[noreturn]] void Fatal(const Error& err);

 private:
  std::mutex mu_;  // keeps lines whole
  Writer write_;
};

// The process-wide application logger.
Logger& Log();

}  // namespace base
