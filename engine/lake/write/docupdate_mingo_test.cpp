// A differential run: generated single-operator updates whose operands fit
// the fields they touch, applied to the same documents here and by mingo's
// updater under Node.js. The results must agree but for the divergences
// listed in testdata/mingo_update_divergences.txt.

#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/lake/write/docupdate.h"
#include "engine/lake/write/docupdate_internal.h"
#include "engine/lake/testing/mingo_divergences.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using nlohmann::json;

// The set mixes full, empty and absent fields: d2 has empty tags, s and o, d3 lacks n, s and o,
// and d4 lacks tags and nums. Generated paths so meet present and missing targets.
const char* kDocs[] = {
    R"({"_id": "d1", "n": 5, "s": "apple", "tags": ["x", "y"], "nums": [1, 2, 3], "o": {"x": 1}})",
    R"({"_id": "d2", "n": -2.5, "s": "", "tags": [], "nums": [7, 7], "o": {}})",
    R"({"_id": "d3", "tags": ["z"], "nums": [10, -2, 0.5]})",
    R"({"_id": "d4", "n": 0, "s": "pear", "o": {"x": 2, "y": [1]}})",
};

// Makes updates from one random engine, so a seed fixes the whole sequence on a given standard
// library. Adding or reordering a draw shifts the updates that follow, which can change which
// listed divergences turn up.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  json Update() {
    switch (Int(0, 6)) {
      case 0: return {{"$set", {{Of<std::string>({"n", "s", "o.x", "o.z", "new", "tags"}), Value()}}}};
      case 1: return {{"$unset", {{Of<std::string>({"n", "s", "o.x", "tags", "missing"}), ""}}}};
      // These paths hold a number or nothing in kDocs, so $inc stays clear of its non-numeric
      // error.
      case 2: return {{"$inc", {{Of<std::string>({"n", "o.x", "fresh"}), Num()}}}};
      case 3: return {{"$push", {{ListField(), Pushed()}}}};
      case 4: {
        json v = Int(0, 1) ? json{{"$each", json::array({Elem(), Elem()})}} : Elem();
        return {{"$addToSet", {{ListField(), v}}}};
      }
      case 5: return {{"$pull", {{ListField(), PullCond()}}}};
      default: return {{"$pop", {{ListField(), Int(0, 1) ? 1 : -1}}}};
    }
  }

 private:
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T>
  T Of(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }
  // Operands are doubles while the documents also hold integers such as 5, so results have to be
  // compared by value, with 1.0 equal to 1.
  json Num() { return Of<double>({-2, 0.5, 1, 3, 7, 10}); }
  json Elem() { return Int(0, 1) ? json(Num()) : json(Of<std::string>({"x", "y", "q"})); }
  json Value() {
    switch (Int(0, 3)) {
      case 0: return Num();
      case 1: return Of<std::string>({"kiwi", "", "x"});
      case 2: return json::array({Elem()});
      default: return {{"k", Num()}};
    }
  }
  std::string ListField() { return Of<std::string>({"tags", "nums", "fresh"}); }
  json Pushed() {
    if (Int(0, 1)) return Elem();
    json each = {{"$each", json::array({Num(), Num(), Num()})}};
    // Each modifier is added on its own coin toss. Three numbers pushed on d1's tags make five
    // entries, which a $slice of 5 keeps whole; on its nums they make six, and one is cut.
    if (Int(0, 1)) each["$slice"] = Of<int>({-2, 0, 2, 5});
    if (Int(0, 1)) each["$sort"] = Int(0, 1) ? 1 : -1;
    if (Int(0, 1)) each["$position"] = Of<int>({0, 1, 9});
    return each;
  }
  json PullCond() {
    switch (Int(0, 2)) {
      case 0: return Elem();
      case 1: return {{Of<std::string>({"$gt", "$gte", "$lt", "$lte"}), Num()}};
      default: return {{"$in", json::array({Elem(), Elem()})}};
    }
  }

  std::mt19937 rng_;
};

TEST(UpdateAgainstMingo, GeneratedUpdatesAgree) {
  const std::string mingo = LAKE_NODE_MODULES "/mingo";
  ZELT_NEED(zelt::testkit::NodeModule(LAKE_NODE_MODULES, "mingo"));
  std::vector<json> docs;
  for (const char* d : kDocs) docs.push_back(json::parse(d));
  Generator gen(20261216);
  std::vector<json> updates;
  for (int i = 0; i < 300; ++i) updates.push_back(gen.Update());

  zelt::testkit::TempDir dir("lake-mingo-update");
  const std::string inputPath = dir.Join("input.json");
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(inputPath) << json{{"docs", docs}, {"updates", updates}}.dump();
  auto run = zelt::testkit::RunProgram({"/usr/bin/env", "node", LAKE_TESTDATA "/mingo_update.js", mingo, inputPath});
  ASSERT_EQ(run.status, 0) << run.err;
  const json theirs = json::parse(run.out);
  ASSERT_EQ(theirs.size(), updates.size());

  auto known = testing::ReadDivergences(LAKE_TESTDATA "/mingo_update_divergences.txt");
  int changed = 0;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    // Update gives one operator on one field, so the first key at each level yields the pair that
    // divergences are looked up by.
    const std::string op = updates[i].begin().key();
    const std::string field = updates[i].begin()->begin().key();
    for (std::size_t d = 0; d < docs.size(); ++d) {
      auto ours = ApplyUpdate(docs[d], updates[i]);
      const json& want = theirs[i][d];
      // A failure here agrees with an error there; the two texts are not compared.
      const bool agree = ours ? deepEqualJSON(*ours, want) : want.contains("error");
      if (ours && !deepEqualJSON(*ours, docs[d])) ++changed;
      if (agree) continue;
      const std::string id = docs[d]["_id"];
      bool explained = false;
      // The entry for this document and the one for * are both counted when both exist, so neither
      // is reported as unseen below.
      for (const std::string& doc : {id, std::string("*")}) {
        if (auto k = known.find({op, field, doc}); k != known.end()) {
          ++k->second;
          explained = true;
        }
      }
      EXPECT_TRUE(explained) << updates[i].dump() << " on " << id << ": ours "
                             << (ours ? ours->dump() : ours.error().Text()) << ", mingo " << want.dump();
    }
  }
  for (const auto& [k, seen] : known) {
    EXPECT_GT(seen, 0) << k.op << " " << k.field << " " << k.doc << " is listed as a divergence but was not seen";
  }
  // 300 updates on 4 documents make 1200 results, and over a quarter must differ from their
  // source, so agreement cannot rest on no-ops alone.
  EXPECT_GT(changed, 300) << "the run changes documents";
}

}  // namespace
}  // namespace kestrune::lake
