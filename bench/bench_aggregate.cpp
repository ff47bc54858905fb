// An aggregation pipeline ($match then $group) over 1,000,000 documents in
// one compacted member: DocAggregate against the equivalent hand-written
// DuckDB statement over the same member file, each on a fresh database.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/lake/read/aggregate.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace {

using json = nlohmann::json;
namespace lake = kestrune::lake;

constexpr int kDocs = 1'000'000;
// An odd count, so the median is a measured run and not the mean of two.
constexpr int kReps = 5;

}  // namespace

int main() {
  bench::Title("bench_aggregate", "$match and $group over 1,000,000 documents, against hand-written DuckDB SQL");
  bench::TempDir dir("bench-aggregate");
  auto store = bench::NewStore(dir.Path());
  kestrune::repo::Repo& r = *store;

  const std::string path = dir.Join("base.parquet");
  // Writes ids d0 to d999999 with price i % 100 and cat i % 50, both inside the JSON text of doc.
  // No row is marked deleted, so the filter on _deleted in the hand-written statement is evaluated
  // but drops nothing.
  bench::Must(lake::runDuckTimed(lake::kInProc, {},
                                 "COPY (SELECT 'd' || i AS _id, 1::BIGINT AS _ts, false AS _deleted, "
                                 "json_object('_id', 'd' || i, 'cat', 'c' || (i % 50), 'price', i % 100)::VARCHAR AS "
                                 "doc FROM range(" +
                                     std::to_string(kDocs) + ") t(i)) TO " + lake::SqlLiteral(path) +
                                     " (FORMAT parquet)",
                                 false, std::chrono::seconds(0)),
              "writing the member");
  // The returned hash ties the runs together: the table entry, the view and the hand-written
  // statement all refer to the member through it.
  const std::string hash = bench::Must(r.Files().addFileInner(path, "base.parquet", "", {}, {}), "importing").Hash;
  kestrune::repo::TableEntry e;
  e.Name = lake::CollectionName("shop");
  e.Members = {hash};
  e.Compacted = true;
  // Must come before the aggregate calls below, which are given only the repo and the name shop to
  // find the data by.
  bench::Must(r.Files().CommitTables({e}), "committing");

  // Prices 51 to 99 pass the match, and each belongs to one category, so 49 groups come out. Group
  // c7 gets only price 57 from 10,000 documents: n is 10,000 and total 570,000. Category c0 would
  // need price 0 or 50 and is absent.
  const std::vector<json> pipeline = {
      json::parse(R"({"$match": {"price": {"$gt": 50}}})"),
      json::parse(R"({"$group": {"_id": "$cat", "total": {"$sum": "$price"}, "n": {"$sum": 1}}})")};
  // The inner SELECT extracts and casts the fields once, under names the outer filter and sums can
  // use. TRY_CAST turns a price that is not a number into NULL, which price > 50 then drops.
  const std::string hand = fmt::format(
      "SELECT json_object('_id', cat, 'total', sum(price), 'n', count(*))::VARCHAR AS doc FROM (SELECT "
      "json_extract_string(doc, '$.cat') AS cat, TRY_CAST(json_extract_string(doc, '$.price') AS DOUBLE) AS price "
      "FROM read_parquet({}) WHERE NOT _deleted) WHERE price > 50 GROUP BY cat",
      lake::SqlLiteral(r.BlobPathEnsured(hash)));
  // The statement DocAggregate generates, over a view of the same member.
  const lake::AggRun plan = lake::docAggregate(r, "shop", pipeline);
  bench::Must(plan.Err, "aggregating");
  // Handed over with each run of plan.SQL, because a fresh database has no views yet. The name
  // must be the one ViewNameOf gives, as that is what the generated statement reads.
  const std::vector<std::string> viewed = {"CREATE VIEW " + lake::SqlIdent(lake::ViewNameOf(lake::CollectionName("shop"))) +
                                           " AS SELECT * FROM read_parquet(" + lake::SqlLiteral(r.BlobPathEnsured(hash)) +
                                           ");"};
  // Every run overwrites these, the untimed one included, so the check below compares the last
  // round.
  std::size_t ours = 0, theirs = 0;
  const auto stats = bench::Interleave(
      kReps, {[&] { ours = bench::Must(lake::DocAggregate(r, "shop", pipeline), "aggregating").size(); },
              [&] { bench::Must(lake::runDuckTimed(lake::kInProc, viewed, plan.SQL, true, std::chrono::seconds(0)), "generated SQL"); },
              [&] {
                // Parsing the reply is inside the timed call, so this figure covers decoding the
                // rows as well as the query. The function before it leaves its result unparsed.
                theirs = json::parse(bench::Must(lake::runDuckTimed(lake::kInProc, {}, hand, true,
                                                                    std::chrono::seconds(0)),
                                                 "hand-written SQL"))
                             .size();
              }});
  // Compares the number of groups, not their totals, and stops before any figure is printed if the
  // two sides differ.
  if (ours != theirs) bench::Fail(fmt::format("{} groups against {}", ours, theirs));
  bench::Figure(fmt::format("DocAggregate ($match, $group: {} groups)", ours), stats[0]);
  bench::Figure("the generated SQL alone, fresh database", stats[1]);
  bench::Figure("hand-written SQL over the same member", stats[2]);
  bench::Part("the generated statement (its median, fresh database)", stats[1].Median, stats[0].Median);
  // A remainder, not a measurement: medians of 120 ms and 100 ms would print 20 ms and 16.7%. It
  // can fall below zero when the two are close.
  bench::Part("the rest: listing, compiling, the kept database, the rows", stats[0].Median - stats[1].Median,
              stats[0].Median);
  bench::Verdict("generated SQL / hand-written SQL", stats[1].Median / stats[2].Median, bench::NoTarget());
  bench::Verdict("aggregate / hand-written SQL", stats[0].Median / stats[2].Median, bench::AtMost(1.1));
  bench::PeakMemory();
  return 0;
}
