// The unique check of the document put: a batch of 10,000 documents into a
// collection that already holds 10,000, with one unique field, against the
// same put into a collection without the policy, in turns in one run. Each
// timed put is the first into its collection, so its check reads the stored
// values once into the kept map before it looks the batch's values up. The
// check's laps (the batch's values, the read, its rows, the map, the lookups)
// are printed from the store's put phases.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "bench/peer_ops.h"
#include "bench/phases.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/write/policyset.h"
#include "engine/repo/repo.h"

namespace {

using json = nlohmann::json;
namespace lake = kestrune::lake;

constexpr int kBatch = 10'000;
constexpr int kReps = 5;

json Batch(const std::string& tag, int size) {
  json docs = json::array();
  for (int i = 0; i < size; ++i) {
    docs.push_back({{"_id", fmt::format("{}-{}", tag, i)},
                    {"email", fmt::format("{}-{}@example.org", tag, i)},
                    {"n", i},
                    {"body", std::string(200, static_cast<char>('a' + i % 26))}});
  }
  return docs;
}

}  // namespace

int main() {
  bench::Title("bench_unique", "DocPut of 10,000 documents with a unique field, against the same put without it");
  bench::TempDir dir("bench-unique");
  bench::PhaseLog phases({"unique"});
  auto store = bench::Must(kestrune::repo::Init(dir.Path(), "bench", "bench", {.Log = phases.Sink()}), "making a store");
  auto settings = lake::deltaSettings(*store);
  settings.PutPhases = true;
  lake::StateOf(*store)->SetSettings(settings);
  // Every timed call puts into its own collection, seeded beforehand.
  std::vector<std::string> unique, plain;
  for (int i = 0; i <= kReps; ++i) {
    for (auto* list : {&unique, &plain}) {
      const std::string coll = fmt::format("{}{}", list == &unique ? "uniq" : "plain", i);
      bench::Must(lake::DocPut(*store, coll, Batch(coll + "-seed", kBatch)), "seeding");
      if (list == &unique) bench::Must(lake::setPolicy(*store, coll, "unique", json::array({"email"})), "policy");
      list->push_back(coll);
    }
  }
  std::size_t u = 0, p = 0;
  const json batchU = Batch("new", kBatch), batchP = Batch("new", kBatch);
  const auto stats = bench::Interleave(kReps, {
                                                  [&] { bench::Must(lake::DocPut(*store, unique[u++], batchU), "put"); },
                                                  [&] { bench::Must(lake::DocPut(*store, plain[p++], batchP), "put"); },
                                              });
  bench::Figure("DocPut with unique email", stats[0]);
  bench::Figure("DocPut without the policy", stats[1]);
  bench::Part("the unique check (the difference: the stored values read once into the kept map)",
              stats[0].Median - stats[1].Median, stats[0].Median);
  phases.Print(stats[0].Median);
  bench::Verdict("unique / plain", stats[0].Median / stats[1].Median, bench::AtMost(2));
  bench::PeakMemory();
  return 0;
}
