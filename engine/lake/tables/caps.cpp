
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/env.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/host.h"
#include "base/log.h"
#include "base/utf8.h"
#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/sizes.h"

namespace kestrune::lake {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// 2^63 as a double: the first value that no int64 holds.
constexpr double kInt64Bound = 9223372036854775808.0;

// A decimal number with an optional sign and fraction, and nothing else.
std::optional<double> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  bool any = false;
  bool dot = false;
  for (char c : digits) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      any = true;
    } else {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  if (s.starts_with('+')) s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Number, then optional white space, then an optional unit.
const re2::RE2& MemoryPattern() {
  static const re2::RE2 re(R"((?i)^([0-9]+(?:\.[0-9]+)?)\s*(%|[kmgt]i?b?)?$)");
  return re;
}

void NoteUnknownTotal(std::string_view text) {
  static std::once_flag once;
  std::call_once(once, [&] {
    base::StderrLog()("note: LIRSO_DUCKDB_MEMORY={} ignored: total memory is unknown", text);
  });
}

// The memory_limit value for a text of the memory pattern, in a form DuckDB
// takes with the same meaning: nullopt when the text does not match, "" when
// it cannot be made. DuckDB refuses a bare number, a percentage and the
// binary units without their "b" ("512 Mi"): a bare number is bytes, as
// parseBytes reads it, a percentage is of total memory.
std::optional<std::string> MemoryLimitValue(const std::string& text, std::int64_t total) {
  std::string number, unit;
  if (!re2::RE2::FullMatch(text, MemoryPattern(), &number, &unit)) return std::nullopt;
  if (unit != "%") {
    if (unit.empty() || unit.ends_with('i') || unit.ends_with('I')) return text + "B";
    return text;
  }
  if (total <= 0) {
    NoteUnknownTotal(text);
    return "";
  }
  const double bytes = std::floor(*ParseDecimal(number) * static_cast<double>(total) / 100);
  const std::int64_t n = bytes < kInt64Bound ? static_cast<std::int64_t>(bytes) : std::numeric_limits<std::int64_t>::max();
  return fmt::format("{}B", n);
}

struct Suffix {
  std::string_view text;
  int shift;  // the multiplier is 2^shift
};
// In their order of trial: a longer suffix before the shorter one it ends with.
constexpr Suffix kSuffixes[] = {
    {"TIB", 40}, {"GIB", 30}, {"MIB", 20}, {"KIB", 10}, {"TB", 40}, {"GB", 30},
    {"MB", 20},  {"KB", 10},  {"T", 40},   {"G", 30},   {"M", 20},  {"K", 10},
};

}  // namespace

namespace detail {

std::int64_t rssLimitBytesFor(std::int64_t total) {
  const std::string v = base::EnvTrimmed("LIRSO_DUCKDB_RSS_MAX");
  if (v.empty()) return total * 85 / 100 / partialSlots();
  return parseBytes(v).value_or(0);
}

std::string memoryCapStmtFor(std::int64_t total) {
  if (auto value = MemoryLimitValue(base::EnvTrimmed("LIRSO_DUCKDB_MEMORY"), total)) {
    return value->empty() ? "" : "SET memory_limit=" + SqlLiteral(*value) + ";";
  }
  if (total <= 0 || rssLimitBytesFor(total) <= 0) return "";
  return fmt::format("SET memory_limit='{}MB';", total * 60 / 100 / partialSlots() / kMiB);
}

std::int64_t parseStatm(std::string_view statm, std::int64_t page_size) {
  const auto fields = base::Fields(statm);
  if (fields.size() < 3) return 0;
  const auto resident = base::Atoi(fields[1]);
  const auto shared = base::Atoi(fields[2]);
  if (!resident || !shared || *resident < *shared) return 0;
  return (*resident - *shared) * page_size;
}

}  // namespace detail

std::int64_t partialSlots() {
  const auto v = base::Getenv("LIRSO_PARTIAL_SLOTS");
  const auto n = v ? base::Atoi(*v) : std::nullopt;
  return n && *n > 0 ? *n : 1;
}

std::string ThreadCapStmt() {
  const std::string v = base::EnvTrimmed("LIRSO_DUCKDB_THREADS");
  const auto n = base::Atoi(v);
  return n && *n > 0 ? "SET threads=" + v + ";" : "";
}

std::string MemoryCapStmt() { return detail::memoryCapStmtFor(base::PhysicalMemoryBytes()); }

std::vector<std::string> prependThreadCap(std::vector<std::string> statements) {
  std::vector<std::string> caps;
  for (std::string cap : {ThreadCapStmt(), MemoryCapStmt()}) {
    if (!cap.empty()) caps.push_back(std::move(cap));
  }
  if (caps.empty()) return statements;
  caps.insert(caps.end(), std::make_move_iterator(statements.begin()), std::make_move_iterator(statements.end()));
  return caps;
}

std::int64_t rssLimitBytes() { return detail::rssLimitBytesFor(base::PhysicalMemoryBytes()); }

base::Result<std::int64_t> parseBytes(std::string_view text) {
  const std::string upper = base::ToUpperASCII(text);
  std::string_view rest = base::TrimSpace(upper);
  int shift = 0;
  for (const Suffix& s : kSuffixes) {
    if (rest.ends_with(s.text)) {
      rest = base::TrimSpace(rest.substr(0, rest.size() - s.text.size()));
      shift = s.shift;
      break;
    }
  }
  const auto number = ParseDecimal(rest);
  if (!number || *number < 0) return base::Errorf("bad byte size {}", base::Quote(text));
  const double bytes = *number * static_cast<double>(std::int64_t{1} << shift);
  if (bytes >= kInt64Bound) return base::Errorf("bad byte size {}", base::Quote(text));
  return static_cast<std::int64_t>(bytes);
}

std::int64_t privateRSS(pid_t pid) {
#ifdef __linux__
  const auto text = base::ReadFile(fmt::format("/proc/{}/statm", pid));
  return text ? detail::parseStatm(*text, sysconf(_SC_PAGESIZE)) : 0;
#else
  (void)pid;
  return 0;
#endif
}

rssGuard::rssGuard(pid_t pid, std::int64_t limit, std::function<void()> kill, Reader read) : limit_(limit) {
  if (limit_ < 1) {
    done_.Close();
    return;
  }
  task_ = std::jthread([this, pid, kill = std::move(kill), read = std::move(read)] { Watch(pid, kill, read); });
}

rssGuard::~rssGuard() { Stop(); }

void rssGuard::Stop() {
  if (!done_.Closed()) stop_.Close();
  done_.Wait();
}

void rssGuard::Watch(pid_t pid, const std::function<void()>& kill, const Reader& read) {
  struct CloseOnExit {
    base::Event& done;
    ~CloseOnExit() { done.Close(); }
  } closer{done_};
  while (!stop_.WaitFor(std::chrono::milliseconds(100))) {
    const std::int64_t rss = read(pid);
    if (rss > peak_.load()) peak_.store(rss);
    if (rss > limit_) {
      killed_.store(true);
      if (kill) kill();
      return;
    }
  }
}

base::Error rssGuard::err() const {
  return base::Error(fmt::format(
      "duckdb: killed after passing {} of private memory on this node (peak {}). The query needs more memory "
      "per node than it has: group on a narrower key (hash() a wide string), add nodes to cut rows per node, or "
      "raise LIRSO_DUCKDB_RSS_MAX if the node really does have the headroom",
      humanBytes(limit_), humanBytes(peak_.load())));
}

std::unique_ptr<rssGuard> guardRSS(pid_t pid, std::int64_t limit, std::function<void()> kill) {
  return std::make_unique<rssGuard>(pid, limit, std::move(kill));
}

}  // namespace kestrune::lake
