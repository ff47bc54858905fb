// The distributed query on one node: lake::ScatterRunTo (plan, the partial
// typed and written to Parquet by COPY, the merge over the partial file, the
// JSON answer) over a table of 64 Parquet members, against the statement run
// once on one fresh in-memory DuckDB over the same 64 files, in turns. A
// query of a few groups shows the fixed cost on about a second of DuckDB
// work; one of 10 million groups shows what the partial file and the second
// aggregation cost when the merge is as large as the input (the merge split
// left automatic).
//
// Then the same statement of a few groups through
// A of three nodes on loopback (A in this process, B and C serving partials
// in processes of their own; 48 members, 16 only on B, 16 only on C, 8 on
// both, 8 on A and B) against one DuckDB over the same files. The nodes share
// the machine's cores: the ratio shows what the wire and the second
// aggregation cost. BENCH_SCATTER_ROWS sets the rows of a member (400,000).
// The argument "one-node" or "three-nodes" runs only that part.

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "base/env.h"
#include "engine/node/testing/three_nodes.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace {

namespace lake = kestrune::lake;

constexpr int kMembers = 64;
constexpr std::int64_t kRowsPerMember = 625'000;  // 40 million rows in all
constexpr std::int64_t kGroups = 10'000'000;
constexpr int kReps = 5;

// Counts what a run writes and drops it.
struct Sink {
  std::size_t bytes = 0;
  lake::Writer writer() {
    return [this](std::string_view b) -> base::Result<void> {
      bytes += b.size();
      return {};
    };
  }
};

std::size_t Direct(const std::vector<std::string>& files, const std::string& sql) {
  auto db = bench::Must(kestrune::duckexec::DB::Open({}), "opening DuckDB");
  bench::Must(db->Exec({fmt::format("CREATE VIEW t AS SELECT * FROM read_parquet([{}])", lake::SqlFileList(files))}),
              "the view");
  Sink sink;
  bench::Must(db->QueryJSON(sql, true, sink.writer()), "the direct query");
  return sink.bytes;
}

std::size_t Scattered(kestrune::repo::Repo& r, const std::string& sql) {
  const lake::ScatterEnv env{.Repo = &r,
                             .Library = r.Config().Library,
                             .Identity = {.NodeID = r.Config().NodeID, .NodeName = r.Config().NodeName}};
  Sink sink;
  bench::Must(lake::ScatterRunTo(env, sql, "", true, false, false, {}, true, false, sink.writer()), "ScatterRunTo");
  return sink.bytes;
}

}  // namespace

int ThreeNodeMode() {
  const std::int64_t rows = base::EnvPositiveInt("BENCH_SCATTER_ROWS", 400'000);
  bench::Title("bench_scatter three-nodes",
               fmt::format("ScatterRunTo on A of three nodes over 48 members of {} rows vs one DuckDB over the "
                           "same files",
                           rows));
  namespace nt = kestrune::node::testing;
  nt::TableSpec sales{.View = "t"};
  for (int m = 0; m < 48; ++m) {
    sales.Selects.push_back(fmt::format("SELECT ({0} * {1} + range) AS id, range % 7 AS k, (range * 13) % 1000 AS v, "
                                        "range * 0.25 AS x FROM range({1})",
                                        m, rows));
    sales.On.emplace_back(m < 16 ? "B" : m < 32 ? "C" : m < 40 ? "BC" : "AB");
  }
  auto nodes = bench::Must(nt::ThreeNodes::Start({.SqlNode = SQL_NODE_BIN, .Tables = {sales}}), "three nodes");
  std::vector<std::string> files = nodes->Files("t");
  const std::string sql = "SELECT k, count(*) AS n, sum(v) AS s, avg(x) AS a, min(x) AS lo FROM t GROUP BY k";
  // Where a run's time goes: each log line at its time from the start, and
  // each executor's partial.
  std::mutex mu;
  bench::Clock::time_point start;
  std::vector<std::string> timeline;
  std::vector<kestrune::repo::QueryPart> parts;
  lake::ScatterEnv env = nodes->EnvA(base::Logf([&](std::string_view line) {
    std::lock_guard lk(mu);
    timeline.push_back(fmt::format("+{:>9}  {}", bench::Millis(bench::Since(start)), line.substr(0, line.find('\n'))));
  }));
  env.OnParts = [&](const std::vector<kestrune::repo::QueryPart>& got) { parts = got; };
  std::size_t scattered = 0;
  std::size_t direct = 0;
  const auto stats = bench::Interleave(kReps, {[&] {
                                                 {
                                                   std::lock_guard lk(mu);
                                                   timeline.clear();
                                                   start = bench::Clock::now();
                                                 }
                                                 Sink sink;
                                                 bench::Must(lake::ScatterRunTo(env, sql, "", true, false, false, {},
                                                                                false, false, sink.writer()),
                                                             "ScatterRunTo");
                                                 std::lock_guard lk(mu);
                                                 timeline.push_back(fmt::format("+{:>9}  answered",
                                                                                bench::Millis(bench::Since(start))));
                                                 scattered = sink.bytes;
                                               },
                                               [&] { direct = Direct(files, sql); }});
  bench::Figure("a few groups: ScatterRunTo on three nodes", stats[0]);
  bench::Figure("a few groups: one DuckDB over the files", stats[1]);
  bench::Note(fmt::format("answers of {} and {}", bench::MiB(static_cast<double>(scattered)),
                          bench::MiB(static_cast<double>(direct))));
  bench::Note("the last scattered run:");
  for (const std::string& line : timeline) bench::Note("  " + line);
  for (const auto& p : parts) {
    bench::Note(fmt::format("  partial on {}: {} member(s) in {}", p.Name, p.Members, bench::Millis(p.Secs)));
  }
  bench::Verdict("a few groups: three nodes / direct", stats[0].Median / stats[1].Median, bench::AtMost(1.6));
  return 0;
}

int OneNodeMode();

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (!only.empty() && only != "one-node" && only != "three-nodes") {
    std::fprintf(stderr, "usage: bench_scatter [one-node|three-nodes]\n");
    return 2;
  }
  if (only != "three-nodes") OneNodeMode();
  if (only != "one-node") ThreeNodeMode();
  return 0;
}

int OneNodeMode() {
  bench::Title("bench_scatter", fmt::format("ScatterRunTo on one node over {} members of {} rows vs one DuckDB over "
                                            "the same files",
                                            kMembers, kRowsPerMember));
  bench::TempDir dir("bench-scatter");
  auto store = bench::NewStore(dir.Path());
  kestrune::repo::TableEntry e;
  e.Name = "t.table";
  e.Members.emplace();
  std::vector<std::string> files;
  for (int m = 0; m < kMembers; ++m) {
    const std::string path = dir.Join(fmt::format("m{}.parquet", m));
    bench::Must(lake::runDuckTimed(lake::kInProc, {},
                                   fmt::format("COPY (SELECT ({0} * {1} + range) % {2} AS id, range % 7 AS k, "
                                               "(range * 13) % 1000 AS v, range * 0.25 AS x FROM range({1})) TO {3} "
                                               "(FORMAT parquet)",
                                               m, kRowsPerMember, kGroups, lake::SqlLiteral(path)),
                                   false, std::chrono::seconds(0)),
                "writing a member");
    e.Members->push_back(bench::Must(store->Files().addFileInner(path, "", "", {}, {}), "adding a member").Hash);
    files.push_back(path);
  }
  bench::Must(store->Files().CommitTables({e}), "committing the table");

  struct Query {
    const char* label;
    std::string sql;
    double target;
    int reps;
  } queries[] = {
      {"a few groups", "SELECT k, count(*) AS n, sum(v) AS s, avg(x) AS a, min(x) AS lo FROM t GROUP BY k", 1.25,
       kReps},
      {"10 million groups", "SELECT id, count(*) AS n, sum(v) AS s FROM t GROUP BY id", 2.5, 3},
  };
  for (const Query& q : queries) {
    std::size_t scattered = 0;
    std::size_t direct = 0;
    const auto stats = bench::Interleave(q.reps, {[&] { scattered = Scattered(*store, q.sql); },
                                                  [&] { direct = Direct(files, q.sql); }});
    bench::Figure(fmt::format("{}: ScatterRunTo", q.label), stats[0]);
    bench::Figure(fmt::format("{}: one DuckDB over the files", q.label), stats[1]);
    bench::Note(fmt::format("{}: answers of {} and {}", q.label, bench::MiB(static_cast<double>(scattered)),
                            bench::MiB(static_cast<double>(direct))));
    bench::Verdict(fmt::format("{}: ScatterRunTo / direct", q.label), stats[0].Median / stats[1].Median,
                   bench::AtMost(q.target));
  }
  bench::PeakMemory();
  return 0;
}
