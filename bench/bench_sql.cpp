// The SQL interface over a library of 50 tables of 20 Parquet members each:
// lake::SqlRun (listing, views, the statement check, the sandbox and DuckDB's
// JSON copy) against the same views and query run on libduckdb directly
// through one fresh in-memory database and QueryJSON. A point lookup, a
// group-by and a scan of every table show the fixed overhead; a heavy
// aggregate over all rows shows the share on a query of over a second; the
// same aggregate through POST /api/sql of a node API on loopback shows what
// the route adds (body, statement check, query log, reply).

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/server.h"

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/sql.h"
#include "engine/lake/tables/views.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"
#include "engine/ui/server.h"

namespace {

namespace lake = kestrune::lake;

constexpr int kTables = 50;
constexpr int kMembers = 20;
constexpr int kRowsPerMember = 50'000;
constexpr int kReps = 7;

std::string AllTables() {
  std::string parts;
  for (int t = 0; t < kTables; ++t) parts += fmt::format("{}SELECT * FROM t{}", t ? " UNION ALL " : "", t);
  return parts;
}

// The views SqlRun builds, then the query, on one fresh database (after the
// caps given).
std::size_t Direct(kestrune::repo::Repo& r, const std::string& sql, const std::vector<std::string>& caps = {}) {
  auto tables = bench::Must(lake::localTables(r, false), "listing");
  std::vector<lake::ViewSpec> specs;
  for (const lake::Table& t : tables) specs.push_back({.Name = t.Name, .Members = t.Manifest.Members});
  const lake::ViewStmts v = lake::ViewStmtsPartial(r, specs);
  auto db = bench::Must(kestrune::duckexec::DB::Open({}), "opening DuckDB");
  bench::Must(db->Exec(caps), "caps");
  bench::Must(db->Exec(v.Stmts), "views");
  std::size_t bytes = 0;
  bench::Must(db->QueryJSON(sql, true,
                            [&](std::string_view b) -> base::Result<void> {
                              bytes += b.size();
                              return {};
                            }),
              "query");
  return bytes;
}

}  // namespace

int main() {
  bench::Title("bench_sql", fmt::format("SqlRun over {} tables x {} members of {} rows vs the same views on libduckdb",
                                        kTables, kMembers, kRowsPerMember));
  bench::TempDir dir("bench-sql");
  auto store = bench::NewStore(dir.Path());
  std::vector<kestrune::repo::TableEntry> entries;
  for (int t = 0; t < kTables; ++t) {
    kestrune::repo::TableEntry e;
    e.Name = fmt::format("t{}.table", t);
    e.Members.emplace();
    for (int m = 0; m < kMembers; ++m) {
      const std::string path = dir.Join(fmt::format("m{}-{}.parquet", t, m));
      bench::Must(lake::runDuckTimed(lake::kInProc, {},
                                     fmt::format("COPY (SELECT ({0} * {1} + range)::BIGINT AS id, range % 1000 AS k, "
                                                 "range * 0.5 AS v, 'n' || (range % 97) AS s FROM range({1})) TO {2} "
                                                 "(FORMAT parquet)",
                                                 m, kRowsPerMember, lake::SqlLiteral(path)),
                                     false, std::chrono::seconds(0)),
                  "writing a member");
      e.Members->push_back(bench::Must(store->Files().addFileInner(path, "", "", {}, {}), "adding a member").Hash);
    }
    entries.push_back(std::move(e));
  }
  bench::Must(store->Files().CommitTables(entries), "committing the tables");

  struct Query {
    const char* label;
    std::string sql;
    bool heavy;
  } queries[] = {
      {"point lookup", "SELECT * FROM t7 WHERE id = 123456", false},
      {"group-by", "SELECT k, count(*) AS n, sum(v) AS v FROM t3 GROUP BY k ORDER BY k LIMIT 20", false},
      {"scan of every table", "SELECT count(*) AS n, sum(v) AS v FROM (" + AllTables() + ")", false},
      {"heavy aggregate", "SELECT s, k, count(DISTINCT id) AS n, sum(v) AS v FROM (" + AllTables() +
                              ") GROUP BY s, k ORDER BY n DESC, s, k LIMIT 10",
       true},
  };
  for (const Query& q : queries) {
    const auto stats = bench::Interleave(
        kReps, {[&] { bench::Must(lake::SqlRun(*store, q.sql, true), q.label); }, [&] { Direct(*store, q.sql); }});
    bench::Figure(fmt::format("{}: SqlRun", q.label), stats[0]);
    bench::Figure(fmt::format("{}: views + QueryJSON on libduckdb", q.label), stats[1]);
    if (q.heavy) {
      bench::Verdict(fmt::format("{}: SqlRun / direct", q.label), stats[0].Median / stats[1].Median, bench::AtMost(1.1));
      // SqlRun caps DuckDB's memory below DuckDB's own default, and a grouping
      // that fits under one cap but not the other changes how it runs.
      if (const std::string cap = lake::MemoryCapStmt(); !cap.empty()) {
        const auto capped = bench::Interleave(kReps, {[&] { Direct(*store, q.sql, {cap}); }});
        bench::Figure(fmt::format("{}: the same on libduckdb after {}", q.label, cap), capped[0]);
        bench::Note(fmt::format("{}: SqlRun / direct under the same memory cap {:.2f}x", q.label,
                                stats[0].Median / capped[0].Median));
      }
    } else {
      bench::Note(fmt::format("{}: fixed overhead {} (target at most 20 ms)", q.label,
                              bench::Millis(stats[0].Median - stats[1].Median)));
    }
    // Where SqlRun's time goes, the steps before the run taken one by one.
    const auto steps = bench::Interleave(
        kReps, {[&] { bench::Must(lake::oneStatement(q.sql), "the statement check"); },
                [&] {
                  auto tables = bench::Must(lake::localTables(*store, true), "listing");
                  std::vector<lake::ViewSpec> specs;
                  for (const lake::Table& t : tables) specs.push_back({.Name = t.Name, .Members = t.Manifest.Members});
                  (void)lake::ViewStmtsPartial(*store, specs);
                }});
    bench::Part(fmt::format("{}: the statement check", q.label), steps[0].Median, stats[0].Median);
    bench::Part(fmt::format("{}: listing and view statements", q.label), steps[1].Median, stats[0].Median);
    bench::Part(fmt::format("{}: the sandboxed database, DESCRIBE, COPY and the file", q.label),
                stats[0].Median - steps[0].Median - steps[1].Median, stats[0].Median);
  }

  // The heavy aggregate once through the route, against the direct run.
  kestrune::ui::Server ui({.Repo = store.get()});
  base::http::Server api(ui.ListenOptions("127.0.0.1", 0), ui.Handler());
  if (!api.Start()) bench::Fail("the API could not listen");
  const std::string body = nlohmann::json{{"query", queries[3].sql}}.dump();
  const auto route = bench::Interleave(1, {[&] {
                                             auto r = bench::Must(
                                                 base::http::Do({.method = "POST",
                                                                 .url = fmt::format("http://127.0.0.1:{}/api/sql",
                                                                                    api.Port()),
                                                                 .headers = {{"Content-Type", "application/json"}},
                                                                 .body = body,
                                                                 .timeout = std::chrono::minutes(10)}),
                                                 "POST /api/sql");
                                             if (r.body.find("\"rows\"") == std::string::npos) {
                                               bench::Fail("POST /api/sql: " + r.body);
                                             }
                                           },
                                           [&] { Direct(*store, queries[3].sql); }});
  bench::Figure("heavy aggregate: POST /api/sql", route[0]);
  bench::Figure("heavy aggregate: views + QueryJSON on libduckdb", route[1]);
  bench::Verdict("heavy aggregate: POST /api/sql / direct", route[0].Median / route[1].Median, bench::AtMost(1.1));
  api.Stop();
  bench::PeakMemory();
  return 0;
}
