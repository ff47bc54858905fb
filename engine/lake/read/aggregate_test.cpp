// Pipelines run over a real collection written through the put path, and
// over the same documents as one compacted member carrying index columns.

#include "engine/lake/read/aggregate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/lake/write/compact.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/read/indexspec.h"
#include "engine/lake/write/indexdecl.h"
#include "engine/lake/read/indexspec_internal.h"
#include "engine/lake/testing/delta_fixture.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Twenty documents: a few categories, tags that are lists, a scalar, an empty
// list or missing, points for distance, and odd keys.
json Fixture() {
  // In d01 the key "a.b" is one key with a dot in it, not a nested field, and another key holds a
  // quote, a double quote and a backslash, so the paths and literals of the statement must escape
  // all three. The value of n equals the number in the id throughout, which makes sums and orders
  // easy to work out by hand.
  json docs = json::parse(R"([
    {"_id": "d01", "cat": "a", "n": 1, "tags": ["x", "y"], "loc": {"type": "Point", "coordinates": [0.0, 0.0]},
     "when": "2026-12-13 08:09:10.123", "arr": [1, 2, 3, 4], "q'\"\\": "odd", "a.b": 2, "opt": null},
    {"_id": "d02", "cat": "a", "n": 2, "tags": ["y"], "loc": {"type": "Point", "coordinates": [0.02, 0.0]}},
    {"_id": "d03", "cat": "b", "n": 3, "tags": 5, "loc": {"type": "Point", "coordinates": [0.01, 0.0]}},
    {"_id": "d04", "cat": "b", "n": 4, "tags": []},
    {"_id": "d05", "cat": "c", "n": 5}
  ])");
  // Fifteen plain documents, d06 to d20, bring the total to 20. They share cat z, which is why the
  // $count over z expects 15. The two-digit ids sort as text in the same order as n.
  for (int i = 6; i <= 20; ++i) {
    docs.push_back({{"_id", fmt::format("d{:02}", i)}, {"cat", "z"}, {"n", i}, {"tags", {"z"}}});
  }
  return docs;
}

// An empty want is not the same as "[]": the first asks only for the count of the whole fixture,
// the second for no documents at all.
struct PipeCase {
  const char* pipeline;
  const char* want;      // the documents, as a JSON list
  bool ordered = false;  // compared in order, else as a multiset
};

// Some answers rest on an edge rule. A $limit of 2.9 counts as 2, so n descending after one skip
// gives 19 and 18, while a limit of 0 or "x" gives nothing. A $group over no input gives no
// document, even with a null _id. $dayOfWeek counts from Sunday as 1, and 2026-12-13 is a Sunday.
// In the $geoNear case d03 lies 0.01 degrees away, about 1.1 km, and d02 twice that, so d03 comes
// before d02, and d04 and d05, which have no loc, drop out.
const PipeCase kPipes[] = {
    {"[]", ""},  // every document; checked by count below
    {R"([{"$match": {"cat": {"$in": ["a", "b"]}}}, {"$sort": {"n": 1}},
         {"$group": {"_id": "$cat", "sum": {"$sum": "$n"}, "avg": {"$avg": "$n"}, "min": {"$min": "$n"},
                     "max": {"$max": "$n"}, "push": {"$push": "$n"}, "first": {"$first": "$_id"},
                     "last": {"$last": "$_id"}, "set": {"$addToSet": "$cat"}, "c": {"$sum": 1}}},
         {"$sort": {"_id": -1}}])",
     R"([{"_id": "b", "sum": 7, "avg": 3.5, "min": 3, "max": 4, "push": [3, 4], "first": "d03", "last": "d04",
          "set": ["b"], "c": 2},
         {"_id": "a", "sum": 3, "avg": 1.5, "min": 1, "max": 2, "push": [1, 2], "first": "d01", "last": "d02",
          "set": ["a"], "c": 2}])",
     true},
    {R"([{"$sort": {"n": -1}}, {"$skip": 1}, {"$limit": 2.9}, {"$project": {"n": 1, "_id": 0}}])",
     R"([{"n": 19}, {"n": 18}])", true},
    {R"([{"$match": {"n": {"$lte": 3}}}, {"$sort": {"$ordered": [{"field": "cat", "dir": -1}, {"field": "n", "dir": 1}]}},
         {"$project": {"n": 1}}])",
     R"([{"_id": "d03", "n": 3}, {"_id": "d01", "n": 1}, {"_id": "d02", "n": 2}])", true},
    {R"([{"$limit": "x"}])", "[]"},
    {R"([{"$limit": 0}])", "[]"},
    {R"([{"$match": {"cat": "none"}}, {"$count": "n"}])", "[]"},
    {R"([{"$match": {"cat": "none"}}, {"$group": {"_id": null, "n": {"$sum": 1}}}])", "[]"},
    {R"([{"$match": {"cat": "z"}}, {"$count": "c'\"\\."}])", R"([{"c'\"\\.": 15}])"},
    {R"([{"$match": {"cat": "b"}}, {"$group": {"_id": null, "s'\"\\.": {"$sum": "$n"}}}])",
     R"([{"_id": null, "s'\"\\.": 7}])"},
    // Facets: one document, [] for a branch that matches nothing, a branch's
    // own order kept, the whole input for a branch that is no list.
    {R"([{"$match": {"cat": "a"}}, {"$facet": {"none": [{"$match": {"n": 99}}], "ids": [{"$sort": {"n": 1}}, {"$project": {"_id": 0, "n": 1}}],
                                               "count": [{"$count": "k"}]}}])",
     R"([{"none": [], "ids": [{"n": 1}, {"n": 2}], "count": [{"k": 2}]}])"},
    {R"([{"$match": {"_id": "d02"}}, {"$facet": {"all": "x"}}])",
     R"([{"all": [{"_id": "d02", "cat": "a", "n": 2, "tags": ["y"],
                   "loc": {"type": "Point", "coordinates": [0.02, 0.0]}}]}])"},
    // Unwind: a scalar field is as if missing.
    {R"([{"$match": {"n": {"$lte": 5}}}, {"$unwind": "$tags"}, {"$project": {"tags": 1}}])",
     R"([{"_id": "d01", "tags": "x"}, {"_id": "d01", "tags": "y"}, {"_id": "d02", "tags": "y"}])"},
    {R"([{"$match": {"n": {"$lte": 5}}}, {"$unwind": {"path": "$tags", "preserveNullAndEmptyArrays": true}},
         {"$project": {"tags": 1}}])",
     R"([{"_id": "d01", "tags": "x"}, {"_id": "d01", "tags": "y"}, {"_id": "d02", "tags": "y"},
         {"_id": "d03", "tags": 5}, {"_id": "d04", "tags": []}, {"_id": "d05", "tags": null}])"},
    // Projections and their _id rules.
    {R"([{"$match": {"_id": "d02"}}, {"$project": {"_id": 0}}])",
     R"([{"cat": "a", "n": 2, "tags": ["y"], "loc": {"type": "Point", "coordinates": [0.02, 0.0]}}])"},
    {R"([{"$match": {"_id": "d02"}}, {"$project": {"_id": 1}}])",
     R"([{"cat": "a", "n": 2, "tags": ["y"], "loc": {"type": "Point", "coordinates": [0.02, 0.0]}}])"},
    {R"([{"$match": {"_id": "d02"}}, {"$project": {"n": 1}}])", R"([{"_id": "d02", "n": 2}])"},
    {R"([{"$match": {"_id": "d02"}}, {"$project": {"n": 1, "_id": 0, "c.x": "$cat", "c.y": {"$literal": 1}}}])",
     R"([{"n": 2, "c": {"x": "a", "y": 1}}])"},
    {R"([{"$match": {"_id": "d01"}}, {"$project": {"q'\"\\": 1, "_id": 0}}])", R"([{"q'\"\\": "odd"}])"},
    {R"([{"$match": {"_id": "d01"}}, {"$unset": ["a.b", "q'\"\\", 3, "arr", "when", "loc", "tags", "opt"]}])",
     R"([{"_id": "d01", "cat": "a", "n": 1}])"},
    {R"([{"$match": {"_id": "d01"}}, {"$project": {"cat": 1, "_id": 0}}, {"$addFields": {"k'\"\\": "$cat", "p.q": 1}}])",
     R"([{"cat": "a", "k'\"\\": "a", "p": {"q": 1}}])"},
    // Expressions in $addFields over the stored document.
    {R"([{"$match": {"_id": "d01"}},
         {"$addFields": {"c": {"$cond": [{"$gt": ["$n", 0]}, "pos", "neg"]}, "m": {"$cond": ["$missing", 1, 2]},
                         "i": {"$ifNull": ["$missing", "dflt"]},
                         "ds": {"$dateToString": {"format": "%H:%M:%S.%L", "date": "$when"}},
                         "last": {"$arrayElemAt": ["$arr", -1]}, "s1": {"$slice": ["$arr", 2]},
                         "s2": {"$slice": ["$arr", -2]}, "s3": {"$slice": ["$arr", 1, 2]},
                         "dow": {"$dayOfWeek": "$when"}}},
         {"$project": {"_id": 0, "c": 1, "m": 1, "i": 1, "ds": 1, "last": 1, "s1": 1, "s2": 1, "s3": 1, "dow": 1}}])",
     R"([{"c": "pos", "m": 2, "i": "dflt", "ds": "08:09:10.123", "last": 4, "s1": [1, 2], "s2": [3, 4],
          "s3": [2, 3], "dow": 1}])"},
    {R"([{"$match": {"_id": "d02"}}, {"$replaceRoot": {"newRoot": {"k": "$cat"}}}])", R"([{"k": "a"}])"},
    {R"([{"$match": {"_id": "d03"}}, {"$replaceWith": {"k": "$cat", "m": {"$multiply": ["$n", 2]}}}])",
     R"([{"k": "b", "m": 6}])"},
    {R"([{"$match": {"_id": "d04"}}, {"$set": {"n": {"$add": ["$n", 1]}, "t.u": "$cat"}}, {"$project": {"_id": 0, "n": 1, "t": 1}}])",
     R"([{"n": 5, "t": {"u": "b"}}])"},
    // Nearest first, the distance stored and numbered by it.
    {R"([{"$geoNear": {"near": [0.0, 0.0], "distanceField": "dist", "key": "loc"}},
         {"$project": {"_id": 1, "far": {"$gt": ["$dist", 1000]}}}])",
     R"([{"_id": "d01", "far": false}, {"_id": "d03", "far": true}, {"_id": "d02", "far": true}])", true},
};

// The document with the arrays of a "set" key sorted: $addToSet has no order.
json Normal(json d) {
  // Both the answer and the expected document pass through here, so the two meet in one order.
  // Only a top-level key named "set" is touched; a $push list stays as it is, because its order is
  // part of the answer.
  if (d.is_object() && d.contains("set") && d["set"].is_array()) std::sort(d["set"].begin(), d["set"].end());
  return d;
}

// Runs one table of pipelines over the same documents in three layouts: as put, as a compacted
// member written by hand, and as a member folded by a real compaction. The answers must not depend
// on the layout or on whether index columns are present.
class AggregateTest : public testing::DeltaTest {
 protected:
  // The collection must hold exactly the documents of Fixture(). A pipeline that fails to run ends
  // the table, since ASSERT returns from this method, while a wrong answer is recorded and the
  // next pipeline still runs.
  void RunTable(const std::string& coll) {
    for (const PipeCase& c : kPipes) {
      SCOPED_TRACE(c.pipeline);
      std::vector<json> pipeline;
      for (const json& s : json::parse(c.pipeline)) pipeline.push_back(s);
      AggRun run = docAggregate(*repo_, coll, pipeline);
      ASSERT_TRUE(run.Err) << run.Err.error().Text() << "\n" << run.SQL;
      std::vector<json> got;
      for (const std::string& d : run.Docs) got.push_back(Normal(json::parse(d)));
      if (std::string_view(c.want).empty()) {
        EXPECT_EQ(got.size(), 20u);
        continue;
      }
      std::vector<json> want;
      for (const json& d : json::parse(c.want)) want.push_back(Normal(d));
      if (c.ordered) {
        // Compared as JSON and not as text, so key order does not matter and a sum of 7 equals
        // 7.0.
        EXPECT_EQ(json(got), json(want));
      } else {
        EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
      }
    }
  }

  // The fixture as one compacted member with ix_n and ixt_cat columns, its
  // rows stored against the order the pipelines sort by.
  void SeedCompacted(const std::string& coll) {
    // Collects one "(id, document)" pair of SQL literals per document for the VALUES list below.
    // SqlLiteral does the quoting, which d01 needs for the quote in its odd key.
    std::string rows;
    for (const json& d : Fixture()) {
      rows += (rows.empty() ? "" : ", ") + std::string("(") + SqlLiteral(d["_id"].get<std::string>()) + ", " +
              SqlLiteral(d.dump()) + ")";
    }
    const std::string path = tmp_ + "/base.parquet";
    // Every row gets _ts 1 and _deleted false, so each document has one live version. The
    // descending _id puts d20 first; as n rises with the id, a pipeline that sorts by n ascending
    // can't pass by just reading the file in its stored order. TRY_CAST leaves ix_n NULL instead
    // of failing the copy when n is not a number.
    auto out = runDuckTimed(kInProc, {},
                            "COPY (SELECT _id, 1::BIGINT AS _ts, false AS _deleted, doc, TRY_CAST(json_extract_string("
                            "doc, '$.n') AS DOUBLE) AS ix_n, json_extract_string(doc, '$.cat') AS ixt_cat FROM "
                            "(VALUES " +
                                rows + ") t(_id, doc) ORDER BY _id DESC) TO " + SqlLiteral(path) + " (FORMAT parquet)",
                            false, std::chrono::seconds(0));
    ASSERT_TRUE(out) << out.error().Text();
    auto added = repo_->Files().addFileInner(path, "base.parquet", "", {}, {});
    ASSERT_TRUE(added) << added.error().Text();
    // The entry refers to the stored file by its content hash, so the file has to be added before
    // the entry can be built.
    repo::TableEntry e = Entry(CollectionName(coll), {added->Hash});
    // These fields must describe the columns the file really has: "n" in Indexes stands for ix_n,
    // and "cat" in ixText for ixt_cat. The values in Extra are JSON text, so the list becomes
    // ["cat"] and the hash is stored with its quotes.
    e.Compacted = true;
    e.Indexes = {"n"};
    e.Extra["ixText"] = json::array({"cat"}).dump();
    e.Extra["base"] = json(added->Hash).dump();
    Commit(*repo_, e);
  }
};

TEST_F(AggregateTest, PipelinesOverPutDocuments) {
  auto put = DocPut(*repo_, "shop", Fixture());
  ASSERT_TRUE(put) << put.error().Text();
  RunTable("shop");
}

TEST_F(AggregateTest, PipelinesOverOneCompactedMemberWithIndexColumns) {
  SeedCompacted("shop");
  // Checks that the hand-written entry is taken for a single compacted member; otherwise the
  // checks on the SQL below would test some other way of reading the collection.
  ASSERT_TRUE(collectionSingleCompacted(*repo_, "shop"));
  // The pushed-down and later filters, the sort and the group read the
  // carried columns.
  AggRun run = docAggregate(*repo_, "shop",
                            {json::parse(R"({"$match": {"n": {"$gt": 2}}})"), json::parse(R"({"$sort": {"n": 1}})"),
                             json::parse(R"({"$match": {"cat": "b"}})"),
                             json::parse(R"({"$group": {"_id": "$cat", "s": {"$sum": "$n"}, "f": {"$first": "$n"}}})")});
  ASSERT_TRUE(run.Err) << run.Err.error().Text();
  // The first CTE has to pass the index columns on after rn, since the later filter, sort and
  // group can read only what the CTE before them carries.
  EXPECT_THAT(run.SQL, HasSubstr("AS rn, ix_n, ixt_cat FROM \""));
  EXPECT_THAT(run.SQL, HasSubstr("ORDER BY ix_n ASC NULLS FIRST"));
  EXPECT_THAT(run.SQL, HasSubstr("GROUP BY to_json(ixt_cat)"));
  // Of the rows with n above 2, cat b keeps d03 and d04, so s is 3 + 4 = 7 and f is 3, the first
  // after the sort. The comparison is on text, and the numbers read 7.0 and 3.0 because ix_n is a
  // DOUBLE column.
  EXPECT_EQ(run.Docs, std::vector<std::string>{R"({"_id":"b","f":3.0,"s":7.0})"});
  RunTable("shop");
}

// The put documents folded by a full compaction into one member whose index
// columns the pipelines read.
TEST_F(AggregateTest, PipelinesOverTheFoldOfPutDocuments) {
  auto put = DocPut(*repo_, "shop", Fixture());
  ASSERT_TRUE(put) << put.error().Text();
  // The declared type decides the column: "number" on n leads to ix_n and "string" on cat to
  // ixt_cat, the two names looked for below. The indexes are declared before the compaction, so
  // that the fold can write their columns.
  std::vector<IndexSpec> decl(2);
  decl[0].Key = R"({"n":1})";
  decl[0].Type = "number";
  decl[1].Key = R"({"cat":1})";
  decl[1].Type = "string";
  for (IndexSpec& s : decl) s.Name = defaultIndexName(s.Key);
  auto declared = DocCreateIndexes(*repo_, "shop", decl);
  ASSERT_TRUE(declared) << declared.error().Text();
  auto folded = DocCompact(*repo_, "shop");
  ASSERT_TRUE(folded) << folded.error().Text();
  ASSERT_TRUE(collectionSingleCompacted(*repo_, "shop"));
  AggRun run = docAggregate(*repo_, "shop", {json::parse(R"({"$match": {"n": {"$gt": 2}, "cat": "b"}})")});
  ASSERT_TRUE(run.Err) << run.Err.error().Text();
  EXPECT_THAT(run.SQL, HasSubstr("ix_n"));
  EXPECT_THAT(run.SQL, HasSubstr("ixt_cat"));
  RunTable("shop");
}

// Rows are numbered only where a later stage or the result reads their
// order, documents cast to JSON only where more than their fields is read,
// and a sort whose order nobody reads is left out.
TEST_F(AggregateTest, NumbersAndCastsOnlyWhatIsRead) {
  auto put = DocPut(*repo_, "shop", Fixture());
  ASSERT_TRUE(put) << put.error().Text();
  // What the SQL should show: numbered, that the first CTE s0 gives its rows real numbers; cast,
  // that s0 turns doc into JSON; sorted, that a $sort made it into the statement.
  struct Case {
    const char* pipeline;
    bool numbered, cast, sorted;
  };
  // A $sum gives the same result in any order, so the $sort before it goes; a $push does not, so
  // its sort stays. That sort numbers the rows itself, which leaves s0 unnumbered. A $first or
  // $limit with no sort before it depends on the order of s0, so there the rows are numbered. A
  // bare $match returns whole documents in order and needs both the numbers and the cast.
  const Case cases[] = {
      {R"([{"$match": {"n": {"$gt": 2}}}, {"$group": {"_id": "$cat", "s": {"$sum": "$n"}}}])", false, false, false},
      {R"([{"$sort": {"n": -1}}, {"$group": {"_id": "$cat", "s": {"$sum": "$n"}}}])", false, false, false},
      {R"([{"$match": {"n": {"$gt": 2}}}, {"$count": "k"}])", false, false, false},
      {R"([{"$sort": {"n": -1}}, {"$group": {"_id": "$cat", "p": {"$push": "$n"}}}])", false, false, true},
      {R"([{"$group": {"_id": "$cat", "f": {"$first": "$n"}}}])", true, false, false},
      {R"([{"$match": {"n": {"$gt": 2}}}, {"$limit": 3}, {"$group": {"_id": null, "s": {"$sum": "$n"}}}])", true, false,
       false},
      {R"([{"$match": {"n": {"$gt": 2}}}])", true, true, false},
      {R"([{"$project": {"n": 1}}, {"$group": {"_id": null, "s": {"$sum": "$n"}}}])", false, true, false},
      {R"([{"$facet": {"a": [{"$count": "k"}]}}])", false, true, false},
      {R"([{"$facet": {"a": [{"$match": {"n": 1}}]}}])", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipeline);
    std::vector<json> pipeline;
    for (const json& st : json::parse(c.pipeline)) pipeline.push_back(st);
    AggRun run = docAggregate(*repo_, "shop", pipeline);
    ASSERT_TRUE(run.Err) << run.Err.error().Text() << "\n" << run.SQL;
    // Cuts the statement so that it begins at s0, which lets starts_with look at the first
    // selected item. If s0 is absent, find returns npos and substr throws, which fails the test.
    const std::string s0 = run.SQL.substr(run.SQL.find("s0 AS (SELECT "));
    EXPECT_EQ(s0.starts_with(std::string("s0 AS (SELECT ") + (c.cast ? "doc::JSON" : "doc AS")), true) << s0;
    // Where no order is read, rn is the constant 0, so later stages still find the column. Finding
    // that constant therefore means the rows are not numbered.
    EXPECT_EQ(s0.find("AS doc, 0 AS rn") == std::string::npos, c.numbered) << s0;
    // Only a sort numbers rows through a window with ORDER BY. The cases with numbered true and
    // sorted false depend on s0 numbering its rows in another form.
    EXPECT_EQ(run.SQL.find("row_number() OVER (ORDER BY") != std::string::npos, c.sorted) << run.SQL;
  }
}

TEST_F(AggregateTest, RefusalsBeforeAnySQL) {
  AggRun none = docAggregate(*repo_, "nope", {});
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(none.Err.error().Text(), "unknown collection \"nope\"");
  EXPECT_TRUE(none.SQL.empty());

  auto put = DocPut(*repo_, "shop", json::parse(R"([{"_id": "a", "n": 1}])"));
  ASSERT_TRUE(put) << put.error().Text();
  for (const char* policy : {R"({"counters": ["n"]})", R"({"merge": "field"})"}) {
    SCOPED_TRACE(policy);
    const json p = json::parse(policy);
    // The lambda keeps its own copy of p, because the source stays installed after this loop body
    // ends. It ignores the collection name and answers nullopt for a key the policy lacks; the
    // check comes first because operator[] on a const JSON object must not be given a missing key.
    setPolicySource(*repo_, [p](repo::Repo&, std::string_view, std::string_view key) {
      return p.contains(key) ? std::optional<json>(p[std::string(key)]) : std::nullopt;
    });
    // The empty pipeline shows that the collection itself is refused, whatever the stages are.
    AggRun run = docAggregate(*repo_, "shop", {});
    ASSERT_FALSE(run.Err);
    EXPECT_EQ(run.Err.error().Text(), "aggregate over a counter or merge collection is not supported yet");
    EXPECT_TRUE(run.SQL.empty());
  }
  // Takes the policy away again, so that the next refusal can come only from the pipeline.
  setPolicySource(*repo_, nullptr);

  // The valid first stage shows that an unknown name is also caught further down the pipeline.
  AggRun bad = docAggregate(*repo_, "shop", {json::parse(R"({"$match": {"n": 1}})"), json::parse(R"({"$out": 1})")});
  ASSERT_FALSE(bad.Err);
  EXPECT_EQ(bad.Err.error().Text(), "Unrecognized pipeline stage name: '$out'");
}

TEST_F(AggregateTest, TraceWritesTheQueryOnly) {
  auto put = DocPut(*repo_, "shop", json::parse(R"([{"_id": "a", "n": 1}])"));
  ASSERT_TRUE(put) << put.error().Text();
  std::string err;
  AggRun run;
  {
    // The block limits how long trace lives. Nothing in it can return early, so the capture that
    // starts here is always ended by GetCapturedStderr; the assertions wait until after the block.
    zelt::testkit::ScopedEnv trace("LIRSO_AGG_TRACE", "1");
    ::testing::internal::CaptureStderr();
    run = docAggregate(*repo_, "shop", {json::parse(R"({"$match": {"n": 1}})")});
    err = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(run.Err) << run.Err.error().Text();
  EXPECT_EQ(err, "aggregate shop:\n" + run.SQL + "\n");
  EXPECT_THAT(err, ::testing::Not(HasSubstr("PRAGMA")));
  EXPECT_EQ(run.Docs.size(), 1u);
}

}  // namespace
}  // namespace kestrune::lake
