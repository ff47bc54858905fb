// Full-text search over catalogues of 100,000 and 1,000,000 files' names,
// tags and meta: the median and 99th-percentile time of Catalog::Search, against
// the bare FTS5 query it is built on, run with plain SQLite on the same index
// (with SQLite's default page cache, and again with the catalogue's).
//
// The catalogues take minutes to make, so each is made once into
// $XDG_CACHE_HOME (else ~/.cache)/zelt/bench_search and reused; delete the
// folder to make them again. Name sizes to run only those: bench_search 100000

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/env.h"
#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/ops/op_types.h"
#include "engine/repo/db.h"

namespace {

constexpr std::uint64_t kSizes[] = {100'000, 1'000'000};
constexpr std::uint64_t kFilesPerOp = 500;
// Files made and ingested at a time, so that the signed operations of a
// million files are never all in memory at once.
constexpr std::uint64_t kFilesPerRound = 50'000;
constexpr int kQueries = 1000;
constexpr int kLimit = 50;
// Part of the cached folder's name: bump it when the catalogue's making changes.
constexpr std::string_view kCatalogueVersion = "v1";

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace ops = kestrune::ops;

// Files first to first + count with their tags and meta, kFilesPerOp of them
// a txn operation, as a peer that imports folders sends them.
std::vector<kestrune::ops::Op> Catalogue(std::uint64_t first, std::uint64_t count) {
  std::vector<bench::Author> authors;
  for (int i = 0; i < 4; ++i) authors.push_back(bench::Author::New());
  bench::OpList list(std::move(authors));
  json elems = json::array();
  for (std::uint64_t i = first; i < first + count; ++i) {
    const bench::FakeFile f = bench::MakeFile(i);
    elems.push_back({{"type", ops::kFileAdd},
                     {"body", {{"hash", f.Hash}, {"name", f.Name}, {"length", f.Length}, {"mime", f.Mime}}}});
    for (const auto& t : f.Tags) elems.push_back({{"type", ops::kTagAdd}, {"body", {{"hash", f.Hash}, {"tag", t}}}});
    for (const auto& [k, v] : f.Meta)
      elems.push_back({{"type", ops::kMetaSet}, {"body", {{"hash", f.Hash}, {"key", k}, {"value", v}}}});
    if ((i + 1 - first) % kFilesPerOp == 0 || i + 1 == first + count) {
      list.Add(ops::kTxn, {{"ops", std::move(elems)}});
      elems = json::array();
    }
  }
  return std::move(list).Signed();
}

std::string CacheRoot() {
  std::string base = base::EnvString("XDG_CACHE_HOME", "");
  if (base.empty() || base[0] != '/') {
    const std::string home = base::EnvString("HOME", "");
    if (home.empty()) bench::Fail("finding a cache folder: neither XDG_CACHE_HOME nor HOME is set");
    base = home + "/.cache";
  }
  return base + "/zelt/bench_search";
}

// The library of files files, made into the cache folder unless a finished
// one is there; a "complete" file marks it finished.
std::unique_ptr<kestrune::repo::Repo> CachedLibrary(std::uint64_t files) {
  const std::string dir = fmt::format("{}/files-{}-{}", CacheRoot(), files, kCatalogueVersion);
  const std::string lib = dir + "/lib";
  if (fs::exists(dir + "/complete")) {
    auto store = bench::Must(kestrune::repo::Open(lib), "opening the cached catalogue");
    bench::Note(fmt::format("the catalogue of {} files from {}", files, dir));
    return store;
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = bench::NewStore(lib);
  const double filling = bench::Time([&] {
    for (std::uint64_t first = 0; first < files; first += kFilesPerRound) {
      const auto log = Catalogue(first, std::min(kFilesPerRound, files - first));
      auto res = store->IngestOps(log);
      bench::Must(std::move(res.Err), "ingesting the catalogue");
    }
  });
  std::ofstream(dir + "/complete") << "made in " << bench::Millis(filling) << "\n";
  bench::Note(fmt::format("made the catalogue of {} files ({} txn operations of {}) in {} into {}", files,
                          files / kFilesPerOp, kFilesPerOp, bench::Millis(filling), dir));
  return store;
}

// What people type, query i being of kind i % 5 (Queries).
const char* const kKinds[] = {"a word of names", "a rare code", "a word and a tag", "the start of a word",
                              "an author and a word"};

std::vector<std::string> Queries() {
  bench::Rand r(4242);
  const auto& words = bench::NameWords();
  const auto& tags = bench::TagWords();
  const std::vector<std::string> authors = {"ada", "carmen", "hiro", "oona", "tomas"};
  std::vector<std::string> out;
  for (int i = 0; i < kQueries; ++i) {
    const std::string& w = words[r.Next() % words.size()];
    switch (i % 5) {
      case 0: out.push_back(w); break;
      case 1: out.push_back(fmt::format("{}{:04d}", static_cast<char>('a' + r.Between(0, 25)), r.Between(0, 9999))); break;
      case 2: out.push_back(w + " " + tags[r.Next() % tags.size()]); break;
      case 3: out.push_back(w.substr(0, 3)); break;
      default: out.push_back(authors[r.Next() % authors.size()] + " " + w); break;
    }
  }
  return out;
}

// The FTS5 expression Search makes of a plain query: every word a phrase,
// the last a prefix.
std::string Match(const std::string& q) {
  std::string out;
  std::size_t start = 0;
  while (start < q.size()) {
    std::size_t end = q.find(' ', start);
    if (end == std::string::npos) end = q.size();
    out += (out.empty() ? "\"" : " \"") + q.substr(start, end - start) + "\"";
    start = end + 1;
  }
  return out + "*";
}

// The FTS5 query alone on a read-only connection of its own.
class Bare {
 public:
  Bare(const std::string& path, std::int64_t cache_kib) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      bench::Fail("opening the catalogue");
    if (cache_kib > 0) {
      const std::string pragma = fmt::format("PRAGMA cache_size=-{}", cache_kib);
      if (sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        bench::Fail(fmt::format("page cache: {}", sqlite3_errmsg(db_)));
    }
    if (sqlite3_prepare_v2(db_, "SELECT hash FROM fts WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT ?", -1, &stmt_,
                           nullptr) != SQLITE_OK)
      bench::Fail(fmt::format("prepare: {}", sqlite3_errmsg(db_)));
  }
  ~Bare() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  void Run(const std::string& q) {
    const std::string m = Match(q);
    sqlite3_bind_text(stmt_, 1, m.data(), static_cast<int>(m.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt_, 2, 4 * kLimit);
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) bench::Fail(fmt::format("bare query: {}", sqlite3_errmsg(db_)));
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct Result {
  std::uint64_t Files = 0;
  bench::Stats Ours, Bare, BareCached;
};

Result Measure(std::uint64_t files) {
  bench::Title("bench_search", fmt::format("full-text search over {} files' names, tags and meta", files));
  auto store = CachedLibrary(files);

  // The bare query on SQLite's default page cache, and on a connection with
  // the catalogue's own, so that what the cache alone buys shows apart.
  Bare plain(store->DB().Path(), 0), cached(store->DB().Path(), kestrune::repo::catalogCacheKiB());

  const auto queries = Queries();
  std::size_t hits = 0;
  auto search = [&](const std::string& q) {
    hits += bench::Must(store->Catalog().Search(q, "", false, kLimit), "searching").size();
  };
  // A warm-up round of a fifth of the queries, every kind among them.
  for (std::size_t i = 0; i < queries.size() / 5; ++i) {
    search(queries[i]);
    plain.Run(queries[i]);
    cached.Run(queries[i]);
  }
  hits = 0;
  std::vector<double> ours, theirs, theirs_cached;
  const bool reset = bench::ResetPeak();
  for (const auto& q : queries) {
    ours.push_back(bench::Time([&] { search(q); }));
    theirs.push_back(bench::Time([&] { plain.Run(q); }));
    theirs_cached.push_back(bench::Time([&] { cached.Run(q); }));
  }
  const double query_peak = reset ? bench::PeakBytes() : 0;
  Result res{files, bench::Summarise(ours), bench::Summarise(theirs), bench::Summarise(theirs_cached)};
  bench::Note(fmt::format("{} queries of five kinds, {:.1f} results each on average", kQueries,
                          static_cast<double>(hits) / kQueries));
  bench::Figure(fmt::format("Catalog::Search (limit {})", kLimit), res.Ours, true);
  bench::Figure(fmt::format("bare FTS5 MATCH, bm25 order, limit {}", 4 * kLimit), res.Bare, true);
  bench::Verdict("Search / bare FTS5 (medians)", res.Ours.Median / res.Bare.Median, bench::AtMost(1.5));
  bench::Verdict("Search / bare FTS5 (99th percentiles)", res.Ours.P99 / res.Bare.P99, bench::AtMost(2));
  bench::Figure(fmt::format("the same with a {} page cache", bench::MiB(1024.0 * kestrune::repo::catalogCacheKiB())),
                res.BareCached, true);
  bench::Verdict("Search / that (medians)", res.Ours.Median / res.BareCached.Median, bench::NoTarget());
  bench::Verdict("Search / that (99th percentiles)", res.Ours.P99 / res.BareCached.P99, bench::NoTarget());
  bench::Note("by kind of query, Search against bare FTS5 (medians, 99th percentiles):");
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    std::vector<double> a, z;
    for (std::size_t i = k; i < ours.size(); i += std::size(kKinds)) {
      a.push_back(ours[i]);
      z.push_back(theirs[i]);
    }
    const auto sa = bench::Summarise(std::move(a)), sz = bench::Summarise(std::move(z));
    bench::Note(fmt::format("  {:<42} {:>9} {:>9}  against {:>9} {:>9}",
                            fmt::format("{} (\"{}\")", kKinds[k], queries[k]), bench::Millis(sa.Median),
                            bench::Millis(sa.P99), bench::Millis(sz.Median), bench::Millis(sz.P99)));
  }
  bench::Must(store->Close(), "closing the store");
  if (query_peak > 0) bench::Note(fmt::format("peak RSS while the queries ran {}", bench::MiB(query_peak)));
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const auto n = base::Atoi(argv[i]);
    if (!n || *n < 1) bench::Fail(fmt::format("not a number of files: {}", argv[i]));
    sizes.push_back(static_cast<std::uint64_t>(*n));
  }
  if (sizes.empty()) sizes.assign(std::begin(kSizes), std::end(kSizes));
  std::vector<Result> results;
  for (const auto n : sizes) results.push_back(Measure(n));
  if (results.size() > 1) {
    bench::Title("bench_search", "Search / bare FTS5 as the catalogue grows");
    for (const auto& r : results)
      bench::Note(fmt::format("{:>9} files: median {:.2f}x ({} against {}), p99 {:.2f}x ({} against {})", r.Files,
                              r.Ours.Median / r.Bare.Median, bench::Millis(r.Ours.Median),
                              bench::Millis(r.Bare.Median), r.Ours.P99 / r.Bare.P99, bench::Millis(r.Ours.P99),
                              bench::Millis(r.Bare.P99)));
  }
  bench::PeakMemory();
  return 0;
}
