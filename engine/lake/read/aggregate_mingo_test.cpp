// A differential run: pipelines from the part of the stage language where
// the compiled statement and mingo, an in-memory document query library
// running under Node.js, mean the same thing, over the same documents. Their
// answers must agree but for the divergences listed in
// testdata/mingo_agg_divergences.txt.

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/lake/read/aggregate.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/testing/delta_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

// Each field keeps one type (or is missing), so that no answer depends on
// how the two compare values of different types.
const char* kDocs = R"([
  {"_id": "d01", "k": "a", "n": 5, "s": "apple", "v": 1.5},
  {"_id": "d02", "k": "b", "n": 2, "s": "pear", "v": 2.5},
  {"_id": "d03", "k": "a", "n": 9, "s": "fig", "v": -1},
  {"_id": "d04", "k": "c", "n": 1, "s": "kiwi"},
  {"_id": "d05", "k": "b", "n": 7, "s": "lime", "v": 10},
  {"_id": "d06", "k": "a", "n": 3, "s": "plum", "v": 0},
  {"_id": "d07", "k": "c", "n": 4, "s": "date", "v": 4.25},
  {"_id": "d08", "k": "b", "n": 8, "s": "yuzu", "v": 3}
])";

// One pipeline as JSON text, with the name the divergence list uses for it. When ordered is false,
// both answers are sorted as whole documents before they are compared. Arrays inside a document
// keep their order, so the $push list of group-first-push must still match element by element.
struct DiffCase {
  const char* name;
  const char* pipeline;
  bool ordered;
};

// Where ordered is true, the pipeline either gives at most one document or sorts by keys that
// leave no ties. In group-sort the sums are 17 for a (5+9+3), 17 for b (2+7+8) and 5 for c (1+4),
// so the second key _id has to decide between a and b, and the order is a, b, c. A new case needs
// the same care and a name of its own, since divergences are tracked by name.
const DiffCase kDiff[] = {
    {"match", R"([{"$match": {"n": {"$gt": 3}}}])", false},
    {"match-in", R"([{"$match": {"k": {"$in": ["a", "c"]}, "n": {"$lte": 5}}}])", false},
    {"group-sum-avg", R"([{"$group": {"_id": "$k", "s": {"$sum": "$n"}, "a": {"$avg": "$n"}, "c": {"$sum": 1}}}])",
     false},
    {"group-min-max", R"([{"$group": {"_id": "$k", "lo": {"$min": "$n"}, "hi": {"$max": "$n"}, "ls": {"$min": "$s"},
                                       "hs": {"$max": "$s"}}}])",
     false},
    {"group-first-push", R"([{"$sort": {"n": 1}}, {"$group": {"_id": "$k", "f": {"$first": "$s"},
                                                             "p": {"$push": "$n"}}}])",
     false},
    {"group-null", R"([{"$match": {"k": "b"}}, {"$group": {"_id": null, "t": {"$sum": "$v"}}}])", false},
    {"sort-desc", R"([{"$sort": {"n": -1}}])", true},
    {"sort-text", R"([{"$sort": {"s": 1}}, {"$project": {"s": 1}}])", true},
    {"sort-two", R"([{"$sort": {"k": 1, "n": -1}}, {"$project": {"k": 1, "n": 1, "_id": 0}}])", true},
    {"skip-limit", R"([{"$sort": {"n": 1}}, {"$skip": 2}, {"$limit": 3}])", true},
    {"project-include", R"([{"$project": {"s": 1, "n": 1}}])", false},
    {"project-exclude", R"([{"$project": {"s": 0, "v": 0}}])", false},
    {"project-no-id", R"([{"$project": {"_id": 0, "k": 1}}])", false},
    {"count", R"([{"$match": {"n": {"$gte": 4}}}, {"$count": "total"}])", true},
    {"count-none", R"([{"$match": {"n": {"$gt": 100}}}, {"$count": "total"}])", true},
    {"facet", R"([{"$facet": {"few": [{"$sort": {"n": 1}}, {"$limit": 2}, {"$project": {"n": 1}}],
                              "none": [{"$match": {"n": 0}}], "count": [{"$count": "c"}]}}])",
     true},
    {"group-sort", R"([{"$group": {"_id": "$k", "s": {"$sum": "$n"}}}, {"$sort": {"s": -1, "_id": 1}}])", true},
};

// The name is the text before the first colon, or the whole line when it has none, and spaces are
// not trimmed. A file that can't be opened gives an empty set, so every difference then counts as
// a failure.
std::set<std::string> ReadDivergences() {
  std::set<std::string> out;
  std::ifstream in(LAKE_TESTDATA "/mingo_agg_divergences.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.insert(line.substr(0, line.find(':')));
  }
  return out;
}

class AggregateAgainstMingo : public testing::DeltaTest {};

TEST_F(AggregateAgainstMingo, PipelinesAgree) {
  const std::string mingo = LAKE_NODE_MODULES "/mingo";
  ZELT_NEED(zelt::testkit::NodeModule(LAKE_NODE_MODULES, "mingo"));
  const json docs = json::parse(kDocs);
  json pipelines = json::array();
  for (const DiffCase& c : kDiff) pipelines.push_back(json::parse(c.pipeline));
  zelt::testkit::TempDir dir("lake-mingo-agg");
  const std::string inputPath = dir.Join("input.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(inputPath) << json{{"docs", docs}, {"pipelines", pipelines}}.dump();
  auto run =
      zelt::testkit::RunProgram({"/usr/bin/env", "node", LAKE_TESTDATA "/mingo_aggregate.js", mingo, inputPath});
  ASSERT_EQ(run.status, 0) << run.err;
  const json theirs = json::parse(run.out);
  // Answers are matched to pipelines by position, so the counts must agree before the loop indexes
  // theirs.
  ASSERT_EQ(theirs.size(), pipelines.size());

  auto put = DocPut(*repo_, "fruit", docs);
  ASSERT_TRUE(put) << put.error().Text();
  const std::set<std::string> known = ReadDivergences();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < pipelines.size(); ++i) {
    SCOPED_TRACE(kDiff[i].name);
    ASSERT_TRUE(theirs[i].is_array()) << "mingo says " << theirs[i].dump();
    std::vector<json> stages(pipelines[i].begin(), pipelines[i].end());
    AggRun ours = docAggregate(*repo_, "fruit", stages);
    ASSERT_TRUE(ours.Err) << ours.Err.error().Text() << "\n" << ours.SQL;
    std::vector<json> a, b(theirs[i].begin(), theirs[i].end());
    for (const std::string& d : ours.Docs) a.push_back(json::parse(d));
    if (!kDiff[i].ordered) {
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
    }
    // JSON numbers compare by value, so a sum of 17 on one side equals 17.0 on the other.
    if (a == b) continue;
    // A listed name excuses a difference in the documents only: an error on either side has
    // already failed the test above.
    if (known.contains(kDiff[i].name)) {
      seen.insert(kDiff[i].name);
      continue;
    }
    ADD_FAILURE() << "ours " << json(a).dump() << "\nmingo " << json(b).dump();
  }
  // Keeps the list from going stale: an entry fails here once both sides agree on its case, or
  // when no case bears its name.
  for (const std::string& k : known) EXPECT_TRUE(seen.contains(k)) << "listed divergence not seen: " << k;
}

}  // namespace
}  // namespace kestrune::lake
