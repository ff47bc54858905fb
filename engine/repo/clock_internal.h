#pragma once
// The wall-clock time that node-local catalogue rows record.

#include <chrono>
#include <cstdint>

namespace kestrune::repo {

// Milliseconds since the Unix epoch.
inline std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrune::repo
