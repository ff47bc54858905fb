#pragma once
// Failures as values: a message, an optional wrapped cause and an optional kind
// for the few failures that callers test for.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string_view kind = {})
      : message_(std::move(message)), kind_(kind) {}

  // The message followed by ": " and each wrapped cause's text, as Go's %w prints it.
  std::string Text() const;
  // This error's own words, without its causes.
  const std::string& Message() const { return message_; }
  // The wrapped cause, or null.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any cause carries the kind.
  bool Is(std::string_view kind) const;
  const std::string& Kind() const { return kind_; }

  // "context: cause", keeping cause attached (and its kind reachable through Is).
  static Error Wrap(std::string context, Error cause);

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// A failed Result from a formatted message.
template <typename... Args>
std::unexpected<Error> Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// A failed Result that wraps cause under a formatted context.
template <typename... Args>
std::unexpected<Error> Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause)));
}

// Result<void> success.
inline Result<void> Ok() { return {}; }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
