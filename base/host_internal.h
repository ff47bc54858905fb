#pragma once
// The parsing behind base/host.h, for its tests.

#include <cstdint>
#include <string_view>

namespace base::detail {

// The MemTotal line of a /proc/meminfo text, in bytes; 0 without one.
std::int64_t ParseMemTotal(std::string_view meminfo);

}  // namespace base::detail
