#pragma once
// Byte counts and row counts written for people in the lake's messages and
// reports. Decimals are rounded as printf's "%.1f" and "%.2f" round them.

#include <cstdint>
#include <string>

namespace kestrune::lake {

// Memory and replication sizes: "-5 B", "1023 B", "1.0 KB", "512.0 MB",
// "1.0 GB" (steps of 1024, one decimal above bytes, no step above GB).
std::string humanBytes(std::int64_t n);

}  // namespace kestrune::lake
