#pragma once
// Texts formatted the way Go's standard library formats them, since stored
// texts and messages were defined with Go's verbs.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Go's strconv.Quote (%q): double quotes, Go escapes, printable Unicode kept,
// invalid UTF-8 bytes as \x hex.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "250ms", "1.5s", "3m0s", "1h30m0s", "1.2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: "1h2m3.5s", "-250ms", "0"; units ns us µs ms s m h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace base
