// The table listing over a library of 10,000 small files that are no tables,
// with a few tables among them: lake::localTables, which reads every held
// head of at most 1 MiB whatever its name, against the catalogue's listing
// query alone (Catalog::ListFiles of the heads) on the same store.

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "engine/lake/tables/catalog.h"
#include "engine/ops/op_types.h"

namespace {

constexpr std::uint64_t kFiles = 10'000;
constexpr std::uint64_t kTables = 20;
constexpr std::uint64_t kFilesPerOp = 500;
constexpr int kReps = 15;

using json = nlohmann::json;
namespace ops = kestrune::ops;

// What a small held file holds: mostly text, some JSON that is no manifest,
// and kTables manifests named as tables.
std::string Content(std::uint64_t i) {
  if (i < kTables) {
    return json{{"lirsoTable", 1}, {"name", fmt::format("t{}", i)}, {"members", {std::string(64, 'a')}}}.dump();
  }
  switch (i % 4) {
    case 0: return fmt::format(R"({{"title":"note {}","tags":["a","b"],"body":"{}"}})", i, std::string(120, 'x'));
    case 1: return fmt::format("[{}, {}, {}]", i, i + 1, i + 2);
    default: return fmt::format("plain words of file {} {}", i, std::string(160, 'w'));
  }
}

}  // namespace

int main() {
  bench::Title("bench_catalog", fmt::format("table listing over {} small files, {} of them tables", kFiles, kTables));
  bench::TempDir dir("bench-catalog");
  auto store = bench::NewStore(dir.Path());

  std::vector<bench::Author> authors{bench::Author::New()};
  bench::OpList list(std::move(authors));
  json elems = json::array();
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    const bench::FakeFile f = bench::MakeFile(i);
    const std::string content = Content(i);
    const std::string path = bench::Must(store->BlobPath(f.Hash), "a blob path");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    bench::Must(base::WriteFile(path, content, 0644), "writing a blob");
    const std::string name = i < kTables ? fmt::format("t{}.table", i) : f.Name;
    elems.push_back({{"type", ops::kFileAdd},
                     {"body",
                      {{"hash", f.Hash},
                       {"name", name},
                       {"length", content.size()},
                       {"piece_length", 16384},
                       {"mime", f.Mime}}}});
    if ((i + 1) % kFilesPerOp == 0 || i + 1 == kFiles) {
      list.Add(ops::kTxn, {{"ops", std::move(elems)}});
      elems = json::array();
    }
  }
  auto ingested = store->IngestOps(std::move(list).Signed());
  bench::Must(std::move(ingested.Err), "ingesting the catalogue");

  std::size_t tables = 0, heads = 0;
  const auto stats = bench::Interleave(
      kReps, {[&] { tables = bench::Must(kestrune::lake::localTables(*store, false), "listing tables").size(); },
              [&] { heads = bench::Must(store->Catalog().ListFiles(false), "listing heads").size(); }});
  if (tables != kTables || heads != kFiles) {
    bench::Fail(fmt::format("listed {} tables of {} heads, expected {} of {}", tables, heads, kTables, kFiles));
  }
  bench::Figure("lake::localTables (no fetching)", stats[0]);
  bench::Figure("Catalog::ListFiles(false), the listing query alone", stats[1]);
  bench::Note(
      "every head of at most 1 MiB is read once, whatever its name; a blob not starting with \"{\" is not decoded, "
      "and one found to be no manifest is not read by later listings");
  bench::Verdict("localTables / ListFiles (fastest)", stats[0].Min / stats[1].Min, bench::AtMost(3));
  bench::PeakMemory();
  return 0;
}
