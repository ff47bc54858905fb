/*
 * Tests the checks made before a document write, mostly by writing through DocPut and DocDelete
 * into the fixture's repo and comparing whole error texts, so the wording of a refusal is part of
 * the contract. Policies are set first with setPolicy, and later writes to the same collection
 * must obey them. Refused writes are also checked for leaving the head's member list as it was.
 * The filter matcher and the two readers of value-map rows are tested without a repo, from tables
 * of inputs and expected results.
 */
#include "engine/lake/write/policy_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lake/write/compact.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/read/indexspec.h"
#include "engine/lake/write/policyset.h"
#include "engine/lake/write/policyset_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/repo/manifest.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Has the 64 characters of a real node id, so the guard treats it as another node and can shorten
// it to twelve characters in its message.
const std::string kOther(64, 'e');

// Turns write results into plain values, so a test can compare an error text or a member count in
// one line.
class PolicyTest : public testing::DeltaTest {
 protected:
  // The text must be valid JSON, since json::parse throws on anything else before DocPut is
  // reached.
  base::Result<std::vector<std::string>> Put(const std::string& coll, const char* docs) {
    return DocPut(*repo_, coll, json::parse(docs));
  }
  // A successful write gives an empty text, so comparing with an expected message also fails when
  // the write wrongly goes through.
  std::string PutError(const std::string& coll, const char* docs) {
    auto put = Put(coll, docs);
    return put ? "" : put.error().Text();
  }
  // A collection without a head counts as 0, which lets a test show that a refused first write
  // created nothing.
  std::size_t Members(const std::string& coll) {
    const json head = Head(coll);
    return head.is_object() ? head["members"].size() : 0;
  }
};

// A policy is looked up in its own document first and in the collection's manifest second. A
// cleared document still counts as found, so it hides the manifest's value instead of letting it
// show through again.
TEST_F(PolicyTest, DocumentsComeBeforeTheManifestAndTwoCollectionsReadOnlyTheirManifests) {
  Seed("people", {{"unique", {"email", 3, "nick"}}, {"merge", "field"}, {"primary", {{"node", kOther}}}});
  // The manifest's list loses its number 3 and keeps the two texts. A list in a policy document is
  // treated more strictly further down.
  EXPECT_THAT(policyStrings(*repo_, "people", "unique"), ElementsAre("email", "nick"));
  EXPECT_EQ(policyString(*repo_, "people", "merge"), "field");

  ASSERT_TRUE(setPolicy(*repo_, "people", "unique", std::nullopt));
  EXPECT_THAT(policyStrings(*repo_, "people", "unique"), IsEmpty()) << "a cleared document hides the manifest";
  ASSERT_TRUE(setPolicy(*repo_, "people", "primary", std::nullopt));
  EXPECT_FALSE(collectionPrimarySpec(*repo_, "people"));
  // Clearing two keys leaves the third on its manifest value, because each key is looked up by
  // itself.
  EXPECT_EQ(policyString(*repo_, "people", "merge"), "field");

  ASSERT_TRUE(setPolicy(*repo_, "people", "merge", json("none")));
  EXPECT_EQ(policyString(*repo_, "people", "merge"), "none") << "seen at once";
  // One number empties the whole list here: ["a", 1] gives nothing, where the manifest's ["email",
  // 3, "nick"] gave two names.
  ASSERT_TRUE(setPolicy(*repo_, "people", "unique", json::array({"a", 1})));
  EXPECT_THAT(policyStrings(*repo_, "people", "unique"), IsEmpty()) << "a list that is not all texts";

  // For these two collections the policy document is stored but not consulted, so the declared
  // counters do not show up.
  for (const std::string coll : {"collections.policy", "subscribers.grants"}) {
    SCOPED_TRACE(coll);
    ASSERT_TRUE(setPolicy(*repo_, coll, "counters", json::array({"n"})));
    EXPECT_THAT(policyStrings(*repo_, coll, "counters"), IsEmpty());
  }
  auto docs = loadPolicies(*repo_);
  ASSERT_TRUE(docs);
  // Three keys of people plus counters for the two special collections. The second write to unique
  // replaced the first, and cleared keys still count.
  EXPECT_EQ(docs->size(), 5u);
  const policyDoc& cleared = docs->at("people|primary");
  EXPECT_TRUE(cleared.Cleared);
  EXPECT_TRUE(cleared.Value.is_null());
  EXPECT_EQ(cleared.Coll, "people");
  EXPECT_EQ(cleared.Key, "primary");
}

// A declaration has two effects that must agree: the head carries the key, and a policy document
// records it. Other head keys and the members have to survive the rewrite.
TEST_F(PolicyTest, DeclaringKeysRewritesTheHeadAndWritesTheirDocuments) {
  auto unknown = declareCollectionMeta(*repo_, "ghost", {{"merge", json("field")}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown collection \"ghost\"");

  ASSERT_TRUE(Put("c", R"([{"_id": "a"}])"));
  ASSERT_TRUE(declareCollectionMeta(*repo_, "c", {{"geoIndex", json("loc")}, {"extra", json::array({1})}}));
  // Taken before the second declaration, so the comparison below shows that the rewritten head
  // still points at the same stored data.
  const std::string member = Head("c")["members"][0];
  // A key without a value is removed from the head but leaves a cleared document behind, while
  // cluster gets its value in both places.
  auto res = declareCollectionPolicy(*repo_, "c", {{"extra", std::nullopt}, {"cluster", json("t")}});
  ASSERT_TRUE(res) << res.error().Text();
  const json head = Head("c");
  EXPECT_EQ(head["members"], json::array({member}));
  EXPECT_EQ(head["geoIndex"], "loc");
  EXPECT_EQ(head["cluster"], "t");
  EXPECT_FALSE(head.contains("extra"));
  EXPECT_TRUE(head.contains("schema"));
  EXPECT_EQ(policyString(*repo_, "c", "cluster"), "t");
  auto docs = loadPolicies(*repo_);
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->at("c|extra").Cleared);
}

// The guard compares the primary's node with this node's own id. It covers deletes as well as
// puts, and its message gets more precise as a name and an address become known.
TEST_F(PolicyTest, APrimaryElsewhereRefusesEveryWriteNamingTheNode) {
  const std::string self = repo_->Config().NodeID;
  // Stops the test early if node ids change length, since kOther is built to the same 64
  // characters.
  ASSERT_EQ(self.size(), 64u);
  const std::string tail =
      ". Write via that node's CLI or HTTP API, or demote there with `lirso doc primary <collection> --off`.";
  ASSERT_TRUE(Put("mine", R"([{"_id": "a"}])"));
  // Naming this very node as primary must not block its own writes.
  ASSERT_TRUE(setPolicy(*repo_, "mine", "primary", json{{"node", self}, {"name", "me"}}));
  EXPECT_TRUE(Put("mine", R"([{"_id": "b"}])"));

  ASSERT_TRUE(Put("theirs", R"([{"_id": "a"}])"));
  // With an empty name the message falls back to the first twelve characters of the node id.
  ASSERT_TRUE(setPolicy(*repo_, "theirs", "primary", json{{"node", kOther}, {"name", ""}}));
  const std::string unnamed = "collection \"theirs\" has a primary: writes go to node \"eeeeeeeeeeee\"" + tail;
  EXPECT_EQ(PutError("theirs", R"([{"_id": "b"}])"), unnamed);
  // The empty filter names no particular document, yet the delete is refused with the same text as
  // the put.
  auto del = DocDelete(*repo_, "theirs", json::object());
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), unnamed);
  EXPECT_EQ(Members("theirs"), 1u);

  // Once the peer is remembered, its host and port are added to the message after the name.
  ASSERT_TRUE(repo_->Peers().RememberPeer(repo::PeerInfo{.NodeID = kOther, .Host = "10.1.2.3", .Port = 7001}));
  ASSERT_TRUE(setPolicy(*repo_, "theirs", "primary", json{{"node", kOther}, {"name", "attic"}}));
  EXPECT_EQ(PutError("theirs", R"([{"_id": "b"}])"),
            "collection \"theirs\" has a primary: writes go to node \"attic\" (10.1.2.3:7001)" + tail);
  // An empty node means no primary at all, so the collection becomes writable here again.
  ASSERT_TRUE(setPolicy(*repo_, "theirs", "primary", json{{"node", ""}}));
  EXPECT_TRUE(Put("theirs", R"([{"_id": "b"}])"));
}

// An undecided result makes the unique check cover the document, so a filter the matcher does not
// understand can only make the check stricter.
TEST(MatchPartial, DecidesWhatItKnowsAndCoversTheRest) {
  struct Case {
    const char* doc;
    const char* filter;
    bool match, decided;
  };
  // In these rows only the boolean true asks for presence: {"$exists": 1} matches a document that
  // lacks the field. Number kinds are not told apart, so 2.5 fits both 16 and "int". Text "7"
  // against 5 is a decided mismatch. An empty $or is false and an empty $and is true, and one
  // undecided branch leaves its $and undecided even when the other branch matches.
  const Case cases[] = {
      {R"({"a": 1})", R"({"b": {"$exists": 1}})", true, true},
      {R"({"a": 1})", R"({"a": {"$exists": 1}})", false, true},
      {R"({"a": 1})", R"({"a": {"$exists": true}})", true, true},
      {R"({"a": 2.5})", R"({"a": {"$type": 16}})", true, true},
      {R"({"a": 2.5})", R"({"a": {"$type": "int"}})", true, true},
      {R"({"a": 2.5})", R"({"a": {"$type": ["string", 7]}})", false, true},
      {R"({"a": "7"})", R"({"a": {"$gt": 5}})", false, true},
      {R"({"a": 7})", R"({"a": {"$gt": 5, "$lte": 7}})", true, true},
      {R"({"a": "x"})", R"({"a": {"$regex": "^x"}})", true, false},
      {R"({"s": "old"})", R"({"s": {"$eq": "active"}})", false, true},
      {R"({"s": {"k": [1]}})", R"({"s": {"k": [1]}})", true, true},
      {R"({})", R"({"s": null})", true, true},
      {R"({"a": 1})", R"({"a": {"$in": [2, 1]}})", true, true},
      {R"({"a": 1})", R"({"a": {"$nin": 1}})", true, false},
      {R"({"a": 1})", R"({"$or": []})", false, true},
      {R"({"a": 1})", R"({"$and": []})", true, true},
      {R"({"a": 1})", R"({"$or": [{"a": 2}, {"a": 1}]})", true, true},
      {R"({"a": 1})", R"({"$and": [{"a": 1}, {"b": {"$regex": "x"}}]})", true, false},
      {R"({"a": 1})", R"({"$nor": [{"a": 2}]})", true, false},
      {R"({"a": {"b": 3}})", R"({"a.b": {"$ne": 3}})", false, true},
  };
  for (const Case& c : cases) {
    const PartialMatch m = matchPartial(json::parse(c.doc), json::parse(c.filter));
    EXPECT_EQ(m.Decided, c.decided) << c.doc << " " << c.filter;
    // The match value of an undecided row is not compared, so the true in those rows is no promise
    // about what the matcher returns.
    if (c.decided) {
      EXPECT_EQ(m.Match, c.match) << c.doc << " " << c.filter;
    }
  }
}

// Two documents clash when they hold the same scalar under different ids. The batch is compared
// with itself and then with the store, and a refusal rejects the whole batch.
TEST_F(PolicyTest, UniqueFieldsRefuseDuplicatesInTheBatchAndInStore) {
  ASSERT_TRUE(setPolicy(*repo_, "users", "unique", json::array({"email", "p.tag"})));
  EXPECT_EQ(PutError("users", R"([{"_id": "a", "email": "x"}, {"_id": "b", "email": "x"}])"),
            "unique constraint on \"email\": value \"x\" appears twice in this batch");
  // Documents without an _id count as different ones, so two equal values clash even though no ids
  // are assigned yet.
  EXPECT_EQ(PutError("users", R"([{"email": 4}, {"email": 4}])"),
            "unique constraint on \"email\": value 4 appears twice in this batch");
  EXPECT_EQ(Members("users"), 0u);
  // The same _id twice is one document written twice, so its repeated value is no duplicate.
  ASSERT_TRUE(Put("users", R"([{"_id": "a", "email": "x"}, {"_id": "a", "email": "x"}])"));
  // None of these values takes part in the check: null, an object, a list (two documents share
  // [1]), and a path that runs into the number 5 instead of an object.
  ASSERT_TRUE(Put("users", R"([{"_id": "n1", "email": null, "p": {"tag": [1]}}, {"_id": "n2", "email": {"k": 1},
                               "p": {"tag": [1]}}, {"_id": "n3", "p": 5}, {"_id": "n4", "p": 5}])"));

  // The first document is fine by itself, but the second one's clash refuses both.
  EXPECT_EQ(PutError("users", R"([{"_id": "c", "email": "y"}, {"_id": "d", "email": "x"}])"),
            "unique constraint on \"email\": value \"x\" already exists (_id a)");
  EXPECT_EQ(PutError("users", R"([{"email": "x"}])"),
            "unique constraint on \"email\": value \"x\" already exists (_id a)");
  ASSERT_TRUE(Put("users", R"([{"_id": "a", "email": "x", "p": {"tag": 9}}])")) << "its own value";
  EXPECT_EQ(PutError("users", R"([{"_id": "e", "email": "z", "p": {"tag": 9}}])"),
            "unique constraint on \"p.tag\": value 9 already exists (_id a)");
  // One member for each of the three accepted writes; the refused ones added none.
  EXPECT_EQ(Members("users"), 3u);
}

// A value is held only while the newest version of a live document has it. Older versions and
// deleted documents stay in the store but must not block anyone.
TEST_F(PolicyTest, StoredHoldersAreJudgedByTheirNewestVersion) {
  struct Case {
    json value;
    const char* error;  // empty: the value is free
  };
  // Calls the check directly and writes nothing, so the cases cannot influence each other. No
  // document x is ever stored, so every holder found belongs to another document.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value.dump());
      auto ok = enforceUnique(*repo_, "held", json::array({{{"_id", "x"}, {"v", c.value}}}), {"v"});
      EXPECT_EQ(ok ? "" : ok.error().Text(), c.error);
    }
  };
  ASSERT_TRUE(Put("held", R"([{"_id": "old", "v": "a"}, {"_id": "gone", "v": "c"}, {"_id": "arr", "v": ["d", 8]},
                              {"_id": "num", "v": 6}, {"_id": "txt", "v": "7"}])"));
  // Moves old from "a" to "b", which frees "a" although the earlier version is still in the first
  // member.
  ASSERT_TRUE(Put("held", R"([{"_id": "old", "v": "b"}])"));
  ASSERT_TRUE(DocDelete(*repo_, "held", {{"_id", "gone"}}));
  // A stored list holds each of its elements, so "d" and 8 are both taken by arr. Numbers and
  // texts with the same digits clash in both directions: "6" meets the stored 6, and 7 meets the
  // stored "7".
  check({
      {"a", ""},
      {"b", "unique constraint on \"v\": value \"b\" already exists (_id old)"},
      {"c", ""},
      {"d", "unique constraint on \"v\": value \"d\" already exists (_id arr)"},
      {8, "unique constraint on \"v\": value 8 already exists (_id arr)"},
      {6, "unique constraint on \"v\": value 6 already exists (_id num)"},
      {"6", "unique constraint on \"v\": value \"6\" already exists (_id num)"},
      {7, "unique constraint on \"v\": value 7 already exists (_id txt)"},
  });

  // After a compaction the newer deltas rank apart from the base.
  ASSERT_TRUE(DocCompact(*repo_, "held"));
  // Replacing arr's list with "e" must free "d", although the compacted data still contains the
  // list.
  ASSERT_TRUE(Put("held", R"([{"_id": "arr", "v": "e"}, {"_id": "late", "v": "f"}])"));
  ASSERT_TRUE(DocDelete(*repo_, "held", {{"_id", "num"}}));
  const std::vector<std::string> members = Head("held")["members"];
  // Makes sure the cases below really run against a base with newer deltas; otherwise they would
  // only repeat the situation above.
  ASSERT_TRUE(deltaAware(*repo_, "held", members));
  // "b" is found in the base alone, "e" and "f" in the newer data, and "d" and 6 are free because
  // something newer overrides the base.
  check({
      {"d", ""},
      {6, ""},
      {"e", "unique constraint on \"v\": value \"e\" already exists (_id arr)"},
      {"f", "unique constraint on \"v\": value \"f\" already exists (_id late)"},
      {"b", "unique constraint on \"v\": value \"b\" already exists (_id old)"},
  });
}

TEST_F(PolicyTest, APartialFilterExemptsWhatItDecidesItDoesNotCover) {
  // The unique declaration on name carries the partial filter.
  auto declare = [&](const json& partial) {
    // setPolicy replaces the whole list, so a later declare swaps the filter. The second index has
    // no filter and covers another field, so the right declaration has to be picked by field.
    const json specs = json::array({
        {{"name", "name_1"}, {"key", {{"name", 1}}}, {"unique", true}, {"partialFilterExpression", partial}},
        {{"name", "other_1"}, {"key", {{"other", 1}}}, {"unique", true}},
    });
    ASSERT_TRUE(setPolicy(*repo_, "shops", "indexes", specs));
  };
  declare({{"status", {{"$eq", "active"}}}});
  ASSERT_TRUE(setPolicy(*repo_, "shops", "unique", json::array({"name"})));
  // Both hold "n", but b's status puts it outside the filter, so only a counts.
  ASSERT_TRUE(Put("shops", R"([{"_id": "a", "name": "n", "status": "active"}, {"_id": "b", "name": "n",
                               "status": "old"}])"));
  ASSERT_TRUE(Put("shops", R"([{"_id": "c", "name": "n", "status": "old"}])"));
  // Three stored documents hold "n" by now, yet only a is active, so it is the one named.
  EXPECT_EQ(PutError("shops", R"([{"_id": "d", "name": "n", "status": "active"}])"),
            "unique constraint on \"name\": value \"n\" already exists (_id a)");

  // The matcher cannot decide $regex, so every document is covered: e with status "old" and f with
  // no status at all now clash over "m".
  declare({{"status", {{"$regex", "^act"}}}});
  EXPECT_EQ(PutError("shops", R"([{"_id": "e", "name": "m", "status": "old"}, {"_id": "f", "name": "m"}])"),
            "unique constraint on \"name\": value \"m\" appears twice in this batch");
}

// Looks for values already repeated in the store before a unique index is added, counting one
// newest version per document.
TEST_F(PolicyTest, ExistingDuplicatesBlockAUniqueIndex) {
  ASSERT_TRUE(Put("tags", R"([{"_id": "a", "t": "x", "u": 1}, {"_id": "b", "t": "x", "u": 1}])"));
  // Leaves "x" with a and c, since b has moved to "y". Counting all versions would give 3 instead
  // of 2.
  ASSERT_TRUE(Put("tags", R"([{"_id": "c", "t": "x", "u": 3}, {"_id": "b", "t": "y", "u": 2}])"));
  const std::vector<std::string> members = Head("tags")["members"];
  auto dup = uniqueDuplicates(*repo_, "tags", members, "t");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "cannot add unique index on \"t\": value \"x\" already appears 2 times");
  EXPECT_TRUE(uniqueDuplicates(*repo_, "tags", members, "u")) << "b's older 1 no longer counts";
  // Documents without the field do not count as sharing a value.
  EXPECT_TRUE(uniqueDuplicates(*repo_, "tags", members, "missing"));
}

// The hand-written reader is a shortcut and must never disagree with the JSON parser: it either
// gives the same rows or declines, and then the parser has to read the text.
TEST(ValueMapRows, FlatRowsReadByHandAsTheParserReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    bool flat;  // read by hand; else left to the parser
    bool list;  // the parser reads a list
  };
  // v and i are JSON texts inside JSON, so they keep their own quotes after one round of
  // unescaping, while _id is plain text.
  const std::string row = R"({"_id":"a","_ts":17,"v":"\"x@y.org\"","i":"\"a\""})";
  // Numbers are read by hand up to eighteen digits, which always fit 64 bits; nineteen digits are
  // left to the parser even when they would fit. For repeated keys the last one wins, so _ts 1
  // then 2 gives 2, and a null after a text clears it. No row expects a hand reading of text the
  // parser rejects.
  const Case cases[] = {
      {"no rows", "[]\n", true, true},
      {"one row", "[" + row + "]\n", true, true},
      {"rows as the database writes them", "[" + row + ",\n" + row + "]\n", true, true},
      {"spaces between tokens", " [ { \"_id\" : \"a\" , \"_ts\" : -3 } ,\n{ } ]\n", true, true},
      {"escaped strings", R"([{"_id":"q\"\\\/\b\f\n\r\t","v":"{\"k\":\"a\\\"b\"}","i":"\"\\\\\""}])", true, true},
      {"nulls leave fields absent", R"([{"_id":null,"_ts":null,"v":null,"i":null}])", true, true},
      {"a value of another type leaves its field absent",
       R"([{"_ts":"5","v":7,"i":false,"_id":true}])", true, true},
      {"the last of two equal keys counts", R"([{"_ts":1,"_ts":2,"v":"\"a\"","v":null,"i":"\"a\"","i":"\"b\""}])",
       true, true},
      {"other keys", R"([{"other":"x","n":12,"b":true,"_id":"k","z":null,"_deleted":false}])", true, true},
      {"zero and the largest hand-read number", R"([{"_ts":0},{"_ts":-999999999999999999}])", true, true},
      {"a nested value", R"([{"_id":"a","x":{"k":1},"_ts":3}])", false, true},
      {"a list value", R"([{"_id":"a","x":[1,2]}])", false, true},
      {"a \\u escape", R"([{"_id":"\u00e9\u0001","_ts":1}])", true, true},
      {"a surrogate escape", R"([{"_id":"\ud83d\ude00","_ts":1}])", false, true},
      {"bytes that are no UTF-8", "[{\"_id\":\"\xff\"}]", false, false},
      {"a fraction", R"([{"_ts":1.5}])", false, true},
      {"an exponent", R"([{"_ts":1e3}])", false, true},
      {"nineteen digits", R"([{"_ts":1234567890123456789}])", false, true},
      {"the smallest 64-bit number", R"([{"_ts":-9223372036854775808}])", false, true},
      {"twenty digits", R"([{"_ts":12345678901234567890}])", false, true},
      {"an element that is no object", R"([1,{"_id":"a"}])", false, true},
      {"a leading zero", R"([{"_ts":01}])", false, false},
      {"a raw control byte", "[{\"_id\":\"a\tb\"}]", false, false},
      {"no list", R"({"_id":"a"})", false, false},
      {"cut short", R"([{"_id":"a")", false, false},
      {"text after the list", "[]\n[]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto flat = detail::flatMapRows(c.text);
    std::vector<detail::MapRow> parsed;
    EXPECT_EQ(detail::parsedMapRows(c.text, &parsed), c.list);
    ASSERT_EQ(flat.has_value(), c.flat);
    if (flat) {
      EXPECT_EQ(*flat, parsed);
    }
  }

  // Agreement alone would not reveal an error both readers share, so the fields of one row are
  // also compared with fixed values.
  const auto one = detail::flatMapRows("[" + row + "]");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (detail::MapRow{.idCol = "a", .value = "\"x@y.org\"", .id = "\"a\"", .ts = 17}));
  const auto escaped = detail::flatMapRows(R"([{"_id":"q\"\\\/\b\f\n\r\t"}])");
  ASSERT_TRUE(escaped);
  // Each escape becomes a single character, and \/ becomes a plain slash.
  EXPECT_EQ((*escaped)[0].idCol, "q\"\\/\b\f\n\r\t");
}

}  // namespace
}  // namespace kestrune::lake
