#pragma once
// The engine's injected log function: formats a line only when someone listens.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Logf {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logf() = default;  // drops every line
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}

  template <typename... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    if (sink_) sink_(prefix_ + fmt::format(f, std::forward<Args>(args)...));
  }
  // The same sink with prefix put before each line ("subs: ").
  Logf WithPrefix(std::string prefix) const {
    Logf l = *this;
    l.prefix_ = prefix_ + std::move(prefix);
    return l;
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
  std::string prefix_;
};

// Each line, with a line feed, on the standard error stream: the default of an
// engine component whose lines must be seen when nobody gave it a log.
inline Logf StderrLog() {
  return Logf([](std::string_view line) { fmt::print(stderr, "{}\n", line); });
}

}  // namespace base
