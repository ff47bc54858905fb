/*
 * Exercises document reads end to end: each fixture test writes through DocPut, DocDelete or
 * hand-made commits into repo_, then reads back through find, get, count, sample or list and
 * compares with known answers. A collection grows by one member per write, so the order of the
 * calls in a test decides which version of a document is newest. SeedBase makes the other starting
 * state, a collection whose first member is already compacted and indexed. The last two suites
 * need no repository: they check row parsing against a full JSON parser, and the text of the ORDER
 * BY clause.
 */
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/read/hotasync.h"
#include "engine/lake/testing/delta_fixture.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

class DocReadTest : public testing::DeltaTest {
 protected:
  // Takes the documents as the text of a JSON array and writes them in one put, which adds one
  // member. The assertion sits in a void method, so a failure returns from Put alone and the
  // calling test goes on.
  void Put(const std::string& coll, const std::string& docs) {
    auto put = DocPut(*repo_, coll, json::parse(docs));
    ASSERT_TRUE(put) << put.error().Text();
  }

  // The _id of every document the find gives, in its order.
  std::vector<std::string> IDs(const std::string& coll, const json& filter, const std::vector<SortField>& sort = {},
                               std::int64_t skip = 0, std::int64_t limit = 0) {
    auto found = docFindCore(*repo_, coll, filter, sort, skip, limit, false);
    EXPECT_TRUE(found) << found.error().Text();
    std::vector<std::string> ids;
    // Without a result there is nothing to dereference; the expectation above has already marked
    // the test as failed, and the empty list merely lets it carry on.
    if (!found) return ids;
    for (const auto& d : found->Docs) ids.push_back(json::parse(d)["_id"].get<std::string>());
    return ids;
  }

  std::int64_t Count(const std::string& coll, const json& filter) {
    auto n = DocCount(*repo_, coll, filter);
    EXPECT_TRUE(n) << n.error().Text();
    // No count is negative, so a failed read cannot pass for an expected 0.
    return n ? *n : -1;
  }

  // A compacted base member written by DuckDB with an ix_price column, the
  // collection committed as that one member, its base and its index.
  std::string SeedBase(const std::string& coll, const std::vector<json>& docs) {
    // Builds the VALUES list one tuple per document, such as ('p1', '{"_id":"p1","price":10}').
    // Both parts go through SqlLiteral because ids and JSON text may hold single quotes. The docs
    // must not be empty, as an empty VALUES list is no valid SQL.
    std::string rows;
    for (const json& d : docs) {
      rows += (rows.empty() ? "" : ", ") + std::string("(") + SqlLiteral(d["_id"].get<std::string>()) + ", " +
              SqlLiteral(d.dump()) + ")";
    }
    const std::string path = tmp_ + "/base.parquet";
    // The file gets the columns of a stored row plus the index column. Every row has _ts 1, so a
    // version put later outranks it, and _deleted is false. TRY_CAST leaves ix_price NULL where
    // the price is no number, instead of failing the copy.
    auto out = runDuckTimed(kInProc, {},
                            "COPY (SELECT _id, 1::BIGINT AS _ts, false AS _deleted, doc, TRY_CAST(json_extract_string("
                            "doc, '$.price') AS DOUBLE) AS ix_price FROM (VALUES " +
                                rows + ") t(_id, doc)) TO " + SqlLiteral(path) + " (FORMAT parquet)",
                            false, std::chrono::seconds(0));
    EXPECT_TRUE(out) << out.error().Text();
    auto added = repo_->Files().addFileInner(path, "base.parquet", "", {}, {});
    EXPECT_TRUE(added) << added.error().Text();
    repo::TableEntry e = Entry(CollectionName(coll), {added->Hash});
    // These three settings go together: the flag marks the member as compacted, Indexes declares
    // the field behind ix_price, and Extra names the base by hash. Extra takes JSON text, hence
    // the dump, which puts the hash in double quotes.
    e.Compacted = true;
    e.Indexes = {"price"};
    e.Extra["base"] = json(added->Hash).dump();
    Commit(*repo_, e);
    return added->Hash;
  }
};

TEST_F(DocReadTest, NewestVersionWinsAndATombstoneHidesItUntilTheNextPut) {
  Put("notes", R"([{"_id": "a", "v": 1}, {"_id": "b", "v": 1}])");
  Put("notes", R"([{"_id": "a", "v": 2}])");
  auto got = DocGet(*repo_, "notes", "a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"({"_id":"a","v":2})");
  EXPECT_THAT(IDs("notes", json::object()), UnorderedElementsAreArray({"a", "b"}));
  // Two stored rows have v 1, the old a and the only b, yet the count is 1: the filter must judge
  // the newest version of each _id and not every stored row.
  EXPECT_EQ(Count("notes", {{"v", 1}}), 1);

  auto del = DocDelete(*repo_, "notes", {{"_id", "a"}});
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_EQ(*del, 1);
  EXPECT_THAT(IDs("notes", {{"_id", "a"}}), ElementsAre());
  EXPECT_EQ(Count("notes", {{"_id", "a"}}), 0);
  got = DocGet(*repo_, "notes", "a");
  ASSERT_TRUE(got);
  // A deleted document reads as a success with empty text, not as an error.
  EXPECT_EQ(*got, "");

  Put("notes", R"([{"_id": "a", "v": 3}])");
  EXPECT_EQ(*DocGet(*repo_, "notes", "a"), R"({"_id":"a","v":3})");
  EXPECT_EQ(Count("notes", json::object()), 2);
}

// Puts and deletes at once, so both may fall in the same clock millisecond. If the tombstone took
// the same time as the put, nothing would tell which came last.
TEST_F(DocReadTest, APutAndADeleteInOneMillisecondStayOrdered) {
  for (int i = 0; i < 2; ++i) {
    const std::string id = "k" + std::to_string(i);
    auto put = DocPutTS(*repo_, "quick", json::array({{{"_id", id}}}));
    ASSERT_TRUE(put) << put.error().Text();
    auto del = DocDelete(*repo_, "quick", {{"_id", id}});
    ASSERT_TRUE(del) << del.error().Text();
    EXPECT_EQ(*del, 1);
    // The delete appended its delta last, so the final member holds the tombstone. Its time must
    // be strictly greater than the one the put reported, since equal times would leave the ranking
    // open.
    const json tomb = Rows(Head("quick")["members"].back().get<std::string>(), "_ts, _deleted");
    EXPECT_GT(tomb[0]["_ts"].get<std::int64_t>(), put->Ts);
  }
  EXPECT_EQ(Count("quick", json::object()), 0);
}

TEST_F(DocReadTest, SortSkipAndLimit) {
  // Field f mixes numbers and texts to test the order across types, while n is a plain number
  // running from 1 to 5 in the order of the documents, so that skip and limit have an obvious
  // answer.
  Put("mix", R"([{"_id": "n3", "f": 3, "n": 1}, {"_id": "tb", "f": "b", "n": 2}, {"_id": "n10", "f": 10, "n": 3},
                 {"_id": "ta", "f": "a", "n": 4}, {"_id": "n1", "f": 1, "n": 5}])");
  struct Case {
    std::vector<SortField> sort;
    std::int64_t skip, limit;
    std::vector<std::string> want;
  } cases[] = {
      // Texts first by text, then numbers by value.
      {{{"f", false}}, 0, 0, {"ta", "tb", "n1", "n3", "n10"}},
      {{{"f", true}}, 0, 0, {"n10", "n3", "n1", "tb", "ta"}},
      {{{"n", false}}, 3, 0, {"ta", "n1"}},
      {{{"n", false}}, 1, 2, {"tb", "n10"}},
      {{{"n", true}}, 0, 2, {"n1", "ta"}},
  };
  // A limit of 0 means no limit. Sorted by n, skip 3 leaves the documents with n 4 and 5, ta and
  // n1, and skip 1 with limit 2 gives n 2 and 3, tb and n10.
  for (const Case& c : cases) {
    EXPECT_EQ(IDs("mix", json::object(), c.sort, c.skip, c.limit), c.want)
        << c.sort[0].Field << " skip " << c.skip << " limit " << c.limit;
  }
  // A sort path with an empty segment fails the find instead of being ignored.
  EXPECT_FALSE(docFindCore(*repo_, "mix", json::object(), {{"a..b", false}}, 0, 0, false));
}

TEST_F(DocReadTest, EveryMemberMustBeLocalForFindGetAndCount) {
  Put("far", R"([{"_id": "a"}])");
  const json head = Head("far");
  std::vector<std::string> members = head["members"].get<std::vector<std::string>>();
  // Adds a member hash that was never stored here, so the collection has one member held and one
  // missing.
  members.push_back(repo::testing::H('e'));
  Commit(*repo_, Entry(CollectionName("far"), members));
  const std::string want = "collection needs every member local — fetch 1 missing (eeeeeeeeee…)";
  auto find = DocFind(*repo_, "far", json::object(), 0);
  ASSERT_FALSE(find);
  EXPECT_EQ(find.error().Text(), want);
  auto count = DocCount(*repo_, "far", json::object());
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), want);
  // No held member has the id zz, but the missing one might. The get must therefore fail rather
  // than answer with the empty text that means no such document.
  auto get = DocGet(*repo_, "far", "zz");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Text(), want);
  // The sample reads what is held.
  DocSample s = DocSampleLocal(*repo_, "far", 0);
  ASSERT_TRUE(s.Err) << s.Err.error().Text();
  EXPECT_EQ(s.Docs, std::vector<std::string>{R"({"_id":"a"})"});
  EXPECT_EQ(s.Held, 1);
  EXPECT_EQ(s.Members, 2);
  // The row count leaves the missing member out and gives the one row that is held, where the
  // reads above refuse.
  EXPECT_EQ(collectionRowCount(*repo_, "far"), 1);

  auto view = runWithViewsKeyedStmts(*repo_, "far_collection", members, "", "SELECT 1", true);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Text(), "view \"far_collection\": member eeeeeeeeee… not local — lirso fetch it first");
}

// A collection that was never written is not an error for any of these calls: they succeed with no
// documents, a count of 0, empty text or nothing deleted.
TEST_F(DocReadTest, ACollectionWithoutVersionsReadsEmpty) {
  EXPECT_THAT(IDs("none", json::object()), ElementsAre());
  EXPECT_EQ(Count("none", json::object()), 0);
  EXPECT_EQ(*DocGet(*repo_, "none", "a"), "");
  EXPECT_EQ(*DocDelete(*repo_, "none", json::object()), 0);
  DocSample s = DocSampleLocal(*repo_, "none", 3);
  EXPECT_TRUE(s.Err);
  EXPECT_TRUE(s.Docs.empty());
}

TEST_F(DocReadTest, DeleteWritesOneDeltaAtOneTimeAndSkipsWhatOnlyPeersHold) {
  Put("items", R"([{"_id": "a", "k": 1}, {"_id": "b", "k": 1}, {"_id": "c", "k": 2}])");
  auto del = DocDelete(*repo_, "items", {{"k", 1}});
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_EQ(*del, 2);
  const json head = Head("items");
  // One member came from the put and one from the delete: two documents deleted together share a
  // single delta.
  ASSERT_EQ(head["members"].size(), 2u);
  const json rows = Rows(head["members"][1].get<std::string>(), "_id, _ts, _deleted, doc", "", {});
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> ids;
  for (const json& row : rows) {
    ids.insert(row["_id"].get<std::string>());
    EXPECT_TRUE(row["_deleted"].get<bool>());
    // The tombstones of one delete all carry the same time, and each doc is cut down to its _id,
    // so the deleted content is not written again.
    EXPECT_EQ(row["_ts"], rows[0]["_ts"]);
    EXPECT_EQ(row["doc"], "{\"_id\":\"" + row["_id"].get<std::string>() + "\"}");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  EXPECT_THAT(IDs("items", json::object()), ElementsAre("c"));

  // Versions held only by a peer: nothing to read here, nothing deleted.
  Commit(*repo_, Entry(CollectionName("remote"), {repo::testing::H('b')}));
  auto none = DocDelete(*repo_, "remote", json::object());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);
  // The member count is still 1, which shows that a delete finding nothing commits no empty delta.
  EXPECT_EQ(Head("remote")["members"].size(), 1u);

  // A filter that does not compile must fail before anything is written; the next line checks that
  // c survived.
  auto bad = DocDelete(*repo_, "items", {{"a..b", 1}});
  EXPECT_FALSE(bad);
  EXPECT_THAT(IDs("items", json::object()), ElementsAre("c"));
}

TEST_F(DocReadTest, SplitFormRanksDeltasOverTheCompactedBase) {
  // Starts from prices 10, 60 and 90. The put and delete below then change one document, add one
  // and remove one, so that each way a delta can affect the base occurs once.
  const std::string base = SeedBase("shop", {{{"_id", "p1"}, {"price", 10}},
                                             {{"_id", "p2"}, {"price", 60}},
                                             {{"_id", "p3"}, {"price", 90}}});
  // One compacted member is read without ranking, with its index column.
  EXPECT_TRUE(collectionSingleCompacted(*repo_, "shop"));
  EXPECT_THAT(IDs("shop", {{"price", {{"$gt", 50}}}}, {{"price", false}}), ElementsAre("p2", "p3"));

  Put("shop", R"([{"_id": "p1", "price": 70}, {"_id": "p4", "price": 55}])");
  ASSERT_TRUE(DocDelete(*repo_, "shop", {{"_id", "p3"}}));
  const std::vector<std::string> members = Head("shop")["members"].get<std::vector<std::string>>();
  // The members are the base, the put's delta and the delete's delta, with the base first; the
  // slice made further down relies on that order.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_TRUE(deltaAware(*repo_, "shop", members));
  EXPECT_THAT(latestCTEFor(*repo_, "shop", "shop_collection", members), StartsWith("WITH __dl AS ("));
  EXPECT_TRUE(filterCtxFor(*repo_, "shop", true).IxNum == std::vector<std::string>{"price"});

  // The price of p1 rose from 10 to 70, so it now matches; p3 had 90 but is deleted. What is left
  // in ascending order is p4 at 55, p2 at 60 and p1 at 70.
  EXPECT_THAT(IDs("shop", {{"price", {{"$gt", 50}}}}, {{"price", false}}), ElementsAre("p4", "p2", "p1"));
  EXPECT_EQ(Count("shop", json::object()), 3);
  EXPECT_EQ(*DocGet(*repo_, "shop", "p3"), "");
  // Counts stored rows, not documents: 3 in the base, 2 from the put and 1 tombstone make 6,
  // though only 3 documents are live.
  EXPECT_EQ(collectionRowCount(*repo_, "shop"), 6);

  // A base the members no longer list, or a single member, reads plainly.
  const std::vector<std::string> deltas(members.begin() + 1, members.end());
  EXPECT_FALSE(deltaAware(*repo_, "shop", deltas));
  EXPECT_THAT(latestCTEFor(*repo_, "shop", "shop_collection", deltas), StartsWith("WITH __latest AS ("));
  EXPECT_FALSE(deltaAware(*repo_, "shop", {base}));
}

TEST_F(DocReadTest, GeneratedPutsAndDeletesReadAsTheModel) {
  SeedBase("gen", {{{"_id", "i0"}, {"price", 1}}, {{"_id", "i1"}, {"price", 2}}});
  std::map<std::string, json> model = {{"i0", {{"_id", "i0"}, {"price", 1}}},
                                       {"i1", {{"_id", "i1"}, {"price", 2}}}};
  // The fixed seed gives the same steps on each run, so a failure can be repeated by its step
  // number.
  std::mt19937 rng(7);
  for (int step = 0; step < 9; ++step) {
    // Four ids over nine steps make collisions likely: i0 and i1 begin in the base, i2 and i3 can
    // only come from deltas, and a delete may hit an id that is absent.
    const std::string id = "i" + std::to_string(rng() % 4);
    if (rng() % 3 == 0) {
      auto del = DocDelete(*repo_, "gen", {{"_id", id}});
      ASSERT_TRUE(del) << del.error().Text();
      // The map's erase returns 1 or 0, which is also what the delete must report when the id is
      // live or absent.
      EXPECT_EQ(*del, model.erase(id)) << "step " << step;
    } else {
      const json doc = {{"_id", id}, {"price", static_cast<int>(rng() % 100)}, {"step", step}};
      Put("gen", json::array({doc}).dump());
      model[id] = doc;
    }
  }
  std::vector<std::string> want;
  for (const auto& [id, doc] : model) want.push_back(doc.dump());
  auto got = DocFind(*repo_, "gen", json::object(), 0);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> norm;
  // Parsing and dumping again sorts the keys as the model's own dump does, so the comparison does
  // not hang on key order in the stored text.
  for (const auto& d : *got) norm.push_back(json::parse(d).dump());
  EXPECT_THAT(norm, UnorderedElementsAreArray(want));
  // Each document in the model has a price of 0 or more, so this filter must match them all,
  // whether their rows lie in the base or in a delta.
  EXPECT_EQ(Count("gen", {{"price", {{"$gte", 0}}}}), static_cast<std::int64_t>(model.size()));
}

TEST_F(DocReadTest, CountersAreSummedIntoFindCountAndDelete) {
  // The name holds both kinds of quote, so it breaks the query unless it is escaped both as an SQL
  // literal and as a JSON path key.
  const std::string field = "it's \"hits\"";
  Seed("ctr", {{"counters", {field}}});
  Put("ctr", json::array({{{"_id", "a"}, {field, 2}, {"name", "x"}}}).dump());
  Put("ctr", json::array({{{"_id", "a"}, {field, 3}, {"name", "y"}}, {{"_id", "b"}, {"name", "z"}}}).dump());
  auto found = DocFind(*repo_, "ctr", {{"_id", "a"}}, 0);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  const json a = json::parse(found->front());
  // The counter adds up over the versions, 2 + 3 = 5, while an ordinary field such as name comes
  // from the newest version alone.
  EXPECT_EQ(a[field], 5);
  EXPECT_EQ(a["name"], "y");
  // No version of b holds the counter, yet it reads as 0 rather than as missing.
  EXPECT_EQ(json::parse(*DocGet(*repo_, "ctr", "b"))[field], 0);
  // No single version of a has more than 3, so this matches only if the filter sees the sum. The
  // delete below finds a by its summed value in the same way.
  EXPECT_EQ(Count("ctr", {{field, {{"$gt", 4}}}}), 1);
  EXPECT_EQ(Count("ctr", {{"_id", "b"}}), 1);
  auto del = DocDelete(*repo_, "ctr", {{field, 5}});
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_EQ(*del, 1);
  EXPECT_EQ(Count("ctr", json::object()), 1);
}

TEST_F(DocReadTest, ListCollectionsGivesOneEntryPerHead) {
  const std::string manifest = R"({"lirsoTable":1,"name":"notes","members":[")" + repo::testing::H('1') + R"("]})";
  AddRaw(*repo_, "notes.collection", manifest);
  NextMilli();
  AddRaw(*repo_, "notes.collection",
         R"({"lirsoTable":1,"name":"notes","indexes":["n"],"members":[")" + repo::testing::H('1') + R"(",")" +
             repo::testing::H('2') + R"("]})");
  // An empty collection name still counts as a collection and is listed, whereas the .table entry
  // on the next line must be left out.
  AddRaw(*repo_, ".collection", R"({"lirsoTable":1,"name":"","members":[")" + repo::testing::H('3') + R"("]})");
  AddRaw(*repo_, "plain.table", R"({"lirsoTable":1,"name":"plain","members":[")" + repo::testing::H('4') + R"("]})");
  auto list = ListCollections(*repo_);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> shown;
  for (const CollInfo& c : *list) {
    shown.push_back(c.Name + " " + std::to_string(c.Members) + " " + std::to_string(c.Indexes.size()));
    EXPECT_EQ(c.Hash.size(), 64u);
  }
  // Both notes manifests are listed, the one added later first, with its two members and one
  // index.
  EXPECT_THAT(shown, ElementsAre(" 1 0", "notes 2 1", "notes 1 0"));
}

TEST(DocRows, DecodeRules) {
  struct Case {
    std::string out;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {"  \n", {}, ""},
      {"\xc2\xa0\n", {}, ""},
      {R"([{"doc":"x"},{"doc":1},{"other":"y"}])", {"x"}, ""},
      {"nope", {}, "bad duckdb output: "},
  };
  for (const Case& c : cases) {
    auto got = parseDocRows(c.out);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.out;
      EXPECT_EQ(*got, c.want) << c.out;
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_THAT(got.error().Text(), StartsWith(c.err));
    }
  }
  // Whatever way the rows are read, they give what a full JSON parse gives,
  // or fail where it fails.
  const auto parsed = [](const std::string& out) -> std::optional<std::vector<std::string>> {
    // With exceptions turned off, bad JSON gives a discarded value that is no array, so malformed
    // output and a top level that is not an array both end in nullopt.
    const json rows = json::parse(out, nullptr, false);
    if (!rows.is_array()) return std::nullopt;
    std::vector<std::string> docs;
    for (const json& row : rows) {
      if (!row.is_object()) return std::nullopt;
      // A row that is not an object fails the whole parse, but an object whose doc is missing or
      // no text is just skipped.
      if (auto it = row.find("doc"); it != row.end() && it->is_string()) docs.push_back(*it);
    }
    return docs;
  };
  // Mixes output in the plain shape with spacing, escapes, surrogates, raw control bytes, invalid
  // UTF-8, extra members and truncated text, so that a shortcut in the reader cannot differ from
  // the full parser unnoticed.
  const std::string outs[] = {
      "[]\n",
      " [ ] ",
      "[{\"doc\":\"{\\\"_id\\\":\\\"a\\\"}\"},\n{\"doc\":\"b\"}]\n",
      R"([{"doc":"tab\t nl\n cr\r bs\\ sl\/ q\" b\b f\f"}])",
      R"([{"doc":"\u00e9\u20ac\u0001 and \ud83d\ude00"}])",
      "[{\"doc\":\"caf\xc3\xa9 \xe2\x82\xac\"}]",
      "[{\"doc\":\"bad \xc3\"}]",
      "[{\"doc\":\"raw \x01 byte\"}]",
      R"([{"doc":"\ud83d alone"}])",
      R"([{"doc":"\x"}])",
      R"([{"doc":"\u12"}])",
      R"([{"doc":null},{"doc":"x"}])",
      R"([{"doc":"x","n":1}])",
      R"([{ "doc" : "x" } , { "doc" : "y" }])",
      R"([{"doc":"x"}] trailing)",
      R"([{"doc":"x"})",
      R"([{"doc":"x"},])",
      R"([1])",
      R"({"doc":"x"})",
  };
  for (const std::string& out : outs) {
    auto got = parseDocRows(out);
    const auto want = parsed(out);
    ASSERT_EQ(got.has_value(), want.has_value()) << out;
    if (want) {
      EXPECT_EQ(*got, *want) << out;
    }
  }
  // Scored output may have other text before it, since only the last JSON array is read. The null
  // distance of a becomes 0, keeping both lists the same length.
  auto scored = parseScoredRows("noise\n[{\"doc\":\"a\",\"__dist\":null},{\"doc\":\"b\",\"__dist\":1.5}]\n");
  ASSERT_TRUE(scored) << scored.error().Text();
  EXPECT_EQ(scored->Docs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(scored->Dists, (std::vector<double>{0, 1.5}));
  // Here a doc that is no text is an error, unlike in parseDocRows, which drops such a row.
  auto bad = parseScoredRows(R"([{"doc":1}])");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("parsing scored rows: "));
}

TEST(DocSort, IndexColumnsWhereTheContextHasThem) {
  FilterCtx ctx;
  ctx.IxNum = {"a.b"};
  ctx.IxText = {"t"};
  // The dot in a.b becomes an underscore in the column name. Ascending puts NULLs first and
  // descending puts them last, so the two directions are exact mirrors.
  EXPECT_EQ(sortSQL({{"a.b", true}, {"t", false}}, ctx), " ORDER BY ix_a_b DESC NULLS LAST, ixt_t ASC NULLS FIRST");
  // With no index column one field yields two sort keys: the value as a number, which is NULL for
  // texts, and then the text itself, which orders the rows whose number is NULL.
  EXPECT_EQ(sortSQL({{"x", false}}, {}),
            " ORDER BY TRY_CAST(json_extract_string(doc, '$.\"x\"') AS DOUBLE) ASC NULLS FIRST, "
            "json_extract_string(doc, '$.\"x\"') ASC NULLS FIRST");
}

}  // namespace
}  // namespace kestrune::lake
