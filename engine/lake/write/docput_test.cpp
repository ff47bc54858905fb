/*
 * Drives DocPut and DocPutTS against a real repository and then inspects what landed: the
 * collection's head manifest, the newest member's columns and its rows as DuckDB reads them.
 * Policies such as counters, merge, indexes, cluster and encrypted are switched on by seeding a
 * head with those keys before the put. Failure cases compare the head before and after, since a
 * refused put must commit nothing.
 */
#include "engine/lake/write/docput.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "engine/lake/write/delta_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/policyset.h"
#include "engine/lake/sqltext/quote_internal.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/util/base64.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::regex kRandomID("[0-9a-f]{24}");

class DocPutTest : public testing::DeltaTest {
 protected:
  // The member the collection's head added last.
  std::string NewestMember(const std::string& collection) {
    // New members are appended at the end of the list, so the last is the newest. A collection
    // without a head or without members gives an empty string.
    const json head = Head(collection);
    return head.is_object() && !head["members"].empty() ? head["members"].back().get<std::string>() : "";
  }

  void SetLibraryKey(const std::string& key) {
    // ASSERT_TRUE returns from this helper only, so a test goes on after a failure here, though it
    // is marked as failed.
    ASSERT_TRUE(repo::testing::Internals::SaveConfigField(*repo_, "encryptionKey", key));
  }

  // The number of blob files the store holds.
  std::size_t BlobCount() {
    std::size_t n = 0;
    std::error_code ec;
    // The error code keeps a missing blobs folder from throwing; the iterator then equals the end
    // and the count is 0.
    for (auto it = std::filesystem::recursive_directory_iterator(repo_->Root() + "/blobs", ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }
};

TEST_F(DocPutTest, PutsOneMemberOfTextIdsUnderOneWriteTime) {
  // One document for each way to an id: absent, a number, a text and null. The first and the last
  // must get random ids that differ from each other.
  auto put = DocPutTS(*repo_, "notes",
                      json::parse(R"([{"a": 1}, {"_id": 5, "b": "<x>"}, {"_id": "k"}, {"_id": null}])"));
  ASSERT_TRUE(put) << put.error().Text();
  ASSERT_EQ(put->IDs.size(), 4u);
  EXPECT_TRUE(std::regex_match(put->IDs[0], kRandomID)) << put->IDs[0];
  EXPECT_EQ(put->IDs[1], "5");
  EXPECT_EQ(put->IDs[2], "k");
  EXPECT_TRUE(std::regex_match(put->IDs[3], kRandomID)) << put->IDs[3];
  EXPECT_NE(put->IDs[0], put->IDs[3]);

  const json head = Head("notes");
  ASSERT_EQ(head["members"].size(), 1u);
  const std::string member = head["members"][0];
  EXPECT_THAT(Columns(member), ElementsAre("_id VARCHAR", "_ts BIGINT", "_deleted BOOLEAN", "doc VARCHAR"));
  const json rows = Rows(member, "_id, _ts, _deleted, doc");
  ASSERT_EQ(rows.size(), 4u);
  // No id repeats in this batch, so all four rows carry the same time, the one DocPutTS returned.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i]["_id"], put->IDs[i]);
    EXPECT_EQ(rows[i]["_ts"], put->Ts);
    EXPECT_EQ(rows[i]["_deleted"], false);
  }
  EXPECT_EQ(rows[0]["doc"], "{\"_id\":\"" + put->IDs[0] + "\",\"a\":1}");
  EXPECT_EQ(rows[1]["doc"], "{\"_id\":\"5\",\"b\":\"\\u003cx\\u003e\"}");
  EXPECT_EQ(rows[2]["doc"], "{\"_id\":\"k\"}");

  EXPECT_EQ(head["schema"], json::parse(R"([{"name":"_id","type":"VARCHAR"},{"name":"_ts","type":"BIGINT"},
                                            {"name":"_deleted","type":"BOOLEAN"},{"name":"doc","type":"VARCHAR"}])"));
  EXPECT_EQ(head["stats"][member]["_ts"], json::array({put->Ts, put->Ts}));
  // Two of the ids are random, so the expected range is worked out from the ids returned instead
  // of being written down.
  const auto [lo, hi] = std::minmax_element(put->IDs.begin(), put->IDs.end());
  EXPECT_EQ(head["strStats"][member]["_id"], json::array({*lo, *hi}));
}

TEST_F(DocPutTest, APutRebuildsTheHeadItLandsOn) {
  auto first = DocPut(*repo_, "notes", json::parse(R"([{"_id": "a"}])"));
  ASSERT_TRUE(first) << first.error().Text();
  const std::string m1 = NewestMember("notes");
  // A fold's head: compacted, with a key this engine does not know.
  json folded = Head("notes");
  // Seed is given the members separately, so the keys that describe the table itself are taken out
  // and the rest, statistics of m1 included, is kept.
  folded.erase("lirsoTable");
  folded.erase("name");
  folded.erase("members");
  folded["compacted"] = true;
  folded["owner"] = {{"team", "ops"}};
  Seed("notes", folded, {m1});

  ASSERT_TRUE(DocPut(*repo_, "notes", json::parse(R"([{"_id": "b"}])")));
  const json head = Head("notes");
  const std::string m2 = NewestMember("notes");
  // The new head keeps the earlier member, its statistics and the unknown owner key, but loses
  // compacted: with m2 appended after the fold, that mark no longer holds.
  EXPECT_EQ(head["members"], json::array({m1, m2}));
  EXPECT_FALSE(head.contains("compacted"));
  EXPECT_EQ(head["owner"], json({{"team", "ops"}}));
  EXPECT_TRUE(head["stats"].contains(m1));
  EXPECT_TRUE(head["stats"].contains(m2));

  // Another writer changed the collection's schema.
  Seed("notes", {{"schema", json::parse(R"([{"name":"_id","type":"VARCHAR"},{"name":"n","type":"BIGINT"}])")}},
       {m1, m2});
  auto refused = DocPut(*repo_, "notes", json::parse(R"([{"_id": "c"}])"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "schema mismatch: batch has 4 column(s), table has 2 — schema drift; the record does not match the table "
            "it is landing in");
  EXPECT_EQ(Head("notes")["members"], json::array({m1, m2}));
}

TEST_F(DocPutTest, IdsSurviveByteForByteOnEveryWriter) {
  // These ids look like a date, a time, an upper-case UUID and numbers. Type inference anywhere on
  // the way would rewrite them, for instance 2024-1-1 to 2024-01-01 or the UUID to lower case.
  // 12345678901234567890 is beyond a signed 64-bit integer but fits an unsigned one, so its digits
  // must survive.
  const json docs = json::parse(R"([{"a": 1}, {"_id": 5, "b": "<x>"}, {"_id": "k"}, {"_id": null},
      {"_id": "2024-1-1"}, {"_id": "10:5:3"}, {"_id": "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"},
      {"_id": 12345678901234567890}, {"_id": 1.5}, {"_id": true}])");
  // Each collection asks for a different set of columns beside the four base ones, so the same ids
  // are checked with every layout.
  const struct {
    std::string coll;
    json manifest;  // the policy keys of the collection
    std::vector<std::string> extraCols;
  } cases[] = {
      {"plain", json::object(), {}},
      {"counted", {{"counters", {"n"}}}, {"_cd VARCHAR"}},
      {"merged", {{"merge", "field"}}, {"_fv VARCHAR"}},
      {"indexed", {{"indexes", {"a"}}, {"ixText", {"b"}}}, {"ix_a DOUBLE", "ixt_b VARCHAR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coll);
    if (!c.manifest.empty()) Seed(c.coll, c.manifest);
    // A batch of no documents writes a member all the same.
    auto none = DocPut(*repo_, c.coll, json::array());
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(Rows(NewestMember(c.coll), "count(*) AS n")[0]["n"], 0);

    auto ids = DocPut(*repo_, c.coll, docs);
    ASSERT_TRUE(ids) << ids.error().Text();
    // The first id is random and skipped; the fourth, from the null _id, is random too and so is
    // compared with itself. The others are spelled out.
    EXPECT_EQ(std::vector<std::string>(ids->begin() + 1, ids->end()),
              std::vector<std::string>({"5", "k", (*ids)[3], "2024-1-1", "10:5:3",
                                        "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "12345678901234567890", "1.5",
                                        "true"}));
    const std::string member = NewestMember(c.coll);
    std::vector<std::string> want = {"_id VARCHAR", "_ts BIGINT", "_deleted BOOLEAN", "doc VARCHAR"};
    want.insert(want.end(), c.extraCols.begin(), c.extraCols.end());
    EXPECT_EQ(Columns(member), want);
    // The id is read from the column and again from inside the document, since the two are written
    // separately and must not drift apart.
    const json rows = Rows(member, "_id, json_extract_string(doc, '$._id') AS inDoc");
    ASSERT_EQ(rows.size(), ids->size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["_id"], (*ids)[i]);
      EXPECT_EQ(rows[i]["inDoc"], (*ids)[i]);
    }
    // One member from the empty batch and one from the documents.
    EXPECT_EQ(Head(c.coll)["members"].size(), 2u);
  }
}

TEST_F(DocPutTest, CountersFieldVersionsAndIndexColumns) {
  Seed("cnt", {{"counters", {"n"}}});
  auto put = DocPutTS(*repo_, "cnt", json::parse(R"([{"_id": "a", "n": 3, "x": 1}, {"_id": "b", "x": 2}])"));
  ASSERT_TRUE(put) << put.error().Text();
  json rows = Rows(NewestMember("cnt"), "doc, _cd");
  // The counter n has left the document and lives in _cd, next to a tag of 6 random bytes, which
  // is 12 hex digits. The second document has no counter field, so its _cd is {} without a tag.
  EXPECT_EQ(rows[0]["doc"], R"({"_id":"a","x":1})");
  const json cd = json::parse(rows[0]["_cd"].get<std::string>());
  EXPECT_EQ(cd["n"], 3);
  EXPECT_TRUE(std::regex_match(cd["~n"].get<std::string>(), std::regex("[0-9a-f]{12}"))) << cd;
  EXPECT_EQ(rows[1]["_cd"], "{}");

  const std::string before = Head("cnt")["members"].dump();
  // The first document is valid and the second has the text "7" as its counter. The batch stands
  // or falls as a whole, so c must not be stored either.
  auto bad = DocPut(*repo_, "cnt", json::parse(R"([{"_id": "c", "n": 1}, {"_id": "d", "n": "7"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "counter field \"n\" needs a finite numeric value");
  EXPECT_EQ(Head("cnt")["members"].dump(), before);

  Seed("fm", {{"merge", "field"}});
  put = DocPutTS(*repo_, "fm", json::parse(R"([{"_id": "a", "p": 1, "q": {"r": 2}}])"));
  ASSERT_TRUE(put) << put.error().Text();
  rows = Rows(NewestMember("fm"), "_fv");
  // Only top-level keys get a version: q has one, the r nested in it has none.
  EXPECT_EQ(json::parse(rows[0]["_fv"].get<std::string>()),
            json({{"_id", put->Ts}, {"p", put->Ts}, {"q", put->Ts}}));

  Seed("ix", {{"indexes", {"price", "a.b-c"}}, {"ixText", {"it's"}}});
  // Covers the conversion and the naming of index columns. The text "12" is indexed as the number
  // 12, while "n/a" and a missing field give null instead of an error. In column names, characters
  // such as the dot, the hyphen and the apostrophe become underscores, so a.b-c lands in ix_a_b_c.
  ASSERT_TRUE(DocPut(*repo_, "ix", json::parse(R"([{"price": "12", "a": {"b-c": 4}, "it's": "yes"},
                                                   {"price": "n/a"}, {}])")));
  const std::string member = NewestMember("ix");
  rows = Rows(member, "ix_price, ix_a_b_c, ixt_it_s");
  EXPECT_EQ(rows, json::parse(R"([{"ix_price": 12.0, "ix_a_b_c": 4.0, "ixt_it_s": "yes"},
                                  {"ix_price": null, "ix_a_b_c": null, "ixt_it_s": null},
                                  {"ix_price": null, "ix_a_b_c": null, "ixt_it_s": null}])"));
  // Statistics read back from the footer.
  EXPECT_EQ(Head("ix")["stats"][member]["ix_price"], json::array({12.0, 12.0}));
}

TEST_F(DocPutTest, ArrayTextAndLocationColumnsAndTheirOrder) {
  // a_b would share the column of a.b: it gets none. The location, not the
  // cluster field, orders the rows.
  Seed("places", {{"indexes", {"n", "a.b", "a_b"}}, {"ixText", {"title"}}, {"ixArr", {"tags"}},
                  {"ixsText", {"title", "body"}}, {"geoIndex", "loc"}, {"cluster", "n"}});
  ASSERT_TRUE(DocPut(*repo_, "places", json::parse(R"([
      {"_id": "far", "n": 1, "a": {"b": 5}, "a_b": 6, "tags": ["a", "b"], "title": "North", "body": "Cold",
       "loc": {"type": "Point", "coordinates": [10, 60]}},
      {"_id": "none", "n": 3, "tags": "solo", "title": "Nowhere"},
      {"_id": "near", "n": 2, "loc": {"type": "Point", "coordinates": [2.5, 48.5]}}])")));
  const std::string member = NewestMember("places");
  EXPECT_THAT(Columns(member), ElementsAre("_id VARCHAR", "_ts BIGINT", "_deleted BOOLEAN", "doc VARCHAR",
                                           "ix_n DOUBLE", "ix_a_b DOUBLE", "ixt_title VARCHAR", "ixa_tags JSON[]",
                                           "ixs_text VARCHAR", "geolat DOUBLE", "geolng DOUBLE"));
  // Rows go by latitude, those without a location last.
  EXPECT_EQ(Rows(member, "_id, ix_a_b, ixa_tags::VARCHAR AS tags, ixs_text, geolat, geolng"), json::parse(R"([
      {"_id": "near", "ix_a_b": null, "tags": null, "ixs_text": "", "geolat": 48.5, "geolng": 2.5},
      {"_id": "far", "ix_a_b": 5.0, "tags": "[\"a\", \"b\"]", "ixs_text": "north cold", "geolat": 60.0, "geolng": 10.0},
      {"_id": "none", "ix_a_b": null, "tags": "[\"solo\"]", "ixs_text": "nowhere", "geolat": null, "geolng": null}])"));
  // The footer's statistics land in the manifest.
  const json head = Head("places");
  // The range of n is 1 to 3 although the rows are ordered by latitude; the location range leaves
  // out the document that has none.
  EXPECT_EQ(head["stats"][member]["ix_n"], json::array({1.0, 3.0}));
  EXPECT_EQ(head["stats"][member]["geolat"], json::array({48.5, 60.0}));
  EXPECT_EQ(head["strStats"][member]["ixt_title"], json::array({"North", "Nowhere"}));
  // A field whose column name is another's is read from the document.
  EXPECT_THAT(filterCtxFor(*repo_, "places", true).IxNum, ElementsAre("n", "a.b"));

  // A clustered collection is ordered by its field: numerically for an indexed one.
  for (const auto& [indexes, want] : {std::pair{json::array({"k"}), std::vector<std::string>{"b", "a", "c", "d"}},
                                      {json::array(), {"a", "c", "b", "d"}}}) {
    const std::string coll = indexes.empty() ? "bytext" : "bynumber";
    Seed(coll, {{"cluster", "k"}, {"indexes", indexes}});
    ASSERT_TRUE(DocPut(*repo_, coll, json::parse(R"([{"_id": "a", "k": 10}, {"_id": "b", "k": 9},
                                                    {"_id": "c", "k": 100}, {"_id": "d"}])")));
    std::vector<std::string> order;
    for (const auto& row : Rows(NewestMember(coll), "_id")) order.push_back(row["_id"]);
    EXPECT_EQ(order, want) << coll;
  }
}

TEST_F(DocPutTest, EveryVersionOfAnIdGetsItsOwnTime) {
  auto first = DocPutTS(*repo_, "notes", json::parse(R"([{"_id": "d", "v": 1}, {"_id": "e"}, {"_id": "d", "v": 2},
                                                         {"_id": "d", "v": 3}])"));
  ASSERT_TRUE(first) << first.error().Text();
  const json rows = Rows(NewestMember("notes"), "_id, _ts");
  const std::int64_t t = first->Ts;
  // The three versions of d take t, t + 1 and t + 2 in input order, so the last one wins; e occurs
  // once and shares t.
  EXPECT_EQ(rows, json::array({{{"_id", "d"}, {"_ts", t}},
                               {{"_id", "e"}, {"_ts", t}},
                               {{"_id", "d"}, {"_ts", t + 1}},
                               {{"_id", "d"}, {"_ts", t + 2}}}));
  // The next write of the collection comes after every time taken, however soon.
  auto second = DocPutTS(*repo_, "notes", json::parse(R"([{"_id": "d"}])"));
  ASSERT_TRUE(second) << second.error().Text();
  // The first put reserved up to t + 2, not just t. Without the whole span reserved, a second put
  // within the same millisecond could tie with a version of d.
  EXPECT_GT(second->Ts, t + 2);
  EXPECT_GT(takeWriteTime(*repo_, "notes"), second->Ts);
}

TEST_F(DocPutTest, EncryptedMembersCarryNoPlainStatistics) {
  const std::string key = "0123456789abcdef0123456789abcdef";  // 32 bytes
  SetLibraryKey(key);
  Seed("vault", {{"encrypted", true}});
  auto put = DocPut(*repo_, "vault", json::parse(R"([{"_id": "s", "secret": "plans"}])"));
  ASSERT_TRUE(put) << put.error().Text();
  const json head = Head("vault");
  EXPECT_EQ(head["encrypted"], true);
  // Column names and value ranges would give away content in the readable manifest, so an
  // encrypted collection's head carries neither schema nor statistics.
  EXPECT_FALSE(head.contains("schema"));
  EXPECT_FALSE(head.contains("stats"));
  EXPECT_FALSE(head.contains("strStats"));
  const std::string member = NewestMember("vault");

  auto path = repo_->BlobPath(member);
  // Read twice: without a key DuckDB must refuse the file, which shows that the blob itself is
  // encrypted, and with the library's key the row must come back whole.
  auto unkeyed = runDuckTimed(kInProc, {}, "SELECT * FROM read_parquet(" + SqlLiteral(*path) + ")", true,
                              std::chrono::seconds(0));
  ASSERT_FALSE(unkeyed);
  EXPECT_THAT(unkeyed.error().Text(), HasSubstr("is encrypted"));
  const json rows = Rows(member, "_id, doc", ", encryption_config = {footer_key: 'k'}",
                         {"PRAGMA add_parquet_key('k', " + SqlKeyLiteral(key) + ")"});
  EXPECT_EQ(rows, json::parse(R"([{"_id": "s", "doc": "{\"_id\":\"s\",\"secret\":\"plans\"}"}])"));
}

TEST_F(DocPutTest, AKeyDuckDBRefusesFailsThePutWithoutShowingTheKey) {
  // Twenty bytes is not an AES key length, so DuckDB rejects it. The apostrophe makes the SQL
  // literal differ from the raw key, so the check below looks for two distinct spellings as well
  // as the Base64 form.
  const std::string odd = "it's 20 bytes long!!";
  SetLibraryKey(odd);
  Seed("vault", {{"encrypted", true}});
  const std::string before = Head("vault").dump();
  const std::size_t blobs = BlobCount();
  zelt::testkit::TempDir tmp("docput-tmp");
  std::optional<zelt::testkit::ScopedEnv> tmpdir;
  // Points temporary files at a folder of the test's own, so that anything the failed write leaves
  // behind can be seen.
  tmpdir.emplace("TMPDIR", tmp.Path());

  auto put = DocPut(*repo_, "vault", json::parse(R"([{"_id": "s"}])"));
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().Text(), ::testing::StartsWith("duckdb: "));
  for (const std::string& form : {odd, SqlLiteral(odd), util::Base64Encode(odd)}) {
    EXPECT_THAT(put.error().Text(), Not(HasSubstr(form)));
  }
  // Nothing of the failed write is kept: no member, no commit, no temporary folder.
  EXPECT_EQ(BlobCount(), blobs);
  EXPECT_EQ(Head("vault").dump(), before);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST_F(DocPutTest, TheFoldSeamSeesOnlyWhatLanded) {
  std::vector<std::size_t> folds;
  // The seam records the member count it is called with, so the list shows both how often it ran
  // and on how large a collection.
  state_->SetSeams({.FoldCheck = [&](repo::Repo&, std::string_view, std::size_t members, std::int64_t bytes) {
    EXPECT_GT(bytes, 0);
    folds.push_back(members);
  }});
  ASSERT_TRUE(DocPut(*repo_, "notes", json::parse(R"([{"_id": "a", "v": "<"}])")));
  EXPECT_THAT(folds, ElementsAre(1u));

  // Setting a policy is itself a put, into the policy document's collection, which accounts for
  // the second 1. The primary named here is another node, so the next put to notes is refused and
  // must add no third call.
  ASSERT_TRUE(setPolicy(*repo_, "notes", "primary", json{{"node", std::string(64, 'f')}, {"name", "hub"}}));
  auto refused = DocPut(*repo_, "notes", json::parse(R"([{"_id": "b"}])"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::StartsWith("collection \"notes\" has a primary"));
  EXPECT_THAT(folds, ElementsAre(1u, 1u)) << "the policy document's own put";
  EXPECT_EQ(Head("notes")["members"].size(), 1u);
}

TEST_F(DocPutTest, RefusesWhatIsNoListOfObjectsAndAnEmptyName) {
  EXPECT_FALSE(DocPut(*repo_, "notes", json::parse(R"({"_id": "a"})")));
  // The second element is a number, so the whole list is refused although its first document is
  // fine.
  EXPECT_FALSE(DocPut(*repo_, "notes", json::parse(R"([{"_id": "a"}, 3])")));
  auto empty = DocPut(*repo_, "  ", json::parse(R"([{"_id": "a"}])"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "collection name is empty");
  // None of the refused puts may leave a collection behind, not even an empty one.
  EXPECT_TRUE(Head("notes").is_null());
}

}  // namespace
}  // namespace kestrune::lake
