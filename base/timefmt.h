#pragma once
// RFC 3339 times as Go's time package writes and reads them.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Time = std::chrono::system_clock::time_point;

// Local time with its offset, whole seconds ("2026-12-15T20:28:44+01:00", "Z" at UTC).
std::string FormatRFC3339(Time t);

// UTC with up to nine fraction digits, trailing zeros dropped
// ("2026-12-15T20:28:44.1234Z", "2026-12-15T20:28:44Z").
std::string FormatRFC3339Nano(Time t);

// Reads RFC 3339 with or without a fraction, with "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view s);

// Local wall-clock fields of t, for names like "watch-2026-12-15_20-28-44".
std::tm LocalTm(Time t);

}  // namespace base
