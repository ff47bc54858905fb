#pragma once
// Texts formatted the way Go's standard library formats them, since stored
// texts and messages were defined with Go's verbs.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

// Go's strconv.Quote (%q): double quotes, Go escapes, printable Unicode kept,
// invalid UTF-8 bytes as \x hex.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "250ms", "1.5s", "3m0s", "1h30m0s", "1.2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: "1h2m3.5s", "-250ms", "0"; units ns us µs ms s m h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's strconv.FormatFloat(v, fmt, -1, 64) for fmt 'f' and 'g': the fewest
// digits that read back as v. 'f' is always positional (1e21 gives
// 1000000000000000000000, 1e-7 gives 0.0000001, -0 gives -0); 'g' uses an
// exponent of at least two digits below 1e-4 and from 1e6 (1e-05, 2e+06).
// Infinities and NaN are "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double v, char fmt);

// Go's %v of a decoded JSON value: strings unquoted, floats in the 'g' form,
// integers as their digits, null as "<nil>", lists as "[a b]" and objects as
// "map[k:v k2:v2]" in sorted key order.
std::string FormatValue(const nlohmann::json& v);

}  // namespace base
