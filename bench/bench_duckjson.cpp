// QueryJSON of 10 M rows × 6 columns into a writer that drops the bytes,
// against DuckDB's own JSON writer (COPY … TO … (FORMAT json)) of the same
// query to /dev/null, each on a fresh in-memory database as the query runner
// opens one. Peak memory of both, and of QueryJSON at a tenth of the rows, to
// show that the streamed result does not grow with the rows.

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "bench/bench.h"
#include "engine/duckexec/duckexec.h"

namespace {

constexpr std::int64_t kRows = 10'000'000;
constexpr int kReps = 3;

using kestrune::duckexec::DB;

std::string Query(std::int64_t rows) {
  return fmt::format(
      "SELECT i AS id, i * 0.5 AS score, 'name-' || i AS name, i % 3 = 0 AS flag, "
      "DATE '2020-01-01' + (i % 1000)::INTEGER AS day, (i % 100000)::DECIMAL(10,2) / 100 AS amount "
      "FROM range({}) t(i)",
      rows);
}

std::unique_ptr<DB> Fresh() { return bench::Must(DB::Open({}), "opening DuckDB"); }

// Bytes QueryJSON produced; the writer only counts them.
std::size_t QueryJSON(const std::string& sql) {
  auto db = Fresh();
  std::size_t bytes = 0;
  bench::Must(db->QueryJSON(sql, true,
                            [&](std::string_view b) -> base::Result<void> {
                              bytes += b.size();
                              return {};
                            }),
              "QueryJSON");
  return bytes;
}

void Copy(const std::string& sql) {
  auto db = Fresh();
  bench::Must(db->Exec({fmt::format("COPY ({}) TO '/dev/null' (FORMAT json)", sql)}), "COPY");
}

// A figure of /proc/self/status in bytes ("VmHWM", "VmRSS"). The peak of
// getrusage would keep the high-water marks of the database threads that
// ended, which a reset does not clear.
double StatusBytes(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::strtod(line + n + 1, nullptr);
  }
  std::fclose(f);
  return kib * 1024;
}

// The peak resident memory while fn ran, above what was resident before.
template <class F>
double PeakAbove(F&& fn) {
  const double before = StatusBytes("VmRSS");
  if (!bench::ResetPeak()) return -1;
  fn();
  return StatusBytes("VmHWM") - before;
}

}  // namespace

int main() {
  bench::Title("bench_duckjson", fmt::format("QueryJSON of {} rows x 6 columns vs DuckDB's COPY to JSON", kRows));
  const std::string sql = Query(kRows);
  std::size_t bytes = 0;
  const auto stats = bench::Interleave(kReps, {[&] { bytes = QueryJSON(sql); }, [&] { Copy(sql); }});
  bench::Figure("QueryJSON into a discarding writer", stats[0]);
  bench::Figure("COPY (...) TO '/dev/null' (FORMAT json)", stats[1]);
  bench::Verdict("QueryJSON / COPY, fastest runs", stats[0].Min / stats[1].Min, bench::AtMost(1));
  bench::Note(fmt::format("QueryJSON wrote {:.0f} MB of JSON rows: {:.0f} MB/s, {:.1f} M rows/s",
                          static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / 1e6 / stats[0].Min,
                          static_cast<double>(kRows) / 1e6 / stats[0].Min));

  const double json_peak = PeakAbove([&] { QueryJSON(sql); });
  const double copy_peak = PeakAbove([&] { Copy(sql); });
  const double small_peak = PeakAbove([&] { QueryJSON(Query(kRows / 10)); });
  if (json_peak < 0) {
    bench::Note("the kernel does not let the peak be reset: no memory figures");
  } else {
    bench::Note(fmt::format("peak RSS above the start: QueryJSON {}, COPY {}; QueryJSON of {} rows {}",
                            bench::MiB(json_peak), bench::MiB(copy_peak), kRows / 10, bench::MiB(small_peak)));
    bench::Note(fmt::format("QueryJSON's peak above COPY's {} (target under 64 MiB), above its own at a tenth of "
                            "the rows {}",
                            bench::MiB(json_peak - copy_peak), bench::MiB(json_peak - small_peak)));
  }
  bench::PeakMemory();
  return 0;
}
