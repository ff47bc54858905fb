// Aggregation expressions compiled and run by real DuckDB over one document,
// and the stage chain's naming and refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/lake/read/aggregate.h"
#include "engine/lake/read/aggregate_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// One expression and the outcome it must have. Both texts are parsed as JSON before use, so a
// wanted string carries its own quotes, and a refusal is compared as the text "error: " followed
// by the compiler's message.
struct ExprCase {
  const char* expr;
  const char* want;  // JSON of the value, or a JSON string "error: …"
  // Picks exprBool, the truth test used for conditions, instead of exprJSON, which yields the
  // value itself.
  bool asBool = false;
};

// The fields are picked for their edge cases: s is a number held as text, z and zs are zero as
// number and as text, scalar stands where an array is expected, and q'k carries a quote that must
// survive SQL quoting. No field may be called "missing", because several cases read that name to
// get an absent value.
const char* kDoc = R"({"a": 10, "s": "9", "t": "b", "arr": [1, 2, 3, 4], "scalar": 5, "z": 0, "zs": "0",
  "f": 0.0, "e": "", "when": "2026-12-13 10:20:30.456", "items": [{"price": 3}, {"price": 8}],
  "q'k": 7, "obj": {"x": 1}, "p": 0.12345678901234567, "tiny": 1e-30})";

// A case's index becomes its column name, so the order is free. Two traced: $subtract of [10, 2,
// 3] goes 10 - 2 = 8, then 8 - 3 = 5; and $gt of a and s is true because 10 > 9 as numbers,
// although the text "10" sorts before "9".
const ExprCase kExprCases[] = {
    // Arithmetic folds left to right; one operand is refused.
    {R"({"$subtract": [10, 2, 3]})", "5"},
    {R"({"$add": [1]})", R"("error: $add needs two operands")"},
    {R"({"$divide": ["$a", 4]})", "2.5"},
    {R"({"$abs": [-3]})", "3"},
    {R"({"$floor": 2.7})", "2.0"},
    // Variables only inside lambdas; the default name is not rewritten.
    {R"({"$add": ["$$x", 1]})", R"("error: system variable $$x is not supported")"},
    {R"({"$map": {"input": "$items", "as": "item", "in": "$$item.price"}})", "[3, 8]"},
    {R"({"$map": {"input": "$arr", "as": "item", "in": {"$multiply": ["$$item", 2]}}})", "[2.0, 4.0, 6.0, 8.0]"},
    {R"({"$map": {"input": "$arr", "as": "item", "in": "$$this"}})",
     R"("error: system variable $$this is not supported")"},
    {R"({"$filter": {"input": "$items", "as": "i", "cond": {"$gt": ["$$i.price", 5]}}})", R"([{"price": 8}])"},
    {R"({"$map": {"input": "$scalar", "as": "i", "in": "$$i"}})", "null"},
    // Objects: dotted keys nest, a key that is also a prefix keeps its children.
    {R"({"a.b": 1, "a.c": 2})", R"({"a": {"b": 1, "c": 2}})"},
    {R"({"a": 1, "a.b": 2})", R"({"a": {"b": 2}})"},
    {R"({"$gt": 1, "k": 2})", R"({"$gt": 1, "k": 2})"},
    {R"({"k": "$q'k"})", R"({"k": 7})"},
    {R"({"k": {"$nope": 1}})", R"("error: k: expression operator $nope is not supported")"},
    {R"({"$literal": {"$gt": "$a"}})", R"({"$gt": "$a"})"},
    // Arrays, with non-arrays read as missing rather than failing the row.
    {R"({"$arrayElemAt": ["$arr", -1]})", "4"},
    {R"({"$arrayElemAt": ["$arr", 9]})", "null"},
    {R"({"$arrayElemAt": ["$scalar", 0]})", "null"},
    {R"({"$arrayElemAt": ["$arr"]})", R"("error: $arrayElemAt needs [array, index]")"},
    {R"({"$slice": ["$arr", 2]})", "[1, 2]"},
    {R"({"$slice": ["$arr", -2]})", "[3, 4]"},
    {R"({"$slice": ["$arr", 1, 2]})", "[2, 3]"},
    {R"({"$slice": ["$arr"]})", R"("error: $slice needs [array, n]")"},
    {R"({"$size": "$arr"})", "4"},
    {R"({"$in": [2, "$arr"]})", "true"},
    {R"({"$in": [2, "$scalar"]})", "null"},
    {R"({"$isArray": ["$arr"]})", "true"},
    {R"({"$isArray": "$arr"})", R"("error: $isArray needs [expression]")"},
    {R"({"$isArray": []})", R"("error: $isArray needs [expression]")"},
    {R"({"$size": {"$setUnion": [[1, 2], [2, 3]]}})", "3"},
    {R"({"$setUnion": "$arr"})", R"("error: $setUnion needs a list of expressions")"},
    {R"({"$ifNull": "$missing"})", R"("error: $ifNull needs a list of expressions")"},
    {R"({"$concat": "$t"})", R"("error: $concat needs a list of expressions")"},
    {R"({"$concat": ["$t", "-", "$s"]})", R"("b-9")"},
    {R"({"$ifNull": ["$missing", "dflt"]})", R"("dflt")"},
    // Comparisons are number-first, then text; missing is undecided.
    {R"({"$gt": ["$a", "$s"]})", "true"},
    {R"({"$gt": ["$t", "a"]})", "true"},
    {R"({"$eq": ["$missing", 1]})", "null"},
    {R"({"$not": {"$eq": ["$missing", 1]}})", "true"},
    {R"({"$cond": [{"$gt": ["$missing", 1]}, "then", "else"]})", R"("else")"},
    {R"({"$cond": {"if": {"$gte": ["$a", 10]}, "then": "then", "else": "else"}})", R"("then")"},
    {R"({"$cond": [1, 2]})", R"("error: $cond needs [if, then, else]")"},
    {R"({"$eq": [1]})", R"("error: $eq needs [a, b]")"},
    {R"({"$not": [1, 2]})", R"("error: $not takes one expression")"},
    // Truth test.
    {R"("$z")", "false", true},
    {R"("$zs")", "false", true},
    {R"(false)", "false", true},
    {R"("$missing")", "false", true},
    {R"("$f")", "true", true},
    {R"("$e")", "true", true},
    {R"({"$and": []})", "true", true},
    {R"({"$regexMatch": {"input": "$t", "regex": "^B", "options": "i"}})", "true", true},
    // Types, dates and texts.
    {R"({"$type": "$t"})", R"("string")"},
    {R"({"$type": 1.5})", R"("double")"},
    {R"({"$type": "$a"})", R"("int")"},
    {R"({"$type": "$missing"})", R"("int")"},
    {R"({"$dayOfWeek": "$when"})", "1"},
    {R"({"$dayOfWeek": "$t"})", "null"},
    {R"({"$dateToString": {"format": "%Y-%m-%d %H:%M:%S.%L", "date": "$when"}})", R"("2026-12-13 10:20:30.456")"},
    {R"({"$year": "$when"})", "2026"},
    {R"({"$substr": ["$when", 5, 2]})", R"("12")"},
    {R"({"$toUpper": "$t"})", R"("B")"},
    {R"({"$strLenCP": "$when"})", "23"},
    {R"({"$toInt": "$s"})", "9"},
    // Number literals that a DECIMAL would not read exactly still compare exactly.
    {R"({"$eq": ["$p", 0.12345678901234567]})", "true"},
    {R"({"$eq": ["$tiny", 1e-30]})", "true"},
    {R"({"$subtract": ["$tiny", 1e-30]})", "0.0"},
    {R"({"$meta": "textScore"})", "1.0"},
    {R"({"$where": 1})", R"("error: expression operator $where is not supported")"},
};

// Every case compiled, and those that compile run as the columns of one
// query over the document; a value is JSON (null for SQL NULL).
TEST(AggExprTest, ReadingsRunOnDuckDB) {
  // One slot per case, filled either by a compile error or later from the result row, so that a
  // single loop at the end can check both kinds.
  std::vector<json> got(std::size(kExprCases));
  std::vector<std::string> cols;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < std::size(kExprCases); ++i) {
    // A new compiler for each case has no index columns, so every field is read from doc.
    aggCompiler ac;
    const ExprCase& c = kExprCases[i];
    auto sql = c.asBool ? ac.exprBool(json::parse(c.expr)) : ac.exprJSON(json::parse(c.expr));
    if (!sql) {
      got[i] = "error: " + sql.error().Text();
      continue;
    }
    // The cast brings each value back as JSON text, which keeps SQL NULL apart until it is read. A
    // truth test yields a SQL boolean, so to_json first turns it into JSON. Refused cases leave
    // gaps in the v numbers, which is why the indexes are kept in at.
    cols.push_back(fmt::format("({})::VARCHAR AS v{}", c.asBool ? "to_json(" + *sql + ")" : *sql, i));
    at.push_back(i);
  }
  std::string list;
  for (const std::string& c : cols) list += (list.empty() ? "" : ", ") + c;
  // The compiled expressions name the column doc, so the subquery must call it that. All cases
  // share this one statement: an expression that fails while running fails the whole query, not
  // just its own column.
  auto out = runDuckTimed(kInProc, {}, "SELECT " + list + " FROM (SELECT " + SqlLiteral(json::parse(kDoc).dump()) +
                                           "::JSON AS doc)",
                          true, std::chrono::seconds(0));
  ASSERT_TRUE(out) << out.error().Text();
  const json row = json::parse(*out).at(0);
  for (std::size_t i : at) {
    const json& v = row.at(fmt::format("v{}", i));
    // Each cell is a string holding JSON, hence the second parse. SQL NULL becomes JSON null and
    // so matches a wanted "null".
    got[i] = v.is_null() ? json() : json::parse(v.get<std::string>());
  }
  for (std::size_t i = 0; i < std::size(kExprCases); ++i) {
    // The JSON library compares integers and floats by value, so a wanted "2.0" also accepts 2;
    // these cases do not pin the number type.
    EXPECT_EQ(got[i], json::parse(kExprCases[i].want)) << kExprCases[i].expr;
  }
}

// A mapped field is read from its column and converted to what the caller asks for: to_json for a
// JSON value, a VARCHAR cast for text. A field not in the map falls back to a quoted path into
// doc.
TEST(AggExprTest, IndexColumnsReadInsteadOfTheDocument) {
  aggCompiler ac;
  ac.indexCols = {{"price", "ix_price"}, {"name", "ixt_name"}};
  EXPECT_EQ(*ac.exprJSON("$price"), "to_json(ix_price)");
  EXPECT_EQ(*ac.exprStr("$name"), "ixt_name::VARCHAR");
  EXPECT_EQ(*ac.exprJSON("$other"), "json_extract(doc, '$.\"other\"')");
}

// The bare variable and the variable with a path get different markers, and the path loses its
// "$$v." prefix. "$$vv" only shares the first letters and must stay, as must an object key spelled
// like the variable.
TEST(AggExprTest, RewriteVarTouchesOnlyTheVariable) {
  const json body = json::parse(R"({"a": ["$$v", "$$v.p.q", "$$vv", "$$this"], "$$v": 1})");
  EXPECT_EQ(rewriteVar(body, "v"), json::parse(R"({"a": [{"$__x": null}, {"$__xpath": "p.q"}, "$$vv", "$$this"],
                                                    "$$v": 1})"));
}

// The statement text of a pipeline after s0, as compileStages builds it.
struct Chain {
  // Holds the CTEs in the order they were added; after a refusal it may still contain those of the
  // stages before it.
  std::vector<std::string> ctes;
  // Name of the CTE, or of the input, that the final SELECT would read; empty after a refusal.
  std::string last;
  // Empty when the pipeline compiled.
  std::string err;
};

// Builds text only, with no repository and no DuckDB. It passes the same input name and prefix as
// docAggregate, but pushes nothing down, so a leading $match here becomes an ordinary stage.
Chain Compile(const char* stages, std::map<std::string, std::string> cols = {}) {
  aggCompiler ac;
  ac.indexCols = std::move(cols);
  Chain c;
  std::vector<json> list;
  for (const json& s : json::parse(stages)) list.push_back(s);
  auto last = ac.compileStages(list, "s0", "s", c.ctes);
  if (last) c.last = *last;
  else c.err = last.error().Text();
  return c;
}

TEST(AggCompilerTest, StageChainNamesAndRefusals) {
  // No stages left after the pushed-down $match: the result reads s0.
  EXPECT_EQ(Compile("[]").last, "s0");
  // The $match is compiled as stage 1, so its CTE is the prefix "s" plus 1.
  Chain two = Compile(R"([{"$match": {"a": 1}}])");
  EXPECT_EQ(two.last, "s1");
  ASSERT_EQ(two.ctes.size(), 1u);
  EXPECT_THAT(two.ctes[0], HasSubstr("s1 AS (SELECT doc, rn FROM s0 WHERE ("));

  // Positions count from the first stage after the pushed-down one.
  EXPECT_EQ(Compile(R"([{"$skip": 1, "$limit": 2}])").err, "pipeline stage 1 must be one {$stage: ...} document");
  // The $skip compiles as s1 first; the 3 then fails at index 1, which is reported as 2.
  EXPECT_EQ(Compile(R"([{"$skip": 1}, 3])").err, "pipeline stage 2 must be one {$stage: ...} document");
  // compileStages has no branch for $geoNear, since docAggregate takes it only as the very first
  // stage; anywhere else it is an unknown name.
  EXPECT_EQ(Compile(R"([{"$geoNear": {"near": [1, 2]}}])").err, "Unrecognized pipeline stage name: '$geoNear'");
  EXPECT_EQ(Compile(R"([{"$lookup": {}}])").err, "Unrecognized pipeline stage name: '$lookup'");

  // Facet CTEs: the facet's own name, f, the key's byte-order position.
  Chain f = Compile(R"([{"$skip": 0}, {"$skip": 0}, {"$facet": {"b": [{"$skip": 1}, {"$limit": 1}], "a": []}}])");
  // The five are s1, s2, the two stages of b, and s3 itself. The empty facet a adds none.
  ASSERT_EQ(f.ctes.size(), 5u);
  // The keys come back in byte order, so a is number 0 and b number 1 although b is written first.
  EXPECT_THAT(f.ctes[2], ::testing::StartsWith("s3f1_1 AS (SELECT doc, rn FROM s2 "));
  EXPECT_THAT(f.ctes[3], ::testing::StartsWith("s3f1_2 AS (SELECT doc, rn FROM s3f1_1 "));
  // An empty sub-pipeline returns its input's name, so a lists the rows of s2 directly.
  EXPECT_THAT(f.ctes[4], HasSubstr("'a', (SELECT COALESCE(to_json(list(doc ORDER BY rn)), '[]'::JSON) FROM s2)"));
  EXPECT_EQ(f.last, "s3");
  // The facet's own loop refuses a stage that is no object; an object with an unknown name passes
  // that loop and is refused by the nested compile, whose message gets the "$facet x: " prefix.
  EXPECT_EQ(Compile(R"([{"$facet": {"x": [1]}}])").err, "$facet x: a stage is one {$stage: ...} document");
  EXPECT_EQ(Compile(R"([{"$facet": {"x": [{"$bad": 1}]}}])").err,
            "$facet x: Unrecognized pipeline stage name: '$bad'");
  EXPECT_EQ(Compile(R"([{"$facet": {}}])").err, "$facet needs at least one sub-pipeline");

  // Single-stage refusals.
  EXPECT_EQ(Compile(R"([{"$sort": {}}])").err, "$sort needs at least one field");
  EXPECT_EQ(Compile(R"([{"$count": ""}])").err, "$count needs a field name");
  EXPECT_EQ(Compile(R"([{"$unwind": "tags"}])").err, "$unwind needs a $field path");
  EXPECT_EQ(Compile(R"([{"$group": {"n": {"$sum": 1}}}])").err, "$group needs an _id");
  EXPECT_EQ(Compile(R"([{"$group": {"_id": null, "n": 1}}])").err, "$group field \"n\" needs one accumulator");
  EXPECT_EQ(Compile(R"([{"$group": {"_id": null, "n": {"$median": 1}}}])").err,
            "$group n: accumulator $median is not supported");
  // Errors from an expression are prefixed with the stage and the output field they belong to.
  EXPECT_EQ(Compile(R"([{"$project": {"v": "$$x"}}])").err, "$project v: system variable $$x is not supported");
}

// Follows the index columns through a chain: $match, $sort and $limit hand them on, $project drops
// them.
TEST(AggCompilerTest, IndexColumnsCarriedUntilAStageReshapes) {
  Chain c = Compile(R"([{"$match": {"price": {"$gt": 1}}}, {"$sort": {"price": -1}}, {"$limit": 2},
                       {"$project": {"price": 1}}, {"$limit": 1}])",
                    {{"price", "ix_price"}, {"name", "ixt_name"}});
  ASSERT_EQ(c.ctes.size(), 5u);
  // Columns are ordered by column name, not by field: "ix_price" precedes "ixt_name" because "_"
  // sorts before "t", while the field "name" would precede "price".
  EXPECT_THAT(c.ctes[0], HasSubstr("SELECT doc, rn, ix_price, ixt_name FROM s0 WHERE (ix_price"));
  // The later $limit reads the order, so the $sort must really compute row numbers; with only a
  // $count after it, rn would be passed through.
  EXPECT_THAT(c.ctes[1], HasSubstr("ORDER BY ix_price DESC NULLS LAST) AS rn, ix_price, ixt_name FROM s1"));
  // s4 comes from the $project and no longer has the index columns, so naming them here would make
  // the query fail.
  EXPECT_THAT(c.ctes[4], HasSubstr("SELECT doc, rn FROM s4 "));
}

}  // namespace
}  // namespace kestrune::lake
