// A selective numeric find over 1,000,000 documents in one compacted member
// that carries the field's ix_ column, against the same member without it:
// what the precomputed column saves over parsing every document's JSON.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/read/delta_columns.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace {

using json = nlohmann::json;
namespace lake = kestrune::lake;
using kestrune::repo::Repo;

// Builds two collections in one store from identical generated documents, their Parquet files
// differing only in the extra column, then times the same find against each in turns. Both finds
// keep their result size from the last run, and the sizes are compared before the figures are
// printed, so a quick answer with the wrong documents is not reported as a gain. The verdict is
// the ratio of the two medians.
constexpr int kDocs = 1'000'000;
constexpr int kReps = 7;

// One compacted member of kDocs documents, written as a full fold writes
// it, with the price column or without; the collection holds only it.
void Collection(Repo& r, const bench::TempDir& dir, const std::string& coll, bool column) {
  const std::string path = dir.Join(coll + ".parquet");
  // Spliced straight after doc in the SELECT list below, so the text has to bring its own leading
  // comma; the empty string leaves just the four base columns.
  const std::string cols = column ? lake::ixColsSQL({"price"}) : "";
  // 7919 shares no factor with 1,000,000, so each price from 0 to 999,999 occurs exactly once,
  // scattered over the file: i = 127 gives 1,005,713 % 1,000,000 = 5,713.
  bench::Must(lake::runDuckTimed(lake::kInProc, {},
                                 "COPY (SELECT _id, 1::BIGINT AS _ts, false AS _deleted, doc" + cols +
                                     " FROM (SELECT 'd' || i AS _id, json_object('_id', 'd' || i, 'price', "
                                     "(i * 7919) % " + std::to_string(kDocs) +
                                     ", 'name', 'item ' || i, 'tags', ['a', 'b'])::VARCHAR AS doc FROM range(" +
                                     std::to_string(kDocs) + ") t(i))) TO " + lake::SqlLiteral(path) +
                                     " (FORMAT parquet" + lake::compactRowGroupSQL(kDocs) + ")",
                                 false, std::chrono::seconds(0)),
              "writing the member");
  const auto added = bench::Must(r.Files().addFileInner(path, coll + ".parquet", "", {}, {}), "importing the member");
  kestrune::repo::TableEntry e;
  e.Name = lake::CollectionName(coll);
  e.Members = {added.Hash};
  e.Compacted = true;
  // Declared only when the file was written with the column, so that the table entry and its
  // member agree.
  if (column) e.Indexes = {"price"};
  bench::Must(r.Files().CommitTables({e}), "committing the member");
}

}  // namespace

int main() {
  bench::Title("bench_ixcol", "a selective {price: {$gt: x}} find over 1,000,000 documents, ix_price against doc");
  bench::TempDir dir("bench-ixcol");
  auto store = bench::NewStore(dir.Path());
  Repo& r = *store;
  Collection(r, dir, "withcol", true);
  Collection(r, dir, "nocol", false);

  // Prices above 999,000 are 999,001 to 999,999, so 999 documents match, about one in a thousand.
  const json filter = {{"price", {{"$gt", kDocs - 1000}}}};
  std::size_t with = 0, without = 0;
  const auto stats = bench::Interleave(
      kReps, {[&] { with = bench::Must(lake::DocFind(r, "withcol", filter, 0), "finding").size(); },
              [&] { without = bench::Must(lake::DocFind(r, "nocol", filter, 0), "finding").size(); }});
  // Two empty results would agree with each other, hence the separate test for zero.
  if (with != without || with == 0) bench::Fail(fmt::format("the finds disagree: {} and {} documents", with, without));
  bench::Figure(fmt::format("DocFind over the member with ix_price ({} docs)", with), stats[0]);
  bench::Figure("DocFind over the same member without it (baseline)", stats[1]);
  bench::Verdict("with column / without", stats[0].Median / stats[1].Median, bench::AtMost(0.7));
  bench::PeakMemory();
  return 0;
}
