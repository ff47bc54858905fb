// A full compaction of 1,000,000 documents in 512 deltas, against the same
// newest-version query run directly as one DuckDB COPY over the member
// files: what the fold adds around the query (stable reads, import,
// statistics, schema and the guarded commit), printed from the fold's laps
// in the store's put phases.

#include <ranges>

#include <fmt/format.h>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "bench/phases.h"
#include "engine/lake/write/compact.h"
#include "engine/lake/read/delta_columns.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace {

namespace lake = kestrune::lake;
using kestrune::repo::Repo;

// Builds the deltas with DuckDB, imports them as blobs and commits them as one collection, then
// times a fold of it in turn with a plain COPY over the same blob files. A fold changes the
// collection, so each timed fold ends by committing the list of deltas again, and that commit is
// also timed apart. What is left after the COPY and the commit is shown as the fold's own cost.
constexpr int kDocs = 1'000'000;
constexpr int kDeltas = 512;
constexpr int kReps = 5;

// The deltas as puts leave them: each a slice of new documents and a few
// newer versions of documents of the slice before.
std::vector<std::string> Deltas(Repo& r, const bench::TempDir& dir) {
  // One more than the quotient, so that the slices reach the end: 1,000,000 / 512 + 1 = 1,954. The
  // last slice starts at 998,494 and is cut at kDocs, which leaves it 1,506 documents.
  const int per = kDocs / kDeltas + 1;
  std::vector<std::string> stmts, hashes;
  for (int d = 0; d < kDeltas; ++d) {
    const int from = d * per, to = std::min(kDocs, from + per);
    const std::string path = dir.Join(fmt::format("delta-{}.parquet", d));
    // The second half repeats the last 20 ids of the slice before with a _ts 15 higher, so it
    // wins. Document d1950 has _ts 1950 in delta 0 and 15 + 1950 = 1965 in delta 1, and ends with
    // price -1. For delta 0 that range is empty.
    stmts.push_back(fmt::format(
        "COPY (SELECT 'd' || i AS _id, ({} + i)::BIGINT AS _ts, false AS _deleted, json_object('_id', 'd' || i, "
        "'price', i % 1000, 'name', 'item ' || i)::VARCHAR AS doc FROM range({}, {}) t(i) UNION ALL SELECT 'd' || "
        "i, ({} + i)::BIGINT, false, json_object('_id', 'd' || i, 'price', -1)::VARCHAR FROM range({}, {}) t(i)) "
        "TO {} (FORMAT parquet);",
        d * 10, from, to, d * 10 + 5, std::max(0, from - 20), from, lake::SqlLiteral(path)));
  }
  // The last COPY is passed as the final statement, so it must leave the list or it would be
  // passed twice.
  const std::string last = stmts.back();
  stmts.pop_back();
  bench::Must(lake::runDuckTimed(lake::kInProc, stmts, last, false, std::chrono::seconds(0)), "writing the deltas");
  for (int d = 0; d < kDeltas; ++d) {
    const std::string name = fmt::format("delta-{}.parquet", d);
    hashes.push_back(bench::Must(r.Files().addFileInner(dir.Join(name), name, "", {}, {}), "importing a delta").Hash);
  }
  return hashes;
}

// Puts the collection back to the 512 deltas.
void Reset(Repo& r, const std::vector<std::string>& members) {
  kestrune::repo::TableEntry e;
  e.Name = lake::CollectionName("c");
  e.Members = members;
  e.Compacted = true;
  bench::Must(r.Files().CommitTables({e}), "committing the deltas");
}

}  // namespace

int main() {
  bench::Title("bench_compact", "a full compaction of 1,000,000 documents in 512 deltas, against one DuckDB COPY");
  bench::TempDir dir("bench-compact");
  bench::PhaseLog phases({"compact", "fold"});
  auto store = bench::Must(kestrune::repo::Init(dir.Path(), "bench", "bench", {.Log = phases.Sink()}), "making a store");
  auto settings = lake::deltaSettings(*store);
  settings.PutPhases = true;
  lake::StateOf(*store)->SetSettings(settings);
  Repo& r = *store;
  const std::vector<std::string> members = Deltas(r, dir);
  Reset(r, members);

  // A lazy view: the paths are looked up when fmt::join walks it below, before the first fold.
  auto literals = members | std::views::transform([&](const std::string& m) {
                    return lake::SqlLiteral(bench::Must(r.BlobPath(m), "a member's path"));
                  });
  const std::string paths = fmt::format("{}", fmt::join(literals, ", "));
  // Of 1,010,220 rows the 511 * 20 = 10,220 superseded ones are dropped, and 1,000,000 are
  // written.
  const std::string direct = fmt::format(
      "COPY (WITH __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts "
      "DESC) AS __rn FROM read_parquet([{}])) SELECT _id, _ts, false AS _deleted, doc FROM __latest WHERE __rn = 1 "
      "AND NOT _deleted) TO {} (FORMAT parquet{})",
      paths, lake::SqlLiteral(dir.Join("direct.parquet")), lake::compactRowGroupSQL(kDocs));

  std::int64_t folded = 0;
  std::vector<double> resets;
  const auto stats = bench::Interleave(
      kReps, {[&] {
                folded = bench::Must(lake::DocCompact(r, "c"), "compacting").Folded;
                // Inside the timed call, since the next fold must find all 512 deltas again; timed
                // by itself too, so that it can be subtracted.
                resets.push_back(bench::Time([&] { Reset(r, members); }));
              },
              [&] { bench::Must(lake::runDuckTimed(lake::kInProc, {}, direct, false, std::chrono::seconds(0)), "COPY"); }});
  if (folded != kDeltas) bench::Fail(fmt::format("the fold took {} members, not {}", folded, kDeltas));
  bench::Figure("DocCompact of 512 deltas (with putting the deltas back)", stats[0]);
  bench::Figure("the newest-version COPY over the same files (baseline)", stats[1]);
  const double reset = bench::Summarise(resets).Median;
  bench::Part("the newest-version COPY's own time (the baseline's median)", stats[1].Median, stats[0].Median);
  bench::Part("putting the deltas back (one catalogue commit, not compaction)", reset, stats[0].Median);
  // Found by subtraction, so the three parts add up to the whole; it is a difference of medians,
  // not a time measured by itself.
  bench::Part("the rest: listing, plan, footer statistics, importing the base, the commit",
              stats[0].Median - stats[1].Median - reset, stats[0].Median);
  bench::Note("the fold's own laps:");
  phases.Print(stats[0].Median);
  bench::Verdict("compaction / direct COPY", stats[0].Median / stats[1].Median, bench::AtMost(1.2));
  bench::Verdict("compaction without putting the deltas back / direct COPY", (stats[0].Median - reset) / stats[1].Median,
                 bench::AtMost(1.2));
  bench::PeakMemory();
  return 0;
}
