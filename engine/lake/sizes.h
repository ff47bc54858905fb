#pragma once
// Byte counts and row counts written for people in the lake's messages and
// reports. Decimals are rounded as printf's "%.1f" and "%.2f" round them.

#include <cstdint>
#include <string>

namespace kestrune::lake {

// Memory and replication sizes: "-5 B", "1023 B", "1.0 KB", "512.0 MB",
// "1.0 GB" (steps of 1024, one decimal above bytes, no step above GB).
std::string humanBytes(std::int64_t n);

// Dataset, download and warm-up sizes: "1023 B", "1.0 KB", "1.0 MB",
// "1.00 GB", "1.00 TB" (two decimals from GB up).
std::string human(std::int64_t n);

// n in decimal with a "," before every group of three digits from the right:
// "1,234,567". A negative n keeps its sign in front: "-1,000".
std::string commas(std::int64_t n);

}  // namespace kestrune::lake
