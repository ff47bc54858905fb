/*
 * Checks the SQL text made for $similar, then runs it on DuckDB. The text tests compare the
 * condition, the literal, the error messages and the sort key with exact strings built from kV and
 * Key, so a change of wording in the generator has to be repeated here. The last test writes a
 * member holding differently shaped values of one field and checks which documents match and in
 * what order.
 */
#include "engine/lake/read/vector_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/testing/doc_member.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using nlohmann::json;

const std::string kV = R"(TRY_CAST(json_extract(doc, '$."v"') AS DOUBLE[]))";

// Expected sort key for a query vector of n elements on field v; lit is the complete CAST text,
// not just the numbers.
std::string Key(std::string_view n, std::string_view lit) {
  return "CASE WHEN len(" + kV + ") = " + std::string(n) + " AND list_count(" + kV + ") = " + std::string(n) +
         " THEN list_cosine_distance(list_transform(" + kV + ", lambda x: COALESCE(x, 0.0)), " + std::string(lit) +
         ") END";
}

TEST(VectorSQL, ConditionLiteralAndKey) {
  auto cond = CompileFilter(json::parse(R"({"v": {"$similar": [0.1, 0.2]}})"), nullptr);
  ASSERT_TRUE(cond.has_value()) << cond.error().Text();
  EXPECT_EQ(*cond, "(" + kV + " IS NOT NULL AND list_count(" + kV + ") = len(" + kV + "))");
  EXPECT_EQ(vecExpr("v"), kV);
  EXPECT_EQ(VecSortKey(json::parse(R"({"v": {"$similar": [0.1, 0.2]}})")),
            Key("2", "CAST('[0.1,0.2]' AS DOUBLE[])"));
  // Covers both ends of the plain form: 0.0001 stays as it is while 0.00001 becomes 1e-05, and a
  // number of seven digits already takes an exponent.
  auto lit = vecLiteral(json::parse("[0.00001, 2000000, 1234567, 0.5, -3, 0.0001]"));
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(*lit, "CAST('[1e-05,2e+06,1.234567e+06,0.5,-3,0.0001]' AS DOUBLE[])");
}

TEST(VectorSQL, Errors) {
  struct Case {
    const char* value;
    std::string message;
  };
  // An empty array passes the array check and fails in vecLiteral, while 5 and {} stop before it,
  // hence two wordings. With two bad elements the first one, index 1, is named.
  const Case cases[] = {
      {"[]", "$similar needs a non-empty number array"},
      {R"([1, "x", "y"])", "$similar vector element 1 is not a number"},
      {"[null]", "$similar vector element 0 is not a number"},
      {"5", "$similar needs a number array"},
      {"{}", "$similar needs a number array"},
  };
  for (const auto& c : cases) {
    auto got = CompileFilter(json{{"v", {{"$similar", json::parse(c.value)}}}}, nullptr);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().Text(), c.message) << c.value;
  }
}

TEST(VectorSQL, SortKeySearch) {
  struct Case {
    const char* filter;
    std::string key;
  };
  // A $similar that gives no literal is passed over and the search goes on, so in the second case
  // v wins over a. The search enters $and but not $or or $not.
  const Case cases[] = {
      {R"({"$and": [{"v": {"$similar": [1]}}]})", Key("1", "CAST('[1]' AS DOUBLE[])")},
      {R"({"a": {"$similar": [1, "x"]}, "v": {"$similar": [2, 3]}})", Key("2", "CAST('[2,3]' AS DOUBLE[])")},
      {R"({"a": {"$similar": 5}, "b": 1, "$and": [5, {"v": {"$similar": [4]}}]})", Key("1", "CAST('[4]' AS DOUBLE[])")},
      {R"({"$or": [{"v": {"$similar": [1]}}]})", ""},
      {R"({"$not": {"v": {"$similar": [1]}}})", ""},
      {R"({"v": {"$similar": []}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VecSortKey(json::parse(c.filter)), c.key) << c.filter;
}

TEST(VectorOnDuckDB, RanksByCosineDistanceWhateverTheStoredVectors) {
  auto db = duckexec::DB::Open({});
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  zelt::testkit::TempDir dir("lake-vector");
  const char* docs[][2] = {
      {"same", "[2, 0]"},   {"near", "[0.9, 0.1]"}, {"diag", "[1, 1]"},      {"orth", "[0, 3]"},
      {"long", "[1, 0, 0]"}, {"empty", "[]"},     {"nullel", "[1, null]"},
      {"strel", R"([1, "x"])"}, {"str", R"("vec")"},   {"obj", R"({"a": 1})"}, {"zero", "[0, 0]"},
  };
  std::vector<testing::Doc> members;
  for (const auto& d : docs) members.push_back({d[0], {{"v", json::parse(d[1])}}});
  members.push_back({"none", json::object()});
  const std::string path = dir.Join("v.parquet");
  ASSERT_TRUE(testing::WriteMember(**db, path, members, nullptr).has_value());

  const json filter = json::parse(R"({"v": {"$similar": [1, 0.00001]}})");
  auto cond = CompileFilter(filter, nullptr);
  ASSERT_TRUE(cond.has_value()) << cond.error().Text();
  const std::string key = VecSortKey(filter);
  // The _id breaks ties among NULL keys, which puts "empty" before "long". "zero" comes before
  // both, so its key is not NULL. "orth" is at about 0.99999, since the query leans slightly
  // towards it.
  auto ids = testing::SelectIDs(**db, path, *cond, key + " NULLS LAST, _id");
  ASSERT_TRUE(ids.has_value()) << ids.error().Text();
  // Vectors of another length match and sort last; a NULL or non-number
  // element, a string, an object or a missing field does not match.
  EXPECT_EQ(testing::Joined(*ids), "same near diag orth zero empty long");

  // Guarding the distance with a CASE alone is not enough: DuckDB checks the
  // arguments of the whole chunk.
  const std::string naive = "CASE WHEN len(" + vecExpr("v") + ") = 2 THEN list_cosine_distance(" + vecExpr("v") +
                            ", " + *vecLiteral(json::parse("[1, 0.00001]")) + ") END";
  // The condition TRUE lets in the rows of other lengths that the CASE is meant to keep from the
  // distance function.
  EXPECT_FALSE(testing::SelectIDs(**db, path, "TRUE", naive + " NULLS LAST").has_value());
}

}  // namespace
}  // namespace kestrune::lake
