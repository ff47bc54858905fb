/*
 * Builds each log line in full, with the local time in front, and hands it to the writer in one
 * call under the lock.
 */
#include "base/console.h"

#include <cstdlib>
#include <ctime>

#include "base/civil.h"

namespace base {

Logger::Logger() : write_([](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stderr); }) {}

void Logger::Print(std::string_view message) {
  const std::int64_t now = std::time(nullptr);
  // Shifting the count by the offset first makes the UTC fields read as local time.
  const std::tm tm = UtcTm(now + LocalOffset(now));
  std::string line = fmt::format("{:02}:{:02}:{:02} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  write_(line);
}

void Logger::Fatal(const Error& err) {
  Print(fmt::format("{}{}", marker::kFatal, err.Text()));
  // _Exit need not flush open streams, so buffered output is written out here first.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger& Log() {
  static Logger logger;
  return logger;
}

}  // namespace base
