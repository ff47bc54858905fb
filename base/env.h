#pragma once
// Environment settings. Every reader keeps the given default when the variable
// is unset, empty or cannot be read as its type.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The variable's value, or nullopt when unset.
std::optional<std::string> Getenv(const std::string& name);

std::string EnvString(const std::string& name, std::string_view def);
// The value without white space at either end; "" when unset.
std::string EnvTrimmed(const std::string& name);
// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<std::int64_t> Atoi(std::string_view s);
// A decimal integer (Go's strconv.Atoi rules).
std::int64_t EnvInt(const std::string& name, std::int64_t def);
double EnvFloat(const std::string& name, double def);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
bool EnvBool(const std::string& name, bool def);
// A Go duration text ("90s", "1m30s").
std::chrono::nanoseconds EnvDuration(const std::string& name, std::chrono::nanoseconds def);

// A switch that is on unless told off: the value trimmed and lower-cased is
// "0", "no", "off" or "false" for off, any other text for on; unset or blank
// keeps the default.
bool EnvSwitch(const std::string& name, bool def);
// Whether a reader takes the value as it is or without white space at either end.
enum class Spaces { kKept, kTrimmed };
// A decimal integer (Go's strconv.Atoi rules) taken only when greater than 0,
// so that 0 or a negative number keeps the default; with kTrimmed, " 5 " is 5.
std::int64_t EnvPositiveInt(const std::string& name, std::int64_t def, Spaces spaces = Spaces::kKept);
// EnvPositiveInt counted as milliseconds.
std::chrono::milliseconds EnvPositiveMs(const std::string& name, std::chrono::milliseconds def);

}  // namespace base
