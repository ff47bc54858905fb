// How long past its deadline a query runs before the runner's time-out stops
// it, for a CPU-bound query and a scan over Parquet, each against the time one
// 2048-row vector of the same work takes (DuckDB checks for an interrupt
// between vectors, so that is the least a stop can cost).

#include <thread>

#include <fmt/format.h>

#include "bench/bench.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/tables/runner.h"

namespace {

using std::chrono::seconds;

constexpr int kReps = 5;
constexpr double kDeadline = 1.0;
constexpr double kTarget = 0.100;

struct Work {
  std::string label;
  std::string query;   // runs for minutes unless stopped
  std::string vector;  // the same work over one vector of rows
};

// Seconds from the call to the time-out's error, less the deadline.
double PastDeadline(const std::string& query) {
  const auto start = bench::Clock::now();
  auto r = kestrune::lake::runDuckTimed(kestrune::lake::kInProc, {}, query, true, seconds(1));
  const double took = bench::Since(start);
  if (r) bench::Fail("the long query ended before its deadline");
  if (r.error().Text().find("timed out") == std::string::npos) bench::Fail("the long query", r.error());
  return took - kDeadline;
}

struct ByHand {
  double returned;  // seconds from Interrupt to the failed query's return
  double closed;    // seconds Close took after that
};

// The same stop made by hand on an open handle: DuckDB's share of the latency.
ByHand InterruptToReturn(const std::string& query) {
  auto db = bench::Must(kestrune::duckexec::DB::Open({}), "opening DuckDB");
  bench::Clock::time_point interrupted;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(kDeadline));
    interrupted = bench::Clock::now();
    db->Interrupt();
  });
  auto r = db->QueryString(query, true);
  const auto returned = bench::Clock::now();
  stopper.join();
  if (r) bench::Fail("the long query ended before its interrupt");
  const double close = bench::Time([&] { db->Close(); });
  return {std::chrono::duration<double>(returned - interrupted).count(), close};
}

// A call that does nothing but open, run "SELECT 1" and close.
double CallOverhead() {
  auto run = [] {
    bench::Must(kestrune::lake::runDuckTimed(kestrune::lake::kInProc, {}, "SELECT 1", true, seconds(1)), "SELECT 1");
  };
  return bench::Interleave(5, {run})[0].Median;
}

double VectorTime(const std::string& query) {
  auto db = bench::Must(kestrune::duckexec::DB::Open({}), "opening DuckDB");
  auto run = [&] { bench::Must(db->QueryString(query, true), "one vector"); };
  return bench::Interleave(3, {run})[0].Median;
}

}  // namespace

int main() {
  bench::Title("bench_interrupt", "time-out to error, in process, deadline 1 s");
  bench::TempDir dir("bench-interrupt");
  const std::string file = dir.Join("scan.parquet");
  {
    auto db = bench::Must(kestrune::duckexec::DB::Open({}), "opening DuckDB");
    bench::Must(db->Exec({fmt::format("COPY (SELECT range AS a, hash(range) AS b, 'row ' || range AS c "
                                      "FROM range(20000000)) TO '{}' (FORMAT parquet)",
                                      file)}),
                "writing the scan file");
  }
  std::string files;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) files += ',';
    files += fmt::format("'{}'", file);
  }
  const std::vector<Work> works = {
      {"CPU-bound (cross join)",
       "SELECT sum(hash(a.range * b.range)) AS s FROM range(100000000) a, range(100000) b",
       "SELECT sum(hash(a.range * b.range)) AS s FROM range(2048) a, range(1) b"},
      {"scan-bound (Parquet)",
       fmt::format("SELECT sum(b % 7), count(DISTINCT c) FROM read_parquet([{}])", files),
       fmt::format("SELECT sum(b % 7), count(DISTINCT c) FROM (SELECT * FROM read_parquet('{}') LIMIT 2048)", file)},
  };
  const double overhead = CallOverhead();
  bench::Note(fmt::format("a call's own cost (open, SELECT 1, close), taken off below: {}", bench::Millis(overhead)));
  for (const auto& w : works) {
    std::vector<double> past;
    std::vector<double> duck;
    std::vector<double> close;
    for (int i = 0; i < kReps; ++i) {
      past.push_back(PastDeadline(w.query) - overhead);
      const ByHand h = InterruptToReturn(w.query);
      duck.push_back(h.returned);
      close.push_back(h.closed);
    }
    const bench::Stats s = bench::Summarise(past);
    const double vector = VectorTime(w.vector);
    bench::Figure(w.label + ": past the deadline", s);
    bench::Figure(w.label + ": by hand, Interrupt to return", bench::Summarise(duck));
    bench::Figure(w.label + ": by hand, then Close", bench::Summarise(close));
    bench::Note(fmt::format("one 2048-row vector of the same work: {}", bench::Millis(vector)));
    bench::Verdict(w.label + ": worst stop / one vector", s.P99 / vector, bench::NoTarget());
    bench::Note(fmt::format("worst {} past the deadline (target at most {}): {}", bench::Millis(s.P99),
                            bench::Millis(kTarget), s.P99 <= kTarget ? "met" : "missed"));
  }
  return 0;
}
