// Compiled filters run by real DuckDB over a real Parquet member.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/testing/doc_member.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using nlohmann::json;
using testing::Doc;

// Numbers, numeric strings, arrays, nested objects, nulls and missing fields.
std::vector<Doc> Fixture() {
  const char* docs[][2] = {
      {"a", R"({"n": 5, "s": "apple", "tags": ["x", "y"], "o": {"x": 1}, "b": true})"},
      {"b", R"({"n": 7.5, "s": "Banana", "tags": ["y"], "nums": [1, 2, 3], "o": {"x": 2, "y": "q"}, "b": false})"},
      {"c", R"({"n": "7", "s": "cherry", "tags": "x", "nums": [5]})"},
      {"d", R"({"n": null, "s": null, "tags": null})"},
      {"e", R"({})"},
      {"f", R"({"n": 0.12345678901234567, "tags": [], "nums": [0.12345678901234567, 1e-30]})"},
      {"g", R"({"n": 1e-30, "s": "null", "items": [{"k": "a", "v": 1}, {"k": "b", "v": 5}]})"},
      {"h", R"({"n": [1, 2], "s": "apple pie", "items": 5})"},
      {"i", R"({"n": -3, "s": "42", "tags": ["x", 1, true], "items": {"k": "a"}})"},
      {"j", R"({"n": 12, "s": "7", "title": "Hello World", "body": "quick brown fox",
                "loc": {"coordinates": [13.4, 52.5]}, "v": [1, 0]})"},
      {"k", R"({"n": 1000000, "$nor": 1, "$where": "w", "nested": {"deep": {"z": 3}}, "title": "hello there"})"},
      {"l", R"({"n": 5, "s": "it's", "mixed": ["5", 5], "title": "World", "items": [{"k": "c"}]})"},
  };
  std::vector<Doc> out;
  for (const auto& d : docs) out.push_back({d[0], json::parse(d[1])});
  return out;
}

// want: the matching ids, or "error: " and the compile error, or "duckdb: "
// and the start of DuckDB's failure. indexed, when given, is the answer with
// the index columns where their documented reading differs.
struct Case {
  const char* filter;
  const char* want;
  const char* indexed = nullptr;
};

const Case kCases[] = {
    {"{}", "a b c d e f g h i j k l"},
    {R"({"n": {}})", "a b c d e f g h i j k l"},
    // Numbers: a numeric string compares as its number; a list by membership.
    {R"({"n": 5})", "a l"},
    {R"({"n": 7})", "c"},
    {R"({"n": 1})", "h", ""},  // the ix_ column holds no number for a list
    {R"({"n": {"$gt": 5}})", "b c j k"},
    {R"({"n": {"$gte": 5, "$lt": 10}})", "a b c l"},
    {R"({"n": {"$lte": -3}})", "i"},
    {R"({"n": {"$ne": 5}})", "b c d e f g h i j k"},
    {R"({"n": {"$gt": "7"}})", "b h"},  // text order: "7.5" and "[1,2]"
    // Exact literals for values a DECIMAL would not read back.
    {R"({"n": 0.12345678901234567})", "f"},
    {R"({"n": 1e-30})", "g"},
    {R"({"nums": 0.12345678901234567})", "f"},
    {R"({"nums": {"$in": [1e-30]}})", "f"},
    {R"({"n": {"$in": [0.12345678901234567, 1e-30]}})", "f g"},
    {R"({"nums": {"$contains": 1e-30}})", "f"},
    {R"({"n": 1000000})", "k"},
    // Strings, null and booleans compare as text.
    {R"({"s": "apple"})", "a"},
    {R"({"s": "it's"})", "l"},
    {R"({"s": {"$gt": "b"}})", "c g l"},
    {R"({"s": null})", "g"},
    {R"({"b": true})", "a"},
    {R"({"b": false})", "b"},
    // The text column's $ne also keeps documents without the field.
    {R"({"b": {"$ne": true}})", "b", "b c d e f g h i j k l"},
    {R"({"tags": "x"})", "a c i"},
    {R"({"tags": {"$ne": "x"}})", "b d e f g h j k l"},
    {R"({"tags": ["x", "y"]})", ""},
    {R"({"mixed": 5})", "l"},
    {R"({"mixed": "5"})", "l"},
    // Lists of values.
    {R"({"s": {"$in": ["apple", "7"]}})", "a j"},
    {R"({"n": {"$in": ["7", 12]}})", "c j"},
    {R"({"tags": {"$in": ["y", 1]}})", "a b i"},
    {R"({"n": {"$in": []}})", ""},
    {R"({"n": {"$nin": []}})", "a b c d e f g h i j k l"},
    {R"({"n": {"$nin": [5, 7.5]}})", "c d e f g h i j k"},
    {R"({"b": {"$in": [true]}})", "a"},
    {R"({"tags": {"$nin": ["x"]}})", "b d e f g h j k l"},
    {R"({"tags": {"$all": ["x", "y"]}})", "a"},
    {R"({"nums": {"$all": [1, 3]}})", "b"},
    {R"({"tags": {"$all": []}})", "a b c d e f g h i j k l"},
    {R"({"tags": {"$contains": "y"}})", "a b"},
    {R"({"nums": {"$contains": 5}})", "c"},
    // $mod, $size, $type, $regex, $exists.
    // DuckDB rounds a decimal text to BIGINT: 0.123... and 1e-30 give 0.
    {R"({"n": {"$mod": [5, 0]}})", "a f g k l"},
    {R"({"n": {"$mod": [5, 2]}})", "c j"},
    {R"({"n": {"$mod": [3]}})", "error: $mod needs [divisor, remainder]"},
    {R"({"nums": {"$size": 3}})", "b"},
    {R"({"tags": {"$size": 0}})", "c d f"},
    {R"({"tags": {"$size": "3"}})", "c d f"},
    {R"({"n": {"$type": "string"}})", "c"},
    {R"({"n": {"$type": 16}})", "a b f g i j k l"},
    {R"({"n": {"$type": 5}})", ""},
    {R"({"n": {"$type": ["array", "null"]}})", "d h"},
    {R"({"s": {"$regex": "^app"}})", "a h"},
    {R"({"s": {"$regex": "^APP", "$options": "i"}})", "a h"},
    {R"({"s": {"$regex": "^APP", "$options": 5}})", ""},
    {R"({"s": {"$options": "i"}})", "a b c d e f g h i j k l"},
    {R"({"s": {"$regex": "a", "$options": "x"}})", "duckdb: "},
    {R"({"s": {"$exists": true}})", "a b c g h i j l"},
    {R"({"s": {"$exists": false}})", "d e f k"},
    {R"({"s": {"$exists": 1}})", "d e f k"},
    // $elemMatch: documents holding a scalar or an object there do not match.
    {R"({"items": {"$elemMatch": {"k": "b", "v": {"$gt": 2}}}})", "g"},
    {R"({"items": {"$elemMatch": {"v": {"$in": [1]}}}})", "g"},
    {R"({"items": {"$elemMatch": {"v": {"$in": []}}}})", ""},
    {R"({"items": {"$elemMatch": {"v": {"$in": 5}}}})", ""},
    {R"({"items": {"$elemMatch": {"v": {"$ne": 1}}}})", "g"},
    {R"({"items": {"$elemMatch": {"v": {"$exists": false}}}})", "l"},
    {R"({"items": {"$elemMatch": {}}})", "g l"},
    {R"({"items": {"$elemMatch": {"k": {"$regex": "a"}}}})",
     R"(error: operator "$regex" not supported inside $elemMatch)"},
    {R"({"items": {"$elemMatch": 5}})", "error: $elemMatch needs an object argument"},
    // Logic.
    {R"({"$and": [{"n": 5}, {"s": "it's"}]})", "l"},
    {R"({"$and": [{"n": 5}, {}]})", "a l"},
    {R"({"$or": [{"n": 5}, {"s": "cherry"}]})", "a c l"},
    {R"({"$or": [{"$and": [{"n": {"$gt": 1}}, {"n": {"$lt": 6}}]}, {"b": false}]})", "a b l"},
    // NOT of an unknown condition is unknown: documents without n (or with a
    // list there) do not match.
    {R"({"$not": {"n": 5}})", "b c f g i j k"},
    {R"({"$not": {"$or": [{"n": 5}, {"s": {"$exists": true}}]}})", "f k"},
    {R"({"$and": []})", "error: $and needs a non-empty array"},
    {R"({"$or": []})", "error: $or needs a non-empty array"},
    {R"({"$and": 5})", "error: $and needs an array"},
    {R"({"$or": [5]})", "error: $or elements must be filter objects"},
    {R"({"$not": 5})", "error: $not needs a filter object"},
    // Keys that look like operators name fields; dotted paths reach into objects.
    {R"({"$nor": 1})", "k"},
    {R"({"$where": "w"})", "k"},
    {R"({"nested.deep.z": 3})", "k"},
    {R"({"o.x": {"$gte": 2}})", "b"},
    {R"({"o.y": "q"})", "b"},
    {R"({"a": {"b": 1}})", R"(error: unsupported operator "b")"},
    {R"({"n": {"$not": {"$gt": 1}}})", R"(error: unsupported operator "$not")"},
    {R"({"a..b": 1})", R"(error: field "a..b" has an empty path segment)"},
    // _id, text, geo, vector.
    {R"({"_id": "c"})", "c"},
    {R"({"_id": {"$in": ["a", "b"]}})", "a b"},
    {R"({"_id": {"$nin": ["a"]}})", "b c d e f g h i j k l"},
    {R"({"_id": {"$gt": "j"}})", "k l"},
    {R"({"_id": {"$ne": "a"}})", "b c d e f g h i j k l"},
    {R"({"_id": 5})", ""},
    {R"({"$text": "HELLO  world"})", "j"},
    {R"({"$text": "hello"})", "j k"},
    {R"({"$text": {"$search": "fox"}})", "j"},
    {R"({"$text": "   "})", ""},
    {R"({"loc": {"$near": {"point": [13.4, 52.5], "maxMeters": 100}}})", "j"},
    {R"({"loc": {"$geoWithin": {"$box": [[14, 53], [13, 52]]}}})", "j"},
    {R"({"v": {"$similar": [1, 0]}})", "j"},
    {R"({"loc": {"$near": 5}})", "error: $near needs an object argument"},
    {R"({"v": {"$similar": []}})", "error: $similar needs a non-empty number array"},
};

class FilterOnDuckDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = duckexec::DB::Open({});
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }

  // Runs every case over a member written with the columns of ix and
  // compiled with ctx.
  void RunAll(const FilterCtx* ix, const FilterCtx& ctx, bool indexed) {
    const std::string path = dir_.Join(indexed ? "indexed.parquet" : "plain.parquet");
    auto w = testing::WriteMember(*db_, path, Fixture(), ix);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    for (const auto& c : kCases) {
      const std::string want = indexed && c.indexed != nullptr ? c.indexed : c.want;
      auto cond = CompileFilter(json::parse(c.filter), &ctx);
      if (want.starts_with("error: ")) {
        ASSERT_FALSE(cond.has_value()) << c.filter << " compiled to " << *cond;
        EXPECT_EQ("error: " + cond.error().Text(), want) << c.filter;
        continue;
      }
      ASSERT_TRUE(cond.has_value()) << c.filter << ": " << cond.error().Text();
      auto ids = testing::SelectIDs(*db_, path, *cond);
      if (want.starts_with("duckdb: ")) {
        ASSERT_FALSE(ids.has_value()) << c.filter;
        EXPECT_TRUE(ids.error().Text().starts_with(want)) << c.filter << ": " << ids.error().Text();
        continue;
      }
      ASSERT_TRUE(ids.has_value()) << c.filter << "\n" << *cond << "\n" << ids.error().Text();
      EXPECT_EQ(testing::Joined(*ids), want) << c.filter << (indexed ? " (indexed)\n" : "\n") << *cond;
    }
  }

  zelt::testkit::TempDir dir_{"lake-filter"};
  std::unique_ptr<duckexec::DB> db_;
};

TEST_F(FilterOnDuckDB, FixtureFromTheDocument) {
  FilterCtx ctx;
  ctx.TextIndex = {"title", "body"};
  RunAll(nullptr, ctx, false);
}

TEST_F(FilterOnDuckDB, FixtureFromTheIndexColumns) {
  FilterCtx ctx;
  ctx.TextIndex = {"title", "body"};
  ctx.GeoField = "loc";
  ctx.IxNum = {"n", "o.x"};
  ctx.IxText = {"s", "b", "o.y"};
  ctx.IxArr = {"tags", "nums", "mixed"};
  ctx.TextCol = true;
  ctx.IDColumn = true;
  RunAll(&ctx, ctx, true);
}

}  // namespace
}  // namespace kestrune::lake
