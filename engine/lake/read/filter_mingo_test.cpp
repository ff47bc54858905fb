// A differential run: generated filters from the part of the language where
// the compiled SQL and mingo, an in-memory document query library running
// under Node.js, mean the same thing, run over the same documents by both.
// Their answers must agree but for the divergences listed in
// testdata/mingo_divergences.txt.

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/testing/doc_member.h"
#include "engine/lake/testing/mingo_divergences.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using nlohmann::json;

// Each field keeps one type (or null, or is missing), so that no answer
// depends on how the two compare values of different types.
std::vector<testing::Doc> Docs() {
  // The edge cases sit side by side: `d09` lacks every field, `nnull` and `snull` hold an explicit
  // null, `d04` has an empty string that is still a value, and `d10` has an `o` without `x`. `d01`
  // and `d02` differ in `s` only by case, and `d11` repeats 7 in `nums`, so its size is 2.
  const char* docs[][2] = {
      {"d01", R"({"n": 5, "s": "apple", "b": true, "tags": ["x", "y"], "nums": [1, 2], "o": {"x": 1}})"},
      {"d02", R"({"n": 2.5, "s": "Apple", "b": false, "tags": ["y"], "nums": [5], "items": [{"k": "a", "v": 1}]})"},
      {"d03", R"({"n": -2, "s": "banana", "tags": [], "nums": [], "items": [{"k": "b", "v": 7}, {"k": "a", "v": 3}]})"},
      {"d04", R"({"n": 0, "s": "", "tags": ["z", "x", "w"], "o": {"x": 10}})"},
      {"d05", R"({"n": 1000000, "s": "cherry", "b": true, "nums": [10, 1000000, -2]})"},
      {"d06", R"({"n": 10, "s": "a.b", "tags": ["x"], "items": []})"},
      {"d07", R"({"s": "x y", "o": {"x": -1}, "items": [{"k": "c", "v": 10}]})"},
      {"d08", R"({"n": 1, "b": false, "tags": ["w", "y"], "nums": [2.5, 0]})"},
      {"d09", R"({})"},
      {"d10", R"({"n": 2.5, "s": "banana split", "tags": ["y", "x"], "o": {}})"},
      {"d11", R"({"n": 7, "s": "Cherry", "nums": [7, 7], "items": [{"k": "a", "v": 10}, {"k": "b", "v": 1}]})"},
      {"d12", R"({"n": -0.5, "s": "zeta", "b": true, "tags": ["z"], "o": {"x": 2.5}})"},
      {"nnull", R"({"n": null, "s": "apple pie"})"},
      {"snull", R"({"n": 3, "s": null, "tags": ["x"]})"},
  };
  std::vector<testing::Doc> out;
  for (const auto& d : docs) out.push_back({d[0], json::parse(d[1])});
  return out;
}

// Filters drawn at random from the agreeing subset, the same on every run.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Two picks in ten give a logical list while depth is 0 or 1; at depth 2 only leaves are drawn,
  // which bounds the recursion. The list has one to three elements because CompileFilter rejects
  // an empty "$and" or "$or".
  json Filter(int depth = 0) {
    const int pick = Int(0, 9);
    if (depth < 2 && pick < 2) {
      json list = json::array();
      for (int i = Int(1, 3); i > 0; --i) list.push_back(Filter(depth + 1));
      // The doubled braces matter: nlohmann turns a list of [string, value] pairs into an object,
      // here {"$and": [...]}, while a single pair of braces would give the array ["$and", [...]].
      // The leaves below rely on the same rule.
      return {{pick == 0 ? "$and" : "$or", list}};
    }
    json f = Leaf();
    // Two leaves on different fields give an implicit "and" of both. When they name the same
    // field, update replaces the first condition with the second.
    if (pick == 2) f.update(Leaf());
    return f;
  }

 private:
  // Both ends are inclusive. The mt19937 sequence is fixed by the standard but the distribution's
  // mapping is not, so another standard library may draw other filters from the same seed.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T>
  const T& Of(const std::vector<T>& v) {
    // Callers pass a temporary vector, so the reference is good only until the end of the calling
    // expression; they copy the element into their result before that. The vector must not be
    // empty.
    return v[static_cast<std::size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }
  // Most of these values occur in the documents, but 4 occurs in none, so equality with it matches
  // nothing while an ordering still splits the documents. "m", "q" and the "d" for `k` do the same
  // below.
  json Num() { return Of(std::vector<double>{-2, -0.5, 0, 1, 2.5, 3, 5, 7, 10, 1000000, 4}); }
  json Str() { return Of(std::vector<std::string>{"apple", "Apple", "banana", "cherry", "", "a.b", "zeta", "m"}); }
  json Tag() { return Of(std::vector<std::string>{"x", "y", "z", "w", "q"}); }
  // Draws from lo to 3 values, repeats allowed. With lo 0 an "$in" or "$nin" list can be empty,
  // which matches no document or every document; "$all" passes 1 and so always has something to
  // look for.
  json ListOf(json (Generator::*one)(), int lo) {
    json l = json::array();
    for (int i = Int(lo, 3); i > 0; --i) l.push_back((this->*one)());
    return l;
  }
  std::string Cmp() { return Of(std::vector<std::string>{"$gt", "$gte", "$lt", "$lte", "$eq", "$ne"}); }
  // The comparison makes a JSON boolean. A number would not do: the compiled filter reads
  // {"$exists": 1} like false.
  json Exists() { return {{"$exists", Int(0, 1) == 1}}; }

  json Leaf() {
    // Values 5 and 6 both reach the default branch, so lists of objects are drawn twice as often
    // as any other kind of field.
    switch (Int(0, 6)) {
      case 0: {  // a number field
        const std::string f = Int(0, 3) == 0 ? "o.x" : "n";
        switch (Int(0, 4)) {
          case 0: return {{f, Num()}};
          case 1: return {{f, {{Cmp(), Num()}}}};
          // Usually a range such as {"$gt": 1, "$lt": 7}, possibly one that nothing satisfies. If
          // both draws give the same operator, one condition remains, since an object holds a key
          // once.
          case 2: return {{f, {{Cmp(), Num()}, {Cmp(), Num()}}}};
          case 3: return {{f, {{Int(0, 1) ? "$in" : "$nin", ListOf(&Generator::Num, 0)}}}};
          default: return {{f, Exists()}};
        }
      }
      case 1: {  // a string field
        switch (Int(0, 5)) {
          case 0: return {{"s", Str()}};
          case 1: return {{"s", {{Cmp(), Str()}}}};
          case 2: return {{"s", {{Int(0, 1) ? "$in" : "$nin", ListOf(&Generator::Str, 0)}}}};
          case 3: return {{"s", Exists()}};
          default: {
            json re = {{"$regex", Of(std::vector<std::string>{"^a", "an", "^A", "y$", "e", "^$", "a\\.b"})}};
            if (Int(0, 1)) re["$options"] = "i";
            return {{"s", re}};
          }
        }
      }
      case 2:  // a boolean field
        switch (Int(0, 2)) {
          case 0: return {{"b", Int(0, 1) == 1}};
          case 1: return {{"b", {{"$ne", Int(0, 1) == 1}}}};
          default: return {{"b", Exists()}};
        }
      case 3: {  // a list of strings
        switch (Int(0, 5)) {
          case 0: return {{"tags", Tag()}};
          case 1: return {{"tags", {{"$ne", Tag()}}}};
          case 2: return {{"tags", {{Int(0, 1) ? "$in" : "$nin", ListOf(&Generator::Tag, 0)}}}};
          case 3: return {{"tags", {{"$all", ListOf(&Generator::Tag, 1)}}}};
          case 4: return {{"tags", {{"$size", Int(0, 3)}}}};
          default: return {{"tags", Exists()}};
        }
      }
      case 4: {  // a list of numbers
        switch (Int(0, 4)) {
          case 0: return {{"nums", Num()}};
          case 1: return {{"nums", {{Int(0, 1) ? "$in" : "$nin", ListOf(&Generator::Num, 0)}}}};
          case 2: return {{"nums", {{"$all", ListOf(&Generator::Num, 1)}}}};
          case 3: return {{"nums", {{"$size", Int(0, 3)}}}};
          default: return {{"nums", {{"$ne", Num()}}}};
        }
      }
      default: {  // a list of objects
        json body;
        // Shape 0 sets only `k`, 1 only `v` and 2 both, so the body never stays null, which
        // "$elemMatch" would refuse.
        const int shape = Int(0, 2);
        if (shape != 1) body["k"] = Of(std::vector<std::string>{"a", "b", "c", "d"});
        if (shape != 0) body["v"] = {{Cmp(), Num()}};
        if (Int(0, 4) == 0) return {{"items", {{"$size", Int(0, 2)}}}};
        // One element must meet all conditions. For `k` "a" and `v` above 5, `d11` matches through
        // {"k": "a", "v": 10}, but `d03` does not, as its 7 belongs to "b".
        return {{"items", {{"$elemMatch", body}}}};
      }
    }
  }

  std::mt19937 rng_;
};

// The (operator, field) pairs of a filter; a plain value is "$eq".
void OperatorsOf(const json& filter, std::set<std::pair<std::string, std::string>>& ops) {
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    if (it.key() == "$and" || it.key() == "$or") {
      for (const auto& e : it.value()) OperatorsOf(e, ops);
    } else if (it.value().is_object()) {
      // Stops at the field's own operators: an "$elemMatch" is recorded as ("$elemMatch",
      // "items"), without the operators in its body.
      for (auto op = it.value().begin(); op != it.value().end(); ++op) ops.insert({op.key(), it.key()});
    } else {
      ops.insert({"$eq", it.key()});
    }
  }
}

TEST(FilterAgainstMingo, GeneratedFiltersAgree) {
  const std::string mingo = LAKE_NODE_MODULES "/mingo";
  ZELT_NEED(zelt::testkit::NodeModule(LAKE_NODE_MODULES, "mingo"));
  const auto docs = Docs();
  // The divergence list is tied to this seed. Adding, removing or reordering a draw in the
  // generator shifts all later filters, and listed divergences may then no longer turn up, which
  // fails the check near the end.
  Generator gen(20240611);
  std::vector<json> filters;
  for (int i = 0; i < 400; ++i) filters.push_back(gen.Filter());

  zelt::testkit::TempDir dir("lake-mingo");
  json input = {{"docs", json::array()}, {"filters", filters}};
  for (const auto& d : docs) {
    json body = d.body;
    body["_id"] = d.id;
    input["docs"].push_back(body);
  }
  const std::string inputPath = dir.Join("input.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node.js opens it.
  std::ofstream(inputPath) << input.dump();
  auto run = zelt::testkit::RunProgram({"/usr/bin/env", "node", LAKE_TESTDATA "/mingo_filter.js", mingo, inputPath});
  ASSERT_EQ(run.status, 0) << run.err;
  const json theirs = json::parse(run.out);
  // Answers are matched to filters by position, so the counts must agree before theirs[i] is read.
  ASSERT_EQ(theirs.size(), filters.size());

  auto db = duckexec::DB::Open({});
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const std::string path = dir.Join("docs.parquet");
  ASSERT_TRUE(testing::WriteMember(**db, path, docs, nullptr).has_value());

  auto known = testing::ReadDivergences(LAKE_TESTDATA "/mingo_divergences.txt");
  ASSERT_FALSE(known.empty());
  std::set<std::string> kept, dropped;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    ASSERT_TRUE(theirs[i].is_array()) << filters[i].dump() << ": mingo says " << theirs[i].dump();
    // No context goes with the member written without index columns above: the conditions read the
    // JSON text alone.
    auto cond = CompileFilter(filters[i], nullptr);
    ASSERT_TRUE(cond.has_value()) << filters[i].dump() << ": " << cond.error().Text();
    auto ours = testing::SelectIDs(**db, path, *cond);
    ASSERT_TRUE(ours.has_value()) << filters[i].dump() << "\n" << *cond << "\n" << ours.error().Text();
    const std::set<std::string> a(ours->begin(), ours->end());
    const std::set<std::string> b(theirs[i].begin(), theirs[i].end());
    std::set<std::pair<std::string, std::string>> ops;
    OperatorsOf(filters[i], ops);
    for (const auto& d : docs) {
      (b.contains(d.id) ? kept : dropped).insert(d.id);
      if (a.contains(d.id) == b.contains(d.id)) continue;
      bool explained = false;
      for (const auto& [op, field] : ops) {
        // Tries the document's own entry and the "*" entry for every pair, without stopping at a
        // hit, so each entry that applies is counted as seen. For {"n": {"$gt": 1}} and `d05`
        // these are ("$gt", "n", "d05") and ("$gt", "n", "*").
        for (const std::string& doc : {d.id, std::string("*")}) {
          auto k = known.find({op, field, doc});
          if (k != known.end()) {
            ++k->second;
            explained = true;
          }
        }
      }
      EXPECT_TRUE(explained) << filters[i].dump() << ": " << d.id << (a.contains(d.id) ? " matches" : " does not match")
                             << " here but not for mingo\n"
                             << *cond;
    }
  }
  // Keeps the list from going stale: an entry that explained no disagreement in this run fails the
  // test and has to be removed.
  for (const auto& [k, seen] : known) {
    EXPECT_GT(seen, 0) << k.op << " " << k.field << " " << k.doc << " is listed as a divergence but was not seen";
  }
  // The run tells documents apart: each is kept by some filter and dropped
  // by another.
  for (const auto& d : docs) {
    EXPECT_TRUE(kept.contains(d.id) && dropped.contains(d.id)) << d.id;
  }
}

}  // namespace
}  // namespace kestrune::lake
