// The document put: batches of 1, 100 and 10,000 documents of about 300
// bytes from 1 and 32 writers into one collection of a real store, against
// what the member write costs DuckDB alone: the same rows through an
// appender into a temporary table of an open handle, then COPY to Parquet.
// The put adds the id and JSON encoding, the blob import and the manifest
// commit; group commit is what keeps many writers from paying a commit each.

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/repo.h"

namespace {

using json = nlohmann::json;
namespace lake = kestrune::lake;

struct Scenario {
  int batch, writers, puts;  // puts: of each writer
};
constexpr Scenario kScenarios[] = {{1, 1, 300}, {1, 32, 20}, {100, 1, 60}, {100, 32, 5}, {10'000, 1, 5}, {10'000, 32, 1}};

// One batch of documents of about 300 bytes, ids unique across writers.
json Batch(int writer, int put, int size) {
  json docs = json::array();
  for (int i = 0; i < size; ++i) {
    docs.push_back({{"_id", fmt::format("w{}-p{}-d{}", writer, put, i)},
                    {"title", fmt::format("note {} of writer {}", i, writer)},
                    {"n", i},
                    {"tags", {"bench", "docput"}},
                    {"body", std::string(220, static_cast<char>('a' + i % 26))}});
  }
  return docs;
}

struct Run {
  double seconds = 0;
  std::vector<double> latencies;
  std::int64_t docs = 0;
};

// Each writer runs its puts one after another, all writers at once.
template <class Put>
Run RunWriters(int writers, int puts, int batch, Put put) {
  std::vector<std::vector<json>> batches(writers);
  for (int w = 0; w < writers; ++w) {
    for (int p = 0; p < puts; ++p) batches[w].push_back(Batch(w, p, batch));
  }
  Run run;
  std::vector<std::vector<double>> lat(writers);
  const auto start = bench::Clock::now();
  {
    std::vector<std::jthread> tasks;
    for (int w = 0; w < writers; ++w) {
      tasks.emplace_back([&, w] {
        for (int p = 0; p < puts; ++p) {
          const auto t0 = bench::Clock::now();
          put(w, p, batches[w][p]);
          lat[w].push_back(bench::Since(t0));
        }
      });
    }
  }
  run.seconds = bench::Since(start);
  for (auto& l : lat) run.latencies.insert(run.latencies.end(), l.begin(), l.end());
  run.docs = static_cast<std::int64_t>(writers) * puts * batch;
  return run;
}

// The baseline's rows: the stored form the put writes, built in advance.
struct Rows {
  std::vector<std::string> ids, docs;
};
Rows RowsOf(const json& batch) {
  Rows r;
  for (const json& d : batch) {
    r.ids.push_back(d["_id"].get<std::string>());
    r.docs.push_back(d.dump());
  }
  return r;
}

void AppendAndCopy(kestrune::duckexec::DB& db, const Rows& rows, const std::string& path) {
  bench::Must(db.Exec({"CREATE TEMP TABLE t (_id VARCHAR NOT NULL, _ts BIGINT NOT NULL, _deleted BOOLEAN NOT NULL, "
                       "doc VARCHAR NOT NULL)"}),
              "creating the table");
  bench::Must(db.Append("t",
                        [&](kestrune::duckexec::Appender& a) -> base::Result<void> {
                          for (std::size_t i = 0; i < rows.ids.size(); ++i) {
                            if (auto ok = a.Varchar(rows.ids[i]); !ok) return ok;
                            if (auto ok = a.BigInt(1); !ok) return ok;
                            if (auto ok = a.Boolean(false); !ok) return ok;
                            if (auto ok = a.Varchar(rows.docs[i]); !ok) return ok;
                            if (auto ok = a.EndRow(); !ok) return ok;
                          }
                          return base::Ok();
                        }),
              "appending");
  bench::Must(db.Exec({"COPY t TO " + lake::SqlLiteral(path) + " (FORMAT parquet, COMPRESSION snappy)",
                       "DROP TABLE t"}),
              "copying");
}

}  // namespace

int main() {
  bench::Title("bench_docput", "DocPut of ~300-byte documents into one collection, against appender + COPY in DuckDB");
  bench::TempDir dir("bench-docput");
  auto store = bench::NewStore(dir.Path());
  int scenario = 0;
  for (const auto [batch, writers, puts] : kScenarios) {
    const std::string coll = fmt::format("bench{}", ++scenario);
    const auto versions = [&] {
      return bench::Must(store->Catalog().ListFilesNamed(lake::CollectionName(coll)), "listing versions").size();
    };
    const Run put = RunWriters(writers, puts, batch, [&](int, int, const json& docs) {
      bench::Must(lake::DocPut(*store, coll, docs), "putting");
    });
    const double commitsPerPut = static_cast<double>(versions()) / (static_cast<double>(writers) * puts);

    std::vector<std::unique_ptr<kestrune::duckexec::DB>> handles;
    for (int w = 0; w < writers; ++w) {
      handles.push_back(bench::Must(kestrune::duckexec::DB::Open({{"threads", "1"}}), "opening DuckDB"));
    }
    const Run base = RunWriters(writers, puts, batch, [&](int w, int, const json& docs) {
      AppendAndCopy(*handles[w], RowsOf(docs), dir.Join(fmt::format("base-{}.parquet", w)));
    });

    const auto rate = [](const Run& r) { return static_cast<double>(r.docs) / r.seconds; };
    bench::Note(fmt::format("batch {:>6} × {:>2} writer(s), {} put(s) each:", batch, writers, puts));
    bench::Figure("  DocPut, per put", bench::Summarise(put.latencies), true);
    bench::Figure("  appender + COPY, per batch", bench::Summarise(base.latencies), true);
    bench::Note(fmt::format("  DocPut {:.0f} docs/s, appender + COPY {:.0f} docs/s, {:.3f} commits per put",
                            rate(put), rate(base), commitsPerPut));
    if (batch == 10'000) {
      bench::Verdict(fmt::format("appender rate / DocPut rate at 10,000, {} writer(s)", writers),
                     rate(base) / rate(put), bench::AtMost(3));
    }
    if (batch == 1 && writers == 1) {
      bench::Verdict("a lone put: DocPut / appender + COPY, medians",
                     bench::Summarise(put.latencies).Median / bench::Summarise(base.latencies).Median,
                     bench::AtMost(5));
    }
  }
  bench::PeakMemory();
  return 0;
}
