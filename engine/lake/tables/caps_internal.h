#pragma once
// The thread and memory caps that head every DuckDB run, and the guard that
// kills a command-line DuckDB whose private memory passes its limit. Every
// variable is read at each use, so a changed environment applies to the next
// query.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace kestrune::lake {

// LIRSO_PARTIAL_SLOTS as given (not trimmed) when a positive integer, else 1.
std::int64_t partialSlots();
// "SET threads=N;" from a positive LIRSO_DUCKDB_THREADS, else "".
std::string ThreadCapStmt();
// "SET memory_limit='…';" from LIRSO_DUCKDB_MEMORY in a form DuckDB takes (a
// percentage becomes bytes of total memory, none while that is unknown), else
// the default cap (60 % of total memory over the partial slots, while the
// guard is on), else "".
std::string MemoryCapStmt();
// The thread cap, the memory cap (each when not empty), then statements.
std::vector<std::string> prependThreadCap(std::vector<std::string> statements);
// The private-memory limit of a command-line DuckDB in bytes; 0: no guard.
std::int64_t rssLimitBytes();

// Binary sizes: "1.5G" is 1.5 × 1024³ bytes; "bad byte size %q" otherwise.
base::Result<std::int64_t> parseBytes(std::string_view text);
// Resident less shared pages of /proc/<pid>/statm, in bytes; 0 where unreadable.
std::int64_t privateRSS(pid_t pid);

// Watches one process's private memory every 100 ms and kills it once a
// reading passes the limit (a reading equal to it is allowed).
class rssGuard {
 public:
  using Reader = std::function<std::int64_t(pid_t)>;
  // Starts watching when limit is 1 or more; below that it is ended at once.
  rssGuard(pid_t pid, std::int64_t limit, std::function<void()> kill, Reader read = privateRSS);
  // Stop, if nobody has.
  ~rssGuard();
  rssGuard(const rssGuard&) = delete;
  rssGuard& operator=(const rssGuard&) = delete;

  // Ends the watching, unless it has ended, and waits until it has.
  void Stop();
  bool Killed() const { return killed_.load(); }
  std::int64_t Peak() const { return peak_.load(); }
  // "duckdb: killed after passing <limit> of private memory on this node
  // (peak <peak>). …" with both sizes as humanBytes.
  base::Error err() const;

 private:
  void Watch(pid_t pid, const std::function<void()>& kill, const Reader& read);

  const std::int64_t limit_;
  std::atomic<std::int64_t> peak_{0};
  std::atomic<bool> killed_{false};
  base::Event stop_;
  base::Event done_;
  std::jthread task_;
};

// A guard over pid with the given limit; kill is called at most once.
std::unique_ptr<rssGuard> guardRSS(pid_t pid, std::int64_t limit, std::function<void()> kill);

}  // namespace kestrune::lake

// The arithmetic behind the caps with total memory as an argument, so that a
// test can give it any machine.
namespace kestrune::lake::detail {

// rssLimitBytes on a machine with total bytes of memory (0: unknown).
std::int64_t rssLimitBytesFor(std::int64_t total);
// MemoryCapStmt on such a machine.
std::string memoryCapStmtFor(std::int64_t total);
// Private bytes of a /proc/<pid>/statm text with the given page size.
std::int64_t parseStatm(std::string_view statm, std::int64_t page_size);

}  // namespace kestrune::lake::detail
