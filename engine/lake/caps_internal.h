#pragma once
// The arithmetic behind the caps with total memory as an argument, so that a
// test can give it any machine.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::lake::detail {

// rssLimitBytes on a machine with total bytes of memory (0: unknown).
std::int64_t rssLimitBytesFor(std::int64_t total);
// MemoryCapStmt on such a machine.
std::string memoryCapStmtFor(std::int64_t total);
// The MemTotal line of a /proc/meminfo text, in bytes; 0 without one.
std::int64_t parseMemInfo(std::string_view meminfo);
// Private bytes of a /proc/<pid>/statm text with the given page size.
std::int64_t parseStatm(std::string_view statm, std::int64_t page_size);

}  // namespace kestrune::lake::detail
