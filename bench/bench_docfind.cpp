// Document finds over 100,000 documents laid out three ways (one compacted
// member, 64 deltas, a compacted base plus 64 deltas) and over 1,000 in one
// delta: DocFind against the same generated SQL on an already-open DuckDB
// handle with the view made once, so the ratio is what the member listing,
// the plan and the library's kept database add per query. Also a get right
// after a put, answered by the hot cache, against an SQLite primary-key
// lookup, and the peak memory of each side.

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/read/hotasync.h"
#include "engine/lake/read/kept_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace {

using json = nlohmann::json;
namespace lake = kestrune::lake;
using kestrune::repo::Repo;

// Lays the documents out as four collections, then times DocFind on each with three filters, in
// turn with the equivalent SQL on a DuckDB handle whose view is already made. The SQL is built by
// the lake's own helpers from the collection's current members, so it must be made after the last
// put to that collection. Peak memory is taken in separate runs after the timed ones. The last
// part times single gets of documents just put, and then lookups in an SQLite table filled
// beforehand.
constexpr int kDocs = 100'000;
constexpr int kDeltas = 64;
constexpr int kReps = 7;

// The compacted member of kDocs documents written by DuckDB; its blob hash.
std::string CompactedMember(Repo& r, const bench::TempDir& dir) {
  const std::string path = dir.Join("base.parquet");
  bench::Must(lake::runDuckTimed(lake::kInProc, {},
                                 "COPY (SELECT 'd' || i AS _id, 1::BIGINT AS _ts, false AS _deleted, "
                                 "json_object('_id', 'd' || i, 'price', i % 100, 'name', 'item ' || i)::VARCHAR AS doc "
                                 "FROM range(" +
                                     std::to_string(kDocs) + ") t(i)) TO " + lake::SqlLiteral(path) +
                                     " (FORMAT parquet)",
                                 false, std::chrono::seconds(0)),
              "writing the base");
  return bench::Must(r.Files().addFileInner(path, "base.parquet", "", {}, {}), "importing the base").Hash;
}

// Makes a collection whose one member is the given blob; two collections share the same blob this
// way. With asBase the entry also names it as the base, stored as JSON text, so the hash is in
// quotes. That is used for the collection that gets deltas on top.
void CommitBase(Repo& r, const std::string& coll, const std::string& base, bool asBase) {
  kestrune::repo::TableEntry e;
  e.Name = lake::CollectionName(coll);
  e.Members = {base};
  e.Compacted = true;
  if (asBase) e.Extra["base"] = json(base).dump();
  bench::Must(r.Files().CommitTables({e}), "committing the base");
}

// n documents per put, ids from first on.
void PutDeltas(Repo& r, const std::string& coll, int puts, int perPut, int first) {
  for (int p = 0; p < puts; ++p) {
    json docs = json::array();
    for (int i = 0; i < perPut; ++i) {
      // The puts' id ranges follow on without overlap: with first 50,000 and 100 per put, put 1
      // writes d50100 to d50199. Ids that the base also holds become newer versions with another
      // price, such as 70 instead of 10 for d50010.
      const int id = first + p * perPut + i;
      docs.push_back({{"_id", fmt::format("d{}", id)}, {"price", (id * 7) % 100}, {"name", fmt::format("new {}", id)}});
    }
    bench::Must(lake::DocPut(r, coll, docs), "putting");
  }
}

// The statement DocFind runs for the filter, and the view it runs over.
struct Query {
  std::string view;
  std::vector<std::string> setup;
  std::string sql;
};
// Builds the SQL with the member list, filter context and compiler of the lake, but outside the
// timed part, so that the baseline pays for none of them.
Query SameSQL(Repo& r, const std::string& coll, const json& filter) {
  const auto members = lake::cachedCollectionMembers(r, coll);
  Query q;
  q.view = lake::ViewNameOf(lake::CollectionName(coll));
  std::vector<std::string> paths;
  for (const auto& m : members) paths.push_back(r.BlobPathEnsured(m));
  q.setup = {"CREATE OR REPLACE VIEW " + lake::SqlIdent(q.view) + " AS SELECT * FROM read_parquet([" +
             lake::SqlFileList(paths) + "]);"};
  const bool single = lake::collectionSingleCompacted(r, coll);
  const auto ctx = lake::filterCtxFor(r, coll, single || lake::deltaAware(r, coll, members));
  const std::string cond = bench::Must(lake::CompileFilter(filter, &ctx), "compiling");
  // A single compacted member holds one version of each id and needs no ranking. Otherwise the
  // condition must stand outside __latest: in "split", d50060 has price 60 in the base and 20 in a
  // delta, so testing price > 50 before ranking would bring back the old version. An id condition
  // can go in early, as the versions of a document share their _id.
  q.sql = single ? fmt::format("SELECT doc FROM \"{}\" WHERE NOT _deleted AND ({})", q.view, cond)
                 : fmt::format("{} SELECT doc FROM __latest WHERE __rn = 1 AND NOT _deleted AND ({})",
                               lake::latestCTEFor(r, coll, q.view, members, "", lake::idPrefilter(filter)), cond);
  return q;
}

// Holds kDocs rows keyed by id and one prepared SELECT that all lookups reuse, so a lookup does
// not pay for parsing SQL.
class PKTable {
 public:
  explicit PKTable(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) bench::Fail("opening SQLite");
    exec("PRAGMA journal_mode=WAL; CREATE TABLE docs (id TEXT PRIMARY KEY, doc TEXT NOT NULL); BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO docs VALUES (?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < kDocs; ++i) {
      const std::string id = fmt::format("d{}", i);
      const std::string doc = fmt::format(R"({{"_id":"{}","name":"item {}","price":{}}})", id, i, i % 100);
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, doc.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
    sqlite3_prepare_v2(db_, "SELECT doc FROM docs WHERE id = ?", -1, &get_, nullptr);
  }
  ~PKTable() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(get_);
    sqlite3_close(db_);
  }
  std::string Get(const std::string& id) {
    sqlite3_bind_text(get_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    // Copied before the reset, which ends the life of SQLite's text pointer. An unknown id gives
    // an empty string, which the caller takes as a failure.
    if (sqlite3_step(get_) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(get_, 0));
    sqlite3_reset(get_);
    return out;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) bench::Fail(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

}  // namespace

int main() {
  bench::Title("bench_docfind", "DocFind over 100,000 documents, against its SQL on an open DuckDB handle");
  bench::TempDir dir("bench-docfind");
  auto store = bench::NewStore(dir.Path());
  Repo& r = *store;

  const std::string base = CompactedMember(r, dir);
  CommitBase(r, "compacted", base, false);
  // 100,000 / 64 + 1 = 1,563 documents per put, so this collection holds 100,032, slightly more
  // than the base.
  PutDeltas(r, "deltas", kDeltas, kDocs / kDeltas + 1, 0);
  CommitBase(r, "split", base, true);
  PutDeltas(r, "split", kDeltas, 100, kDocs / 2);

  json in = json::array();
  // The ids run from d0 to d98703, all present in the large collections; "small" ends at d999 and
  // so matches only d0 and d997.
  for (int i = 0; i < 100; ++i) in.push_back(fmt::format("d{}", i * 997));
  const std::pair<std::string, json> filters[] = {
      {"{_id}", {{"_id", "d424"}}},
      {"{price:{$gt:50}}", {{"price", {{"$gt", 50}}}}},
      {"$in of 100 ids", {{"_id", {{"$in", in}}}}},
  };

  PutDeltas(r, "small", 1, 1000, 0);
  double oursPeak = 0, theirsPeak = 0;
  for (const std::string coll : {"compacted", "deltas", "split", "small"}) {
    bench::Note(fmt::format("{} ({} member(s)):", coll, lake::cachedCollectionMembers(r, coll).size()));
    for (const auto& [label, filter] : filters) {
      const Query q = SameSQL(r, coll, filter);
      auto db = bench::Must(kestrune::duckexec::DB::Open({}), "opening DuckDB");
      bench::Must(db->Exec(q.setup), "making the view");
      std::size_t found = 0, same = 0;
      const auto find = [&] { found = bench::Must(lake::DocFind(r, coll, filter, 0), "finding").size(); };
      const auto open = [&] { same = bench::Must(db->QueryString(q.sql, true), "querying").size(); };
      const auto stats = bench::Interleave(kReps, {find, open});
      bench::Figure(fmt::format("  DocFind {} ({} docs)", label, found), stats[0]);
      bench::Figure(fmt::format("  open handle, same SQL ({} bytes)", same), stats[1]);
      bench::Part("  the query itself (open handle's median)", stats[1].Median, stats[0].Median);
      // The difference of the two medians, so this part and the one above add up to DocFind's
      // median.
      bench::Part("  listing, plan, view check and rows (the rest)", stats[0].Median - stats[1].Median,
                  stats[0].Median);
      bench::Verdict(fmt::format("{} {}", coll, label), stats[0].Median / stats[1].Median, bench::AtMost(1.5));
      if (coll == "small" && label == "{_id}") {
        bench::Verdict("find on 1,000 documents, median against 3 ms", stats[0].Median / 0.003, bench::AtMost(1));
      }
      // Peak memory of each side alone, from a reset count.
      if (bench::ResetPeak()) {
        for (int i = 0; i < 3; ++i) find();
        oursPeak = std::max(oursPeak, bench::PeakBytes());
        bench::ResetPeak();
        for (int i = 0; i < 3; ++i) open();
        theirsPeak = std::max(theirsPeak, bench::PeakBytes());
      }
    }
  }
  if (oursPeak > 0) {
    bench::Note(fmt::format("peak RSS while finding {} (kept databases {}), on the open handle {}", bench::MiB(oursPeak),
                            bench::MiB(static_cast<double>(lake::detail::keptBytes(*lake::StateOf(r)))),
                            bench::MiB(theirsPeak)));
  }
  const auto fresh = bench::Interleave(
      20, {[] { bench::Must(lake::runDuckTimed(lake::kInProc, {}, "SELECT 1", true, std::chrono::seconds(0)), "SELECT 1"); }});
  bench::Figure("fixed cost of a fresh database per query (SELECT 1), no longer paid by a find", fresh[0]);

  PKTable pk(dir.Join("pk.db"));
  int n = 0;
  std::vector<double> hot;
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("hot{}", ++n);
    bench::Must(lake::DocPut(r, "hot", json::array({{{"_id", id}, {"v", i}}})), "putting");
    // The put and the flush stay outside the timing; only the get is measured, each time for a new
    // id.
    lake::HotFlush(r);
    hot.push_back(bench::Time([&] {
      if (bench::Must(lake::DocGet(r, "hot", id), "getting").empty()) bench::Fail("hot get found nothing");
    }));
  }
  std::vector<double> lookups;
  for (int i = 0; i < 200; ++i) {
    // The highest id is 199 * 311 = 61,889, below kDocs, so every lookup must find a row.
    const std::string id = fmt::format("d{}", i * 311);
    lookups.push_back(bench::Time([&] {
      if (pk.Get(id).empty()) bench::Fail("lookup found nothing");
    }));
  }
  const auto h = bench::Summarise(hot), l = bench::Summarise(lookups);
  bench::Figure("DocGet right after DocPut (hot)", h);
  bench::Figure("SQLite primary-key lookup", l);
  bench::Verdict("hot get / primary-key lookup", h.Median / l.Median, bench::AtMost(10));
  bench::PeakMemory();
  return 0;
}
