/*
 * Tests index declarations at two levels. The IndexKeys tests need no library: they check how keys
 * are read and named, how declarations travel through JSON, which columns they ask for and how
 * records and hashes compare. The IndexDeclTest fixture then creates and drops declarations in a
 * real one, and checks the policies this records, the listing, the columns offered to filters and
 * the sampled types. Keys built from JSON objects in these tests arrive sorted, so the client's
 * order is tested with keys given as text.
 */
#include "engine/lake/read/indexspec.h"
#include "engine/lake/write/indexdecl_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/read/indexspec_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/testing/delta_fixture.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Flattens the parts into one line, so that order, repeated fields and empty kinds show up in a
// single comparison; {"a": true} gives "a:".
std::string partsText(std::string_view key) {
  std::string out;
  for (const keyPart& p : keyParts(key)) out += (out.empty() ? "" : " ") + p.Field + ":" + p.Kind;
  return out;
}

IndexSpec spec(std::string key, std::string type = "", std::string name = "") {
  IndexSpec s;
  s.Key = std::move(key);
  s.Type = std::move(type);
  // Fills in the default name as upsertSpec would, because wantedOf and specsHash take the name as
  // it is.
  s.Name = name.empty() ? defaultIndexName(s.Key) : std::move(name);
  return s;
}

TEST(IndexKeys, PartsAndDefaultNames) {
  struct Case {
    std::string key;
    std::string parts;
    std::string name;
  } cases[] = {
      {R"({"a": 1, "b": -1})", "a:1 b:-1", "a_1_b_-1"},
      {R"({"a": 0})", "a:1", "a_1"},
      {R"({"b": 1, "a": 1})", "b:1 a:1", "b_1_a_1"},  // the client's order
      {R"({"loc": "2dsphere"})", "loc:2dsphere", "loc_2dsphere"},
      {R"({"a": -0.5, "u": 18446744073709551615})", "a:-1 u:1", "a_-1_u_1"},
      {R"({"a": true})", "a:", "a_"},
      {R"({"a": {"x": -1}, "b": [1], "c": 1})", "a: b: c:1", "a__b__c_1"},
      {R"({"a": 1, "a": -1})", "a:1 a:-1", "a_1_a_-1"},
      {R"({"a": 1, "b": )", "a:1", "a_1"},  // a broken entry keeps what came before
      {R"({"a": 1} trailing)", "a:1", "a_1"},
      {"{}", "", ""},
      {"[1]", "", ""},
      {R"("a")", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(partsText(c.key), c.parts) << c.key;
    EXPECT_EQ(defaultIndexName(c.key), c.name) << c.key;
  }
  // The writer escapes the quote and the less-than sign in a field name; the check below reads
  // them back unescaped, so a field survives the round trip.
  EXPECT_EQ(keyOf({{"a", "1"}, {"b", "-1"}, {"t", "text"}, {"q\"<", "2dsphere"}}),
            R"({"a":1,"b":-1,"t":"text","q\"\u003c":"2dsphere"})");
  EXPECT_EQ(partsText(keyOf({{"q\"<", "-1"}})), "q\"<:-1");
}

TEST(IndexKeys, UpsertReplacesByNameOrAppends) {
  IndexSpec unique = spec(R"({"a":1})");
  unique.Unique = true;
  auto specs = upsertSpec({}, spec(R"({"a":1})"));
  specs = upsertSpec(std::move(specs), spec(R"({"b":1})", "", "mine"));
  // Same name as the first declaration, a_1, so it takes that place and the list does not grow.
  specs = upsertSpec(std::move(specs), unique);
  IndexSpec unnamed = spec(R"({"c":1})");
  // With the name cleared, upsertSpec has to derive c_1 from the key by itself.
  unnamed.Name.clear();
  specs = upsertSpec(std::move(specs), unnamed);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].Name, "a_1");
  EXPECT_TRUE(specs[0].Unique);
  EXPECT_EQ(specs[1].Name, "mine");
  EXPECT_EQ(specs[2].Name, "c_1");
}

TEST(IndexKeys, JSONLeavesUnsetOptionsOutAndKeepsTheKeyOrder) {
  // z comes before a, an order that a sorted JSON object would not keep.
  IndexSpec s = spec(R"({ "z": 1, "a": -1 })");
  EXPECT_EQ(indexSpecJSON(s).dump(), R"({"name":"z_1_a_-1","key":{"z":1,"a":-1}})");
  s.Unique = true;
  s.Partial = json{{"b", 1}, {"a", {{"$gt", 2}}}};
  s.Expire = 3600;
  s.Sparse = true;
  s.Weights = json{{"t", 1}};
  s.Type = "number";
  const nlohmann::ordered_json j = indexSpecJSON(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("name", "key", "unique", "partialFilterExpression", "expireAfterSeconds", "sparse",
                                "weights", "type"));

  // The way back goes through the plain JSON type, as a stored policy does, and that is where the
  // key gets sorted.
  auto back = indexSpecsFrom(json::array({json::parse(j.dump())}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(partsText((*back)[0].Key), "a:-1 z:1");  // a stored key comes back sorted
  EXPECT_EQ((*back)[0].Expire, 3600);
  EXPECT_EQ((*back)[0].Partial, s.Partial);
  EXPECT_EQ((*back)[0].Type, "number");
  // In turn: no list at all, an element that is no object, a name that is no text, a flag given as
  // text and seconds given as text.
  for (const json& bad : {json::object(), json::array({1}), json::array({{{"name", 5}}}),
                          json::array({{{"unique", "yes"}}}), json::array({{{"expireAfterSeconds", "1"}}})}) {
    EXPECT_FALSE(indexSpecsFrom(bad)) << bad;
  }
  // An empty listing shows null for its declarations, not an empty array, and leaves notEnforced
  // out.
  EXPECT_EQ(indexListingJSON(IndexListing{}).dump(),
            R"({"indexes":null,"materialized":false,"pendingRewrite":false,"members":0,"bytes":0})");
}

TEST(IndexKeys, WantedColumns) {
  IndexSpec expiring = spec(R"({"when":1})", "number");
  // The column type is set as well, so the missing column can only come from the expiry.
  expiring.Expire = 60;
  IndexSpec weighted = spec(R"({"_fts":"text"})", "", "text");
  weighted.Weights = json{{"title", 1}, {"body", 2}};
  // The order of this list is part of the test. s becomes numeric through the first declaration,
  // so the later string one changes nothing; t has no type and counts as text; notes is dropped
  // when the weighted declaration arrives, and extra is added after it.
  const memberCols w = wantedOf({
      spec(R"({"n":1,"s":-1})", "number"),
      spec(R"({"s":1})", "string"),  // s is taken already
      spec(R"({"tags":1})", "array"),
      spec(R"({"t":1})"),
      expiring,
      spec(R"({"_id":1,"_fts":1,"_ftsx":1})"),
      spec(R"({"a.b":1})", "number"),
      spec(R"({"a_b":1})", "number"),  // the column ix_a_b is a.b's
      spec(R"({"notes":"text"})"),
      weighted,  // replaces the fields gathered so far
      spec(R"({"extra":"text","_ftsx":"text"})"),
      spec(R"({"loc":"2dsphere"})"),
      spec(R"({"other":"2dsphere","x":"hashed"})"),
  });
  EXPECT_THAT(w.Num, ElementsAre("n", "s", "a.b"));
  EXPECT_THAT(w.Text, ElementsAre("t"));
  EXPECT_THAT(w.Arr, ElementsAre("tags"));
  // body and title come sorted from the weights, and extra follows because a later declaration
  // added it.
  EXPECT_THAT(w.Search, ElementsAre("body", "title", "extra"));
  EXPECT_EQ(w.Geo, "loc");
  // Alone, an expiring declaration asks for no column, so no rewrite would be due for it.
  const memberCols none = wantedOf({expiring});
  EXPECT_THAT(none.Num, IsEmpty());
  EXPECT_THAT(none.Text, IsEmpty());
}

TEST(IndexKeys, MaterializedRecordAndWhatItCarries) {
  // In turn: no record, a null one, text in its place, a list given as text, a hash that is a
  // number and a list holding a number.
  for (const json& bad : {json::object(), json{{"materialized", nullptr}}, json{{"materialized", "x"}},
                          json{{"materialized", {{"num", "a"}}}}, json{{"materialized", {{"from", 1}}}},
                          json{{"materialized", {{"search", {1}}}}}}) {
    EXPECT_FALSE(materializedOf(bad)) << bad;
  }
  // The unknown member named other must not make the record unreadable.
  const auto rec = materializedOf(json::parse(
      R"({"materialized": {"from": "h", "num": ["n"], "text": ["t"], "arr": ["a"], "search": ["x", "y"],
          "geo": "loc", "other": 1}})"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->From, "h");
  EXPECT_EQ(rec->Cols.Geo, "loc");

  struct Case {
    const char* name;
    memberCols wanted;
    bool want;
  } cases[] = {
      {"nothing wanted", {}, true},
      {"all of it", {.Num = {"n"}, .Text = {"t"}, .Arr = {"a"}, .Search = {"y", "x"}, .Geo = "loc"}, true},
      {"text served by a numeric column", {.Text = {"n"}}, true},
      {"number not served by a text column", {.Num = {"t"}}, false},
      {"missing array", {.Arr = {"b"}}, false},
      {"other search fields", {.Search = {"x"}}, false},
      {"other geo field", {.Geo = "place"}, false},
  };
  // The search fields are wanted as y, x and recorded as x, y, so their order does not count, but
  // a part of them is not enough.
  for (const Case& c : cases) EXPECT_EQ(carries(rec, c.wanted), c.want) << c.name;
  // Nothing is wanted here either, yet without a record the answer is no, unlike in the first case
  // of the table.
  EXPECT_FALSE(carries(std::nullopt, {}));
  // A record that lists no search fields cannot serve a search, even though it is well formed.
  EXPECT_FALSE(carries(materializedOf(json::parse(R"({"materialized": {"from": "h"}})")), {.Search = {"x"}}));
}

TEST(IndexKeys, HashOfTheDeclarations) {
  EXPECT_EQ(specsHash({}), "");
  const IndexSpec a = spec(R"({"a":1})", "number"), b = spec(R"({"b": -1})");
  const std::string h = specsHash({a, b});
  EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{64}"))) << h;
  // The declarations are sorted by name before hashing, so a_1 comes before b_-1 in both calls.
  EXPECT_EQ(specsHash({b, a}), h);
  IndexSpec spaced = b;
  // Blanks and a line break between the tokens do not change the meaning and must not change the
  // hash.
  spaced.Key = "{ \"b\" :\n -1 }";
  EXPECT_EQ(specsHash({a, spaced}), h);
  IndexSpec typed = b;
  typed.Type = "string";
  // The type decides which kind of column is built, so a newly known type has to change the hash.
  EXPECT_NE(specsHash({a, typed}), h);
  IndexSpec reordered = spec(R"({"y":1,"x":1})", "", "k");
  // Both carry the name k, so the order of the key's fields is the only difference between them.
  EXPECT_NE(specsHash({reordered}), specsHash({spec(R"({"x":1,"y":1})", "", "k")}));
}

class IndexDeclTest : public testing::DeltaTest {
 protected:
  void Put(const std::string& coll, const std::string& docs) {
    auto put = DocPut(*repo_, coll, json::parse(docs));
    ASSERT_TRUE(put) << put.error().Text();
  }

  // Creates the declarations; each is {key, options...} as a client sends it.
  base::Result<std::vector<IndexSpec>> Create(const std::string& coll, const std::vector<json>& decls) {
    std::vector<IndexSpec> specs;
    // Taken by value, since the loop adds a null key to a declaration that has none; that text
    // then reaches the check as a key without parts.
    for (json d : decls) {
      d["key"] = d.value("key", json());
      IndexSpec s;
      s.Key = d["key"].dump();
      s.Name = d.value("name", "");
      s.Unique = d.value("unique", false);
      if (d.contains("expireAfterSeconds")) s.Expire = d["expireAfterSeconds"].get<double>();
      if (d.contains("partialFilterExpression")) s.Partial = d["partialFilterExpression"];
      if (d.contains("weights")) s.Weights = d["weights"];
      s.Type = d.value("type", "");
      specs.push_back(std::move(s));
    }
    return DocCreateIndexes(*repo_, coll, specs);
  }

  static std::vector<std::string> Names(const std::vector<IndexSpec>& specs) {
    std::vector<std::string> names;
    // The type follows the name after a colon and is left out when empty, so an untyped
    // declaration such as when_1 stands out in the comparisons.
    for (const IndexSpec& s : specs) names.push_back(s.Name + (s.Type.empty() ? "" : ":" + s.Type));
    return names;
  }

  std::vector<std::string> Members(const std::string& coll) {
    // An unknown collection fails the expectation and yields an empty list instead of reading
    // through an error.
    auto cm = collectionMembers(*repo_, CollectionName(coll), true, true);
    EXPECT_TRUE(cm && *cm);
    return cm && *cm ? (*cm)->Members : std::vector<std::string>{};
  }
};

TEST_F(IndexDeclTest, CreationChecksEveryDeclaration) {
  struct Case {
    std::vector<json> decls;
    std::string want;  // the names created, or the error
  } cases[] = {
      {{{{"key", {{"a", 1}, {"b", -1}}}}}, "a_1_b_-1"},
      {{{{"key", {{"a", 0}}}}}, "a_1"},
      {{{{"key", {{"t", "text"}}}, {"name", "search"}}}, "search"},
      {{{{"key", json::array({1})}}}, R"(index needs a key, e.g. {"status": 1})"},
      {{{{"key", json::object()}}}, R"(index needs a key, e.g. {"status": 1})"},
      {{{{"key", {{"a", true}}}}}, R"(index kind "" on "a" is not supported (1, -1, 2dsphere, text))"},
      {{{{"key", {{"a", 1}, {"h", "hashed"}}}}}, R"(index kind "hashed" on "h" is not supported (1, -1, 2dsphere, text))"},
      {{{{"key", {{"_id", 1}}}}}, "_id is always indexed"},
      {{{{"key", {{"a", 1}}}, {"type", "date"}}}, R"(type must be number, string or array, not "date")"},
      {{{{"key", {{"t", "text"}}}, {"unique", true}}}, "a text index is neither unique nor expiring"},
      {{{{"key", {{"loc", "2dsphere"}}}, {"unique", true}}}, "a unique index is on scalar fields"},
      {{{{"key", {{"a", 1}, {"b", 1}}}, {"expireAfterSeconds", 5}}}, "an expiring index is on one date field"},
      {{{{"key", {{"a", 1}}}, {"expireAfterSeconds", 5}}, {{"key", {{"b", 1}}}, {"expireAfterSeconds", 5}}},
       "one expiring index per collection (a_1 already expires)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A collection of its own for each case, so that declarations from an earlier one cannot
    // influence the next.
    const std::string coll = "c" + std::to_string(n++);
    auto got = Create(coll, c.decls);
    if (got) {
      // The successful cases create exactly one declaration, so one expected name describes the
      // whole result.
      EXPECT_THAT(Names(*got), ElementsAre(c.want)) << json(c.decls);
    } else {
      EXPECT_EQ(got.error().Text(), c.want) << json(c.decls);
      // Nothing of a failed creation is recorded.
      EXPECT_FALSE(policyValue(*repo_, coll, "indexes").Found) << coll;
      // The ttl policy matters for the last case: its first declaration is valid by itself, and
      // its expiry must not stay behind when the second is refused.
      EXPECT_FALSE(policyValue(*repo_, coll, "ttl").Found) << coll;
    }
  }
}

TEST_F(IndexDeclTest, DeclarationsReplaceUniqueFieldsAndExpiry) {
  // The values are chosen for later steps: u differs between the documents, v is 1 in both, and
  // only the first has a date.
  Put("c", R"([{"_id": "1", "u": 1, "v": 1, "when": "2026-01-01"}, {"_id": "2", "u": 2, "v": 1}])");
  // Creates a text index under another name first, so that the next call shows t2 taking its place
  // and t1 disappearing.
  ASSERT_TRUE(Create("c", {{{"key", {{"title", "text"}}}, {"name", "t1"}}}));
  auto got = Create("c", {{{"key", {{"body", "text"}}}, {"name", "t2"}},
                          {{"key", {{"a", 1}, {"b", 1}}}, {"unique", true}},
                          {{"key", {{"u", 1}}}, {"unique", true}},
                          {{"key", {{"when", 1}}}, {"expireAfterSeconds", 60}}});
  ASSERT_TRUE(got) << got.error().Text();
  // One full-text index per collection; the compound unique is recorded only.
  EXPECT_THAT(Names(*got), ElementsAre("t2", "a_1_b_1", "u_1", "when_1"));
  // The compound a_1_b_1 is unique as well but must not appear here, since writes check single
  // fields.
  EXPECT_THAT(policyStrings(*repo_, "c", "unique"), ElementsAre("u"));
  // The field list is also carried by the manifest, not just by the policy.
  EXPECT_EQ(Head("c")["unique"], json::array({"u"}));
  EXPECT_EQ(policyValue(*repo_, "c", "ttl").Value, json({{"field", "when"}, {"seconds", 60}}));
  EXPECT_THAT(Names(collectionIndexSpecs(*repo_, "c")), ElementsAre("t2", "a_1_b_1", "u_1", "when_1"));

  // Declaring again under a name replaces its values.
  got = Create("c", {{{"key", {{"body", "text"}, {"title", "text"}}}, {"name", "t2"}}});
  ASSERT_TRUE(got) << got.error().Text();
  // The key was replaced under the same name, and t2 kept its first position.
  EXPECT_EQ(partsText(collectionIndexSpecs(*repo_, "c")[0].Key), "body:text title:text");

  auto listing = DocIndexes(*repo_, "c");
  ASSERT_TRUE(listing) << listing.error().Text();
  EXPECT_THAT(listing->NotEnforced, ElementsAre("a_1_b_1: compound unique is recorded, not enforced"));
  // One put so far, so one member.
  EXPECT_EQ(listing->Members, 1);
  EXPECT_GT(listing->Bytes, 0);
  // A single member counts as materialized when no declarations are recorded, but here they are;
  // the columns they ask for, such as u, a and b, are still to be built, which makes the rewrite
  // pending.
  EXPECT_FALSE(listing->Materialized);
  EXPECT_TRUE(listing->Pending);

  // A unique field that already holds a value twice is refused.
  auto dup = Create("c", {{{"key", {{"v", 1}}}, {"unique", true}}});
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Text(), HasSubstr("\"v\""));
  // The same field is accepted with a filter, because neither of those two documents has p.
  ASSERT_TRUE(Create("c", {{{"key", {{"v", 1}}}, {"unique", true}, {"partialFilterExpression", {{"p", true}}}}}));
  // Puts keep the field unique only among documents that match the filter.
  Put("c", R"([{"_id": "3", "v": 7}, {"_id": "4", "v": 7}])");
  // With p set on both, the repeated 8 falls under the filter and the put has to fail.
  auto twice = DocPut(*repo_, "c", json::parse(R"([{"_id": "5", "v": 8, "p": true}, {"_id": "6", "v": 8, "p": true}])"));
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().Text(), HasSubstr("\"v\""));

  // Dropping the declaration also removes its field from the unique policy; v was added by the
  // filtered declaration and stays.
  auto left = DocDropIndex(*repo_, "c", "u_1");
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_THAT(policyStrings(*repo_, "c", "unique"), ElementsAre("v"));
  left = DocDropIndex(*repo_, "c", "when_1");
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_THAT(Names(*left), ElementsAre("t2", "a_1_b_1", "v_1"));
  const PolicyLookup ttl = policyValue(*repo_, "c", "ttl");
  // Dropping the expiry leaves a cleared policy: it is found but has no value, which differs from
  // one that was not recorded at all.
  EXPECT_TRUE(ttl.Found);
  EXPECT_FALSE(ttl.Value);
  // The first drop removed the name, so a second one is an error and not a silent success.
  auto none = DocDropIndex(*repo_, "c", "when_1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), R"(no index named "when_1" on c)");
}

TEST_F(IndexDeclTest, OlderCollectionsDeriveTheirDeclarations) {
  // f is in both the numeric and the array list, and the full-text fields are given unsorted, to
  // show how the derivation settles them.
  Seed("old", {{"indexes", {"f", "g"}}, {"ixText", {"s"}}, {"ixArr", {"f"}}, {"textIndex", {"y", "x"}},
               {"geoIndex", "loc"}, {"unique", {"u"}}, {"ttl", {{"field", "when"}, {"seconds", 5}}}});
  const auto specs = collectionIndexSpecs(*repo_, "old");
  // f_1 keeps its first position but takes the array type from the later list. The expiry has no
  // type, so no colon follows its name.
  EXPECT_THAT(Names(specs), ElementsAre("f_1:array", "g_1:number", "s_1:string", "text", "loc_2dsphere",
                                        "u_1_unique:string", "when_1_ttl"));
  EXPECT_EQ(specs[3].Key, R"({"_fts":"text"})");
  // The fields were listed as y, x but are the keys of a sorted object now, each with weight 1.
  EXPECT_EQ(specs[3].Weights, json({{"x", 1}, {"y", 1}}));
  EXPECT_TRUE(specs[5].Unique);
  EXPECT_EQ(specs[6].Expire, 5);
  const memberCols w = wantedOf(specs);
  EXPECT_THAT(w.Arr, ElementsAre("f"));
  EXPECT_THAT(w.Num, ElementsAre("g"));
  // The unique field u gets a text column because its derived declaration has type string; the
  // expiring field gets none.
  EXPECT_THAT(w.Text, ElementsAre("s", "u"));
  EXPECT_THAT(w.Search, ElementsAre("x", "y"));
  EXPECT_EQ(w.Geo, "loc");
}

TEST_F(IndexDeclTest, ListingWithAndWithoutVersions) {
  // Neither declarations nor documents: here the unknown collection does become an error.
  auto none = DocIndexes(*repo_, "nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), R"(unknown collection "nothing")");

  // Declares an index before the first document, the case in which the listing must answer
  // although there are no members.
  ASSERT_TRUE(Create("future", {{{"key", {{"n", 1}}}, {"type", "number"}}}));
  auto pending = DocIndexes(*repo_, "future");
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_TRUE(pending->Specs);
  EXPECT_THAT(Names(*pending->Specs), ElementsAre("n_1:number"));
  // With no member to look at, the listing reports a rewrite as pending simply because
  // declarations exist.
  EXPECT_TRUE(pending->Pending);
  EXPECT_EQ(pending->Members, 0);
}

// What a read may use: the manifest's lists until a fold records what it
// built, then the record, and only while it carries every wanted column.
TEST_F(IndexDeclTest, FilterContextFollowsTheMaterializedRecord) {
  Seed("m", {{"indexes", {"n"}}, {"ixText", {"s"}}});
  FilterCtx c = filterCtxFor(*repo_, "m", true);
  // No record yet, so the manifest's own lists are what a read may use.
  EXPECT_THAT(c.IxNum, ElementsAre("n"));
  EXPECT_THAT(c.IxText, ElementsAre("s"));
  // The same collection offers no columns once the last argument is false.
  EXPECT_THAT(filterCtxFor(*repo_, "m", false).IxNum, IsEmpty());

  Seed("m", {{"indexes", {"n"}}, {"ixText", {"s"}},
             {"materialized", {{"from", "h"}, {"num", {"n", "s"}}, {"search", {"x"}}}}});
  c = filterCtxFor(*repo_, "m", true);
  // The record wins over the lists: s moved from text to numeric. It still carries what is wanted,
  // n as a number and s as text, because a numeric column serves a text wish.
  EXPECT_THAT(c.IxNum, ElementsAre("n", "s"));
  EXPECT_THAT(c.IxText, IsEmpty());
  // The record names a search field, which is enough for the text column to be offered.
  EXPECT_TRUE(c.TextCol);

  // The new field other is missing from the record, so the record no longer carries every wanted
  // column.
  ASSERT_TRUE(Create("m", {{{"key", {{"other", 1}}}, {"type", "number"}}}));
  c = filterCtxFor(*repo_, "m", true);
  // n itself is still recorded, but a record that falls short is not used in part.
  EXPECT_THAT(c.IxNum, IsEmpty());
  EXPECT_FALSE(c.TextCol);
}

TEST_F(IndexDeclTest, SampledKeyTypes) {
  // Each field sets up one rule: n holds two numbers, s and m mix numbers with text, arr has an
  // array beside a number, and nul holds just a null. The third document has none of them.
  Put("s", R"([{"_id": "1", "n": 1, "s": "x", "m": 1, "arr": [1], "t": 1, "nul": null},
               {"_id": "2", "n": 2.5, "s": 3, "m": "y", "arr": 2, "t": 2},
               {"_id": "3"}])");
  ASSERT_TRUE(Create("s", {{{"key", {{"n", 1}}}}, {{"key", {{"s", 1}}}}, {{"key", {{"m", -1}}}},
                           {{"key", {{"arr", 1}}}}, {{"key", {{"t", 1}}}, {"type", "string"}},
                           {{"key", {{"nul", 1}}}}, {{"key", {{"when", 1}}}, {"expireAfterSeconds", 9}},
                           {{"key", {{"body", "text"}}}}}));
  // The types are worked out from the members, so the documents have to be committed before this
  // call.
  auto typed = resolveKeyTypes(*repo_, "s", Members("s"));
  ASSERT_TRUE(typed) << typed.error().Text();
  // Mixed values give string, one array is enough for array, and a field seen only as null falls
  // back to string. t keeps its declared string although its values are numbers, while the
  // expiring and the full-text declaration stay untyped.
  const std::vector<std::string> want = {"n_1:number", "s_1:string", "m_-1:string", "arr_1:array",
                                         "t_1:string", "nul_1:string", "when_1", "body_text"};
  EXPECT_EQ(Names(*typed), want);
  // The resolved types were also recorded, so reading the declarations again gives the same list.
  EXPECT_EQ(Names(collectionIndexSpecs(*repo_, "s")), want);
  // Without members nothing is sampled.
  auto same = resolveKeyTypes(*repo_, "s", {});
  ASSERT_TRUE(same);
  EXPECT_EQ(Names(*same), want);
}

}  // namespace
}  // namespace kestrune::lake
