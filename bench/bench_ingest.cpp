// Applying 100,000 signed operations from a peer with IngestOps (batched),
// against plain SQLite inserting the rows that ingest leaves in the
// catalogue in one transaction. Reports where the ingest's time goes: the
// calling thread writes the catalogue while other threads check signatures.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "bench/store_rows.h"
#include "engine/ops/op_types.h"

namespace {

constexpr std::size_t kOps = 100'000;
constexpr int kAuthors = 4;
constexpr int kRuns = 3;

namespace ops = kestrune::ops;

// Seconds the calling thread has spent on a CPU so far.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The longest and the median time a local writer's AppendOp took while
// another thread ran IngestOps of log into a fresh store in dir.
struct LocalWaits {
  double Worst = 0, Median = 0;
  std::size_t Writes = 0;
};
// pause: the time between the local writes.
LocalWaits LocalWriterDuringIngest(const std::string& dir, const std::vector<ops::Op>& log,
                                   std::chrono::milliseconds pause) {
  auto store = bench::NewStore(dir);
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::jthread writer([&] {
    for (int i = 0; !done.load(); ++i) {
      waits.push_back(bench::Time([&] {
        bench::Must(store->AppendOp(ops::kMetaSet, {{"hash", std::string(64, 'a')}, {"key", "local"}, {"value", i}}),
                    "a local write");
      }));
      std::this_thread::sleep_for(pause);
    }
  });
  auto res = store->IngestOps(log);
  done = true;
  writer.join();
  bench::Must(std::move(res.Err), "ingesting beside a local writer");
  bench::Must(store->Close(), "closing the store");
  LocalWaits out;
  out.Writes = waits.size();
  if (waits.empty()) return out;
  std::sort(waits.begin(), waits.end());
  out.Worst = waits.back();
  out.Median = waits[waits.size() / 2];
  return out;
}

// The log cut into pages of about what one round carries (8 MiB); by_node:
// node by node, as the store lists a peer's operations for a round.
constexpr std::size_t kRoundPage = 17'700;
std::vector<std::vector<ops::Op>> RoundPages(std::vector<ops::Op> log, bool by_node) {
  if (by_node) {
    std::stable_sort(log.begin(), log.end(), [](const ops::Op& a, const ops::Op& b) {
      return a.NodeID != b.NodeID ? a.NodeID < b.NodeID : a.Seq < b.Seq;
    });
  }
  std::vector<std::vector<ops::Op>> pages;
  for (std::size_t i = 0; i < log.size(); i += kRoundPage) {
    const auto end = log.begin() + static_cast<std::ptrdiff_t>(std::min(log.size(), i + kRoundPage));
    pages.emplace_back(log.begin() + static_cast<std::ptrdiff_t>(i), end);
  }
  return pages;
}

// The time to ingest pages one IngestOps each into a fresh store in dir.
double IngestPages(const std::string& dir, const std::vector<std::vector<ops::Op>>& pages) {
  auto store = bench::NewStore(dir);
  std::int64_t applied = 0;
  const double t = bench::Time([&] {
    for (const auto& page : pages) {
      auto res = store->IngestOps(page);
      bench::Must(std::move(res.Err), "ingesting a page");
      applied += res.Applied;
    }
  });
  if (applied != static_cast<std::int64_t>(kOps)) bench::Fail(fmt::format("applied {} of {} by pages", applied, kOps));
  bench::Must(store->Close(), "closing the store");
  return t;
}

}  // namespace

int main() {
  bench::Title("bench_ingest", fmt::format("IngestOps of {} signed operations from a peer ({} authors)", kOps,
                                           kAuthors));
  std::vector<kestrune::ops::Op> log;
  const double signing = bench::Time([&] { log = bench::PeerLog(kOps, kAuthors); });
  bench::Note(fmt::format("made and signed the log in {}", bench::Millis(signing)));

  bench::TempDir tmp("bench_ingest");
  std::vector<double> ingest, ingest_cpu, ingest_thread, plain, verify;
  double ingest_peak = 0;  // the process's peak while the first ingest ran, its input included
  std::vector<bench::TableRows> rows;
  std::size_t row_count = 0;
  for (int run = 0; run < kRuns; ++run) {
    {
      auto store = bench::NewStore(fmt::format("{}/lib{}", tmp.Path(), run));
      kestrune::repo::IngestResult res;
      // Only the first run: later ones also hold the rows copied for the baseline.
      const bool reset = run == 0 && bench::ResetPeak();
      const double cpu = bench::CpuSeconds();
      const double thread = ThreadCpuSeconds();
      ingest.push_back(bench::Time([&] { res = store->IngestOps(log); }));
      ingest_thread.push_back(ThreadCpuSeconds() - thread);
      ingest_cpu.push_back(bench::CpuSeconds() - cpu);
      if (reset) ingest_peak = bench::PeakBytes();
      bench::Must(std::move(res.Err), "ingesting");
      if (res.Applied != static_cast<std::int64_t>(kOps)) bench::Fail(fmt::format("applied {} of {}", res.Applied, kOps));
      if (rows.empty()) {
        rows = bench::CatalogueRows(store->DB());
        for (const auto& t : rows) row_count += t.Rows.size();
      }
      bench::Must(store->Close(), "closing the store");
    }
    plain.push_back(bench::InsertPlain(fmt::format("{}/plain{}.sqlite", tmp.Path(), run), rows));
    verify.push_back(bench::Time([&] {
      for (const auto& op : log)
        if (!kestrune::ops::Valid(op)) bench::Fail("an operation did not verify");
    }));
  }

  // The same operations page by page, in the order rounds bring them and
  // in the log's own order, taken in turn so that both meet the same load.
  const auto by_node = RoundPages(log, true), in_order = RoundPages(log, false);
  std::vector<double> paged, paged_log;
  for (int run = 0; run < kRuns; ++run) {
    paged.push_back(IngestPages(fmt::format("{}/paged{}", tmp.Path(), run), by_node));
    paged_log.push_back(IngestPages(fmt::format("{}/paged_log{}", tmp.Path(), run), in_order));
  }

  // A busy local writer (a person's pace of writes, not a flood of them),
  // and one writing now and then, each write meeting an ingest that had the
  // lock to itself.
  const LocalWaits local = LocalWriterDuringIngest(tmp.Path() + "/local", log, std::chrono::milliseconds(5));
  const LocalWaits lone = LocalWriterDuringIngest(tmp.Path() + "/lone", log, std::chrono::milliseconds(300));

  const auto in = bench::Summarise(ingest), base = bench::Summarise(plain), ver = bench::Summarise(verify);
  // The fastest ingest: the calling thread's CPU is the catalogue work; the
  // rest of the process's CPU is the signature checks on the other threads.
  const std::size_t best = static_cast<std::size_t>(std::min_element(ingest.begin(), ingest.end()) - ingest.begin());
  const double writing = ingest_thread[best];
  const double checking = ingest_cpu[best] - writing;
  bench::Figure("IngestOps", in);
  bench::Figure("plain SQLite, the same rows, one transaction", base);
  std::string counts;
  for (const auto& t : rows) counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", t.Table, t.Rows.size());
  bench::Note(fmt::format("  {} rows: {}", row_count, counts));
  bench::Verdict("IngestOps / plain SQLite, fastest runs", in.Min / base.Min, bench::AtMost(3));
  const auto pg = bench::Summarise(paged), pl = bench::Summarise(paged_log);
  bench::Figure(fmt::format("IngestOps by pages of {}, node by node", kRoundPage), pg);
  bench::Figure(fmt::format("IngestOps by pages of {}, in log order", kRoundPage), pl);
  bench::Verdict("pages node by node / the log in one call", pg.Min / in.Min, bench::NoTarget());
  bench::Verdict("pages node by node / pages in log order", pg.Min / pl.Min, bench::NoTarget());
  bench::Note(fmt::format("  a local writer beside another ingest: worst wait {}, median {}, over {} writes",
                          bench::Millis(local.Worst), bench::Millis(local.Median), local.Writes));
  bench::Note(fmt::format("  a local write every 300 ms beside another ingest: worst wait {}, median {}, over {} writes",
                          bench::Millis(lone.Worst), bench::Millis(lone.Median), lone.Writes));
  bench::Verdict("the worst local wait beside an ingest, against 100 ms", std::max(local.Worst, lone.Worst) / 0.1,
                 bench::AtMost(1));
  bench::Note(fmt::format("throughput {:.0f} operations/s", static_cast<double>(kOps) / in.Min));
  bench::Note("where the fastest ingest's time goes:");
  bench::Part("storing, applying, indexing, committing (its thread's CPU)", writing, in.Min);
  bench::Part("its thread off the CPU (disk syncs, waits for checks, other processes)", in.Min - writing, in.Min);
  bench::Note(fmt::format("  meanwhile checking signatures on {} threads: {} of CPU (one core alone: {})",
                          std::max(1u, std::thread::hardware_concurrency()), bench::Millis(checking),
                          bench::Millis(ver.Min)));
  bench::Verdict("the catalogue work alone (its thread's CPU)", writing / base.Min, bench::NoTarget());
  if (ingest_peak > 0) bench::Note(fmt::format("peak RSS while IngestOps ran (its input included) {}", bench::MiB(ingest_peak)));
  bench::PeakMemory();
  return 0;
}
