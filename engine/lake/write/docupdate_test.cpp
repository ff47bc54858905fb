/*
 * Checks document updates in memory and against a stored collection. Tables of JSON texts drive
 * ApplyUpdate and BuildUpsertDoc, with a result and an error compared as text in the same column.
 * The fixture tests write with DocPut, DocPutTS and DocUpdate, then read back either merged
 * documents through Find or the raw rows of the newest member through NewestRows. Their steps
 * build on each other within one collection, so an added or moved step changes the numbers
 * expected further down.
 */
#include "engine/lake/write/docupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/gojson.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/write/docupdate_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/testing/delta_fixture.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

TEST(ApplyUpdate, OperatorsFollowTheirRules) {
  struct Case {
    const char* doc;
    const char* update;
    const char* want;  // the result, or the error's text
  };
  // Some rows pin an order of steps. $push appends, sorts, then slices: [5] with 3, 1, 2 sorts to
  // 1, 2, 3, 5 and a $slice of 2 keeps [1,2]. A $position of -1 inserts before the last element,
  // and -5 on two elements stops at the front. Operators run in byte order of their names: with
  // $set and $inc both on a, $inc makes 1 first and $set then writes 1, where the written order
  // would give 2.
  const Case cases[] = {
      // replacement
      {R"({"_id": 1, "a": 2})", R"({})", R"({"_id":1})"},
      {R"({"_id": 1, "a": 2})", R"({"a": 5})", R"({"_id":1,"a":5})"},
      {R"({"_id": 1, "a": 2})", R"({"_id": 9, "a": 5})", R"({"_id":1,"a":5})"},
      {R"({"a": 2})", R"({"b": 1})", R"({"_id":null,"b":1})"},
      // $set through paths
      {R"({})", R"({"$set": {"a.b": 1}})", R"({"_id":null,"a":{"b":1}})"},
      {R"({"a": 5})", R"({"$set": {"a.b": 1}})", R"({"_id":null,"a":{"b":1}})"},
      {R"({"arr": [1, 2]})", R"({"$set": {"arr.1": "x"}})", R"({"_id":null,"arr":[1,"x"]})"},
      {R"({"arr": [1, 2]})", R"({"$set": {"arr.2": "x"}})", R"({"_id":null,"arr":[1,2]})"},
      {R"({})", R"({"$set": {"n.0": "x"}})", R"({"_id":null,"n":[]})"},
      // $unset
      {R"({"arr": [1, 2]})", R"({"$unset": {"arr.0": 1}})", R"({"_id":null,"arr":[null,2]})"},
      {R"({"a": 5})", R"({"$unset": {"a.b": 1}})", R"({"_id":null,"a":5})"},
      // $inc, $mul, $min, $max
      {R"({})", R"({"$inc": {"n": 2}})", R"({"_id":null,"n":2})"},
      {R"({"n": "x"})", R"({"$inc": {"n": 2}})", R"(cannot apply $inc to non-numeric value "x")"},
      {R"({"n": 3})", R"({"$inc": {"n": "y"}})", R"({"_id":null,"n":3})"},
      {R"({})", R"({"$mul": {"n": 2}})", R"({"_id":null,"n":0})"},
      {R"({"a": null})", R"({"$min": {"a": 1}})", R"({"_id":null,"a":1})"},
      {R"({"a": 10})", R"({"$max": {"a": "b"}})", R"({"_id":null,"a":"b"})"},
      // $pop
      {R"({"a": [1, 2, 3]})", R"({"$pop": {"a": -1}})", R"({"_id":null,"a":[2,3]})"},
      {R"({"a": [1, 2, 3]})", R"({"$pop": {"a": 0}})", R"({"_id":null,"a":[1,2]})"},
      {R"({"a": []})", R"({"$pop": {"a": 1}})", R"({"_id":null,"a":[]})"},
      {R"({"a": 5})", R"({"$pop": {"a": 1}})", R"({"_id":null,"a":5})"},
      // $pull conditions
      {R"({"a": [2, 1, 2]})", R"({"$pull": {"a": 2}})", R"({"_id":null,"a":[1]})"},
      {R"({"a": [1, 2, 3]})", R"({"$pull": {"a": {"$gte": 2}}})", R"({"_id":null,"a":[1]})"},
      {R"({"a": [1, 2, 3]})", R"({"$pull": {"a": {"$in": [1, 3]}}})", R"({"_id":null,"a":[2]})"},
      {R"({"a": [{"k": 1}, {"k": 2}, 1]})", R"({"$pull": {"a": {"k": 1}}})", R"({"_id":null,"a":[{"k":2},1]})"},
      {R"({"a": [1, {"k": 2}]})", R"({"$pull": {"a": {}}})", R"({"_id":null,"a":[]})"},
      {R"({"a": [1, 2]})", R"({"$pull": {"a": {"$foo": 1}}})", R"({"_id":null,"a":[1,2]})"},
      {R"({"a": [1, 2]})", R"({"$pull": {"a": {"$nin": 5}}})", R"({"_id":null,"a":[]})"},
      // $push with its modifiers
      {R"({})", R"({"$push": {"a": 1}})", R"({"_id":null,"a":[1]})"},
      {R"({"a": 5})", R"({"$push": {"a": 1}})", R"(cannot $push to non-array field a)"},
      {R"({"a": [5]})", R"({"$push": {"a": {"$each": [3, 1, 2], "$sort": 1, "$slice": 2}}})", R"({"_id":null,"a":[1,2]})"},
      {R"({"a": [5]})", R"({"$push": {"a": {"$each": [3, 1], "$slice": -2}}})", R"({"_id":null,"a":[3,1]})"},
      {R"({"a": [5]})", R"({"$push": {"a": {"$each": [3], "$slice": 1.5}}})", R"({"_id":null,"a":[5,3]})"},
      {R"({"a": [1]})", R"({"$push": {"a": {"$each": [9], "$position": 0}}})", R"({"_id":null,"a":[9,1]})"},
      {R"({"a": [1, 2]})", R"({"$push": {"a": {"$each": [9], "$position": 10}}})", R"({"_id":null,"a":[1,2,9]})"},
      {R"({"a": [1, 2, 3]})", R"({"$push": {"a": {"$each": [9], "$position": -1}}})", R"({"_id":null,"a":[1,2,9,3]})"},
      {R"({"a": [1, 2]})", R"({"$push": {"a": {"$each": [9], "$position": -5}}})", R"({"_id":null,"a":[9,1,2]})"},
      {R"({"a": []})", R"({"$push": {"a": {"$each": 1}}})", R"($each requires an array)"},
      {R"({"a": []})", R"({"$push": {"a": {"$position": 0}}})", R"({"_id":null,"a":[{"$position":0}]})"},
      {R"({"a": [{"x": 2, "b": 1}, {"x": 1, "b": 2}]})", R"({"$push": {"a": {"$each": [], "$sort": {"x": 1, "b": 1}}}})",
       R"({"_id":null,"a":[{"b":1,"x":2},{"b":2,"x":1}]})"},
      {R"({"a": [{"k": 2}, {"k": 1}, 3]})", R"({"$push": {"a": {"$each": [], "$sort": {"k": -1}}}})",
       R"({"_id":null,"a":[3,{"k":2},{"k":1}]})"},
      {R"({"a": ["b", 10, "a", 9, null]})", R"({"$push": {"a": {"$each": [], "$sort": 1}}})",
       R"({"_id":null,"a":[9,10,"a","b",null]})"},
      // $addToSet
      {R"({"a": [2]})", R"({"$addToSet": {"a": {"$each": [1, 1, 2]}}})", R"({"_id":null,"a":[2,1]})"},
      {R"({"a": []})", R"({"$addToSet": {"a": {"$each": 1}}})", R"({"_id":null,"a":[{"$each":1}]})"},
      {R"({"a": "s"})", R"({"$addToSet": {"a": 1}})", R"(cannot $addToSet on non-array field a)"},
      // $rename
      {R"({"a": 1})", R"({"$rename": {"a": "b"}})", R"({"_id":null,"b":1})"},
      {R"({"a": null})", R"({"$rename": {"a": "b"}})", R"({"_id":null,"a":null})"},
      {R"({"_id": 7})", R"({"$rename": {"_id": "x"}})", R"({"_id":7,"x":7})"},
      // $setOnInsert, argument errors, byte order
      {R"({"a": 2})", R"({"$setOnInsert": {"a": 1}})", R"({"_id":null,"a":2})"},
      {R"({})", R"({"$setOnInsert": 1})", R"($setOnInsert requires an object argument)"},
      {R"({})", R"({"$set": {"a": 1}, "b": 2})", R"(b requires an object argument)"},
      {R"({})", R"({"$foo": {}})", R"(unsupported update operator $foo)"},
      {R"({})", R"({"$set": {"a": 1}, "b": {"c": 1}})", R"(unsupported update operator b)"},
      {R"({})", R"({"$set": {"a": 1}, "$inc": {"a": 1}})", R"({"_id":null,"a":1})"},
  };
  for (const Case& c : cases) {
    const json doc = json::parse(c.doc);
    // A copy to compare with afterwards: the input document must stay as it was, on the rows that
    // end in an error too.
    const json before = doc;
    auto got = ApplyUpdate(doc, json::parse(c.update));
    // A result that cannot be written as JSON becomes "?", which no row expects, so it fails as a
    // mismatch.
    const std::string text = got ? base::GoJSON(*got).value_or("?") : got.error().Text();
    EXPECT_EQ(text, c.want) << c.doc << " " << c.update;
    EXPECT_EQ(doc, before);
  }
}

TEST(ApplyUpdate, CurrentDateIsUtcTextOrMilliseconds) {
  // t and d take different spellings, a plain true and an explicit date type, and both must give
  // text; only the timestamp type gives a number.
  auto got = ApplyUpdate(json::object(), json::parse(R"({"$currentDate": {"t": true,
                                                        "ms": {"$type": "timestamp"}, "d": {"$type": "date"}}})"));
  ASSERT_TRUE(got) << got.error().Text();
  const std::regex utc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match((*got)["t"].get<std::string>(), utc)) << got->dump();
  EXPECT_TRUE(std::regex_match((*got)["d"].get<std::string>(), utc)) << got->dump();
  EXPECT_TRUE((*got)["ms"].is_number());
  // A clock reading in seconds would be about a thousand times smaller and miss this bound, so the
  // check tells milliseconds from seconds.
  EXPECT_GT((*got)["ms"].get<double>(), 1.7e12);
}

TEST(BuildUpsertDoc, TakesPlainFilterKeysAndTheUpdate) {
  struct Case {
    const char* filter;
    const char* update;
    const char* want;
  };
  // In the first row k and the $eq operand of t are copied, while the $gt on s and the $or give
  // nothing. The filter key a.b stays one flat key, but c.d under $setOnInsert is a path and
  // nests. For _id a replacement's own value wins ("own" over "u"), then the filter's plain or $eq
  // value, then the maker; an $in supplies none, even with a single candidate.
  const Case cases[] = {
      {R"({"k": 1, "s": {"$gt": 3}, "t": {"$eq": 2}, "a.b": 5, "$or": [{"z": 1}]})",
       R"({"$set": {"x": 1}, "$setOnInsert": {"c.d": 1}})", R"({"_id":"new","a.b":5,"c":{"d":1},"k":1,"t":2,"x":1})"},
      {R"({"_id": "u"})", R"({"$inc": {"n": 1}})", R"({"_id":"u","n":1})"},
      {R"({"_id": "u"})", R"({"n": 1})", R"({"_id":"u","n":1})"},
      {R"({"_id": "u"})", R"({"_id": "own", "n": 1})", R"({"_id":"own","n":1})"},
      {R"({"_id": {"$eq": 4}})", R"({"$set": {"n": 1}})", R"({"_id":4,"n":1})"},
      {R"({"_id": {"$in": [4]}})", R"({})", R"({"_id":"new"})"},
      {R"({})", R"({"$push": {"a": 1}, "x": 2})", R"(x requires an object argument)"},
  };
  for (const Case& c : cases) {
    // The maker returns a fixed text, so a row shows by "new" that its _id came from nowhere else.
    auto got = BuildUpsertDoc(json::parse(c.filter), json::parse(c.update), [] { return std::string("new"); });
    EXPECT_EQ(got ? base::GoJSON(*got).value_or("?") : got.error().Text(), c.want) << c.filter << " " << c.update;
  }
  // Without a maker the document has no _id key at all, unlike ApplyUpdate, which writes a null
  // one.
  auto noMaker = BuildUpsertDoc(json::object(), json::parse(R"({"a": 1})"), nullptr);
  ASSERT_TRUE(noMaker);
  EXPECT_FALSE(noMaker->contains("_id"));
}

TEST(DeepEqualJSON, IgnoresKeyOrderAndNumberForm) {
  EXPECT_TRUE(deepEqualJSON(json::parse(R"({"a": 1, "b": 2})"), json::parse(R"({"b": 2, "a": 1})")));
  EXPECT_FALSE(deepEqualJSON(json::parse("[1, 2]"), json::parse("[2, 1]")));
  EXPECT_TRUE(deepEqualJSON(json::parse("1"), json::parse("1.0")));
  // A number against a string goes by text, so "10" sorts before "9" although 10 is the larger
  // number.
  EXPECT_EQ(detail::numOrder(json(10), json("9")), -1);
  // null and the string "null" share one text form and so rank as equal, which also shows that
  // strings are compared without their quotes.
  EXPECT_EQ(detail::numOrder(json(nullptr), json("null")), 0);
}

// Adds two views of a collection to the fixture: documents as a reader gets them, and rows as a
// write stored them. Counter and field version checks need the second, since the columns _cd and
// _fv are not part of the documents.
class DocUpdateTest : public testing::DeltaTest {
 protected:
  std::vector<json> Find(const std::string& coll, const char* filter = "{}") {
    auto found = DocFind(*repo_, coll, json::parse(filter), 0);
    // A failed read is recorded here and the helper goes on with no documents, so the caller's own
    // checks still run.
    EXPECT_TRUE(found) << found.error().Text();
    std::vector<json> out;
    for (const std::string& d : found.value_or(std::vector<std::string>{})) out.push_back(json::parse(d));
    return out;
  }
  // Gives 0 when the head is not an object. The count tells whether an update wrote anything, as a
  // write adds a member.
  std::size_t Members(const std::string& coll) {
    const json head = Head(coll);
    return head.is_object() ? head["members"].size() : 0;
  }
  // Takes the last member in the head's list as the newest, so the collection needs at least one
  // write before this is called.
  json NewestRows(const std::string& coll, const std::string& select) {
    return Rows(Head(coll)["members"].back(), select);
  }
};

TEST_F(DocUpdateTest, WritesOnlyWhatChangesAndUpsertsWhatIsMissing) {
  ASSERT_TRUE(DocPut(*repo_, "t", json::parse(R"([{"_id": "a", "v": 1}, {"_id": "b", "v": 1}])")));
  // Setting v to the value it already has still counts as a match, but the new version equals the
  // old one, so nothing is written and the member count stays at 1.
  auto same = DocUpdate(*repo_, "t", json::parse(R"({"_id": "a"})"), json::parse(R"({"$set": {"v": 1}})"), false, false);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->Matched, 1);
  EXPECT_EQ(same->Modified, 0);
  EXPECT_EQ(Members("t"), 1u);

  // Both documents have v 1 and multi is off, so exactly one moves to 2. The checks do not say
  // which one, only that one document is left at each value.
  auto one = DocUpdate(*repo_, "t", json::parse(R"({"v": 1})"), json::parse(R"({"$inc": {"v": 1}})"), false, false);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->Matched, 1);
  EXPECT_EQ(one->Modified, 1);
  EXPECT_EQ(Find("t", R"({"v": 2})").size(), 1u);
  EXPECT_EQ(Find("t", R"({"v": 1})").size(), 1u);

  // Renaming _id copies its value to x, yet the old _id is kept. If it were lost, the lookup by
  // "a" and "b" below would not find both documents.
  auto all = DocUpdate(*repo_, "t", json::object(), json::parse(R"({"$set": {"w": true}, "$rename": {"_id": "x"}})"),
                       true, false);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->Modified, 2);
  EXPECT_EQ(Find("t", R"({"w": true, "_id": {"$in": ["a", "b"]}})").size(), 2u);

  auto none = DocUpdate(*repo_, "t", json::parse(R"({"v": 9})"), json::parse(R"({"$set": {"v": 1}})"), true, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Matched + none->Modified, 0);
  EXPECT_TRUE(none->UpsertedID.empty());

  // The same filter as in the step before, now with upsert. Its plain value v 9 goes into the new
  // document, which is how the lookup below finds it. The insert shows only in UpsertedID: Matched
  // and Modified both stay 0.
  auto up = DocUpdate(*repo_, "t", json::parse(R"({"v": 9})"), json::parse(R"({"$set": {"k": 1}})"), false, true);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->Matched, 0);
  EXPECT_EQ(up->Modified, 0);
  EXPECT_TRUE(std::regex_match(up->UpsertedID, std::regex("[0-9a-f]{24}"))) << up->UpsertedID;
  const auto created = Find("t", R"({"v": 9})");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["_id"], up->UpsertedID);
  EXPECT_EQ(created[0]["k"], 1);

  // The earlier multi update left w as true on this document, so $inc has no number to add to and
  // the error reaches the caller unchanged.
  auto bad = DocUpdate(*repo_, "t", json::parse(R"({"_id": "a"})"), json::parse(R"({"$inc": {"w": 1}})"), false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "cannot apply $inc to non-numeric value true");
}

TEST_F(DocUpdateTest, CounterFieldsChangeOnlyByIncrementsAndAreCheckedBeforeAnyRead) {
  Seed("hits", {{"counters", {"n"}}});
  ASSERT_TRUE(DocPut(*repo_, "hits", json::parse(R"([{"_id": "p", "n": 1, "s": "x"}])")));
  // Putting the same document again adds its counter value instead of replacing it, so n is 1 + 1
  // = 2.
  ASSERT_TRUE(DocPut(*repo_, "hits", json::parse(R"([{"_id": "p", "n": 1, "s": "x"}])")));
  ASSERT_EQ(Find("hits")[0]["n"], 2);

  // Sampled before the refused updates and compared after them: an unchanged count shows that they
  // were turned down without running a document query.
  const auto runs = detail::docRuns();
  for (const char* update : {R"({"$set": {"n": 5}})", R"({"$unset": {"n": 1}})"}) {
    // No document matches this filter and upsert is on, so the refusal must come from the update's
    // own shape and not from a document it found.
    auto refused = DocUpdate(*repo_, "hits", json::parse(R"({"_id": "nobody"})"), json::parse(update), false, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "counter field \"n\" is additive-only \u2014 use $inc (declared with doc counter)");
  }
  auto nan = DocUpdate(*repo_, "hits", json::object(), json::parse(R"({"$inc": {"n": "1"}})"), false, false);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Text(), "$inc on counter \"n\" needs a finite number");
  EXPECT_EQ(detail::docRuns(), runs);

  // Adds to the merged total, 2 + 3 = 5, while the row checked below stores only the 3.
  auto inc = DocUpdate(*repo_, "hits", json::parse(R"({"_id": "p"})"), json::parse(R"({"$inc": {"n": 3}})"), false, false);
  ASSERT_TRUE(inc) << inc.error().Text();
  EXPECT_EQ(inc->Modified, 1);
  EXPECT_EQ(Find("hits")[0]["n"], 5);
  const json row = NewestRows("hits", "doc, _cd")[0];
  // The counter is left out of the stored document text; its value comes from the increments in
  // _cd.
  EXPECT_EQ(row["doc"], R"({"_id":"p","s":"x"})");
  const json cd = json::parse(row["_cd"].get<std::string>());
  EXPECT_EQ(cd["n"], 3);
  // This key is not built from the counter's name: the field merge test below, whose counter is c,
  // finds the same "~n".
  EXPECT_TRUE(std::regex_match(cd["~n"].get<std::string>(), std::regex("[0-9a-f]{12}")));

  // An ordinary $set writes a new version of the document, and the counter must keep its total of
  // 5 through it.
  auto set = DocUpdate(*repo_, "hits", json::object(), json::parse(R"({"$set": {"s": "y"}})"), false, false);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(Find("hits")[0], json::parse(R"({"_id": "p", "n": 5, "s": "y"})"));
}

TEST_F(DocUpdateTest, FieldMergeRowsKeepTheVersionsOfUnchangedFields) {
  Seed("fm", {{"counters", {"c"}}, {"merge", "field"}});
  // The put's timestamp is kept because it is the version that untouched fields must still carry
  // after later updates.
  auto put = DocPutTS(*repo_, "fm", json::parse(R"([{"_id": "d", "a": 1, "b": 2, "c": 4}])"));
  ASSERT_TRUE(put) << put.error().Text();

  auto inc = DocUpdate(*repo_, "fm", json::object(), json::parse(R"({"$inc": {"c": 2}})"), false, false);
  ASSERT_TRUE(inc) << inc.error().Text();
  EXPECT_EQ(inc->Modified, 1);
  json row = NewestRows("fm", "doc, _ts, _fv, _cd")[0];
  EXPECT_EQ(row["doc"], R"({"_id":"d","a":1,"b":2})");
  // Only the counter moved, so _id, a and b keep the put's timestamp although the row is new. The
  // counter c has no field version of its own.
  EXPECT_EQ(json::parse(row["_fv"].get<std::string>()),
            (json{{"_id", put->Ts}, {"a", put->Ts}, {"b", put->Ts}}));
  json cd = json::parse(row["_cd"].get<std::string>());
  // The row holds the increment 2, not the total of 6.
  EXPECT_EQ(cd["c"], 2);
  EXPECT_TRUE(cd.contains("~n"));

  auto set = DocUpdate(*repo_, "fm", json::object(), json::parse(R"({"$set": {"b": 3}, "$unset": {"a": 1}})"), false,
                       false);
  ASSERT_TRUE(set) << set.error().Text();
  row = NewestRows("fm", "doc, _ts, _fv, _cd")[0];
  EXPECT_EQ(row["doc"], R"({"_id":"d","b":3})");
  const json fv = json::parse(row["_fv"].get<std::string>());
  EXPECT_EQ(fv["_id"], put->Ts);
  // The changed field takes the new row's timestamp, while the untouched _id keeps the put's; the
  // removed field a has no entry.
  EXPECT_EQ(fv["b"], row["_ts"]);
  EXPECT_FALSE(fv.contains("a"));
  // No counter changed, so the row carries an empty object. Repeating the earlier increment here
  // would count it twice.
  EXPECT_EQ(row["_cd"], "{}");
}

}  // namespace
}  // namespace kestrune::lake
