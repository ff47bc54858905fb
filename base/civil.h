#pragma once
// Calendar arithmetic on second counts, ours rather than the C library's
// (whose Windows build rejects times before 1970), and the system's offset of
// local time from UTC.

#include <cstdint>
#include <ctime>

namespace base {

// The UTC fields of secs since the epoch, tm_wday and tm_yday included, for
// any time from year 1 to 9999.
std::tm UtcTm(std::int64_t secs);

// The seconds since the epoch of the UTC time in tm's date and clock fields
// (what timegm does); the other fields are not read.
std::int64_t UtcSeconds(const std::tm& tm);

// Seconds east of UTC that local time is at secs, by the system's time-zone
// rules (TZ on Linux, the Windows time-zone settings there).
long LocalOffset(std::int64_t secs);

}  // namespace base
