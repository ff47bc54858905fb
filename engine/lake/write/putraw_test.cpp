/*
 * Checks the raw put and the prepared documents by what they store. One test runs single lines
 * through the compaction and id search; the others write to the fixture's repository and read back
 * rows, head manifests and documents. Refusals are checked twice over, by the error text and by
 * the number of members in the head, so a put that wrote something before refusing would fail.
 */
#include "engine/lake/write/putraw_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "engine/lake/read/doc.h"
#include "engine/lake/write/policyset.h"
#include "engine/lake/write/prepare.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

TEST(RawDocLine, CompactsAsGivenAndFindsOneTextId) {
  struct Case {
    const char* line;
    const char* doc;  // "@" stands for a fresh id; null: not usable
    const char* id;
  };
  // The first six lines are usable and the last seven are not. Among the usable ones are an
  // escaped _id key, which still counts as _id, and a nested _id, which does not.
  const Case cases[] = {
      {"  { \"a\" : 1,\t\"s\": \"x  y\" }\n", R"({"_id":"@","a":1,"s":"x  y"})", "@"},
      {"{}", R"({"_id":"@"})", "@"},
      {R"({"b": "<x>", "_id": "k"})", R"({"b":"<x>","_id":"k"})", "k"},
      {R"({"_id": "\u0041"})", R"({"_id":"\u0041"})", "A"},
      {R"({"\u005fid": "z", "n": [1, 2]})", R"({"\u005fid":"z","n":[1,2]})", "z"},
      {R"({"o": {"_id": 1}})", R"({"_id":"@","o":{"_id":1}})", "@"},
      {R"({"_id": 7})", nullptr, ""},
      {R"({"_id": "a", "_id": "b"})", nullptr, ""},
      {R"({"_id": null})", nullptr, ""},
      {"[1]", nullptr, ""},
      {R"({"a": })", nullptr, ""},
      {"{", nullptr, ""},
      {"", nullptr, ""},
  };
  // A fresh id comes from randHex(12) and shows as 24 lowercase hex digits.
  const std::regex fresh("[0-9a-f]{24}");
  std::string buf;
  for (const Case& c : cases) {
    const rawLine l = rawDocLine(buf, c.line);
    ASSERT_EQ(l.usable, c.doc != nullptr) << c.line;
    if (!l.usable) continue;
    std::string doc = l.doc;
    if (std::string(c.id) == "@") {
      EXPECT_TRUE(std::regex_match(l.id, fresh)) << l.id;
      // Swaps the random id for the placeholder so the text can be compared. The first match is
      // the right one because an added _id leads the document.
      doc.replace(doc.find(l.id), l.id.size(), "@");
    } else {
      EXPECT_EQ(l.id, c.id);
    }
    EXPECT_EQ(doc, c.doc) << c.line;
  }
}

class RawPutTest : public testing::DeltaTest {
 protected:
  // A head that is no object counts as zero members, so this also works for a collection that has
  // no manifest.
  std::size_t Members(const std::string& coll) {
    const json head = Head(coll);
    return head.is_object() ? head["members"].size() : 0;
  }
};

TEST_F(RawPutTest, StoresTheLinesOrAnswersThatTheMapPathIsNeeded) {
  // The first line has no _id and lists b before a, to show that key order is kept. The other two
  // share k, so the three rows get the offsets 0, 0 and 1.
  auto put = DocPutRawTS(*repo_, "raw", {R"( {"b": "<", "a": 1} )", R"({"_id": "k", "v": 1})", R"({"_id": "k", "v": 2})"});
  ASSERT_TRUE(put) << put.error().Text();
  ASSERT_EQ(put->IDs.size(), 3u);
  EXPECT_EQ(put->IDs[1], "k");
  const json rows = Rows(Head("raw")["members"][0], "_id, _ts, doc");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["doc"], "{\"_id\":\"" + put->IDs[0] + "\",\"b\":\"<\",\"a\":1}");
  EXPECT_EQ(rows[0]["_ts"], put->Ts);
  EXPECT_EQ(rows[2]["_ts"], put->Ts + 1) << "the later version of k wins";
  auto k = DocGet(*repo_, "raw", "k");
  ASSERT_TRUE(k);
  EXPECT_EQ(json::parse(*k)["v"], 2);

  // The first batch has a good line ahead of the bad one: a single unusable line must refuse the
  // whole batch.
  for (const std::vector<std::string>& lines : {std::vector<std::string>{R"({"a": 1})", R"({"_id": 7})"},
                                               {R"({"_id": "x", "_id": "y"})"}, {"[{}]"}, {"{\"a\""}}) {
    auto refused = DocPutRawTS(*repo_, "raw", lines);
    ASSERT_FALSE(refused) << lines.back();
    EXPECT_EQ(refused.error().Text(), kNeedsMapPath);
  }
  // Still the one member of the put at the top; no refused batch added another.
  EXPECT_EQ(Members("raw"), 1u);

  // Each of these three policies alone must turn the raw put away, even for a line that is usable.
  // Two are seeded with the collection, the third is set as a policy document.
  Seed("counted", {{"counters", {"n"}}});
  Seed("merged", {{"merge", "field"}});
  ASSERT_TRUE(setPolicy(*repo_, "uniq", "unique", json::array({"a"})));
  for (const std::string coll : {"counted", "merged", "uniq"}) {
    auto refused = DocPutRawTS(*repo_, coll, {R"({"_id": "a"})"});
    ASSERT_FALSE(refused) << coll;
    EXPECT_EQ(refused.error().Text(), kNeedsMapPath);
    EXPECT_EQ(Members(coll), 0u);
  }
}

TEST_F(RawPutTest, PreparedDocumentsWaitForTheCallersCommit) {
  // Gives the collection a head with one member, which the prepared entry must keep beside its
  // own.
  ASSERT_TRUE(DocPutRawTS(*repo_, "prep", {R"({"_id": "old"})"}));
  const json before = Head("prep");
  auto prepared = PrepareDocs(*repo_, "prep", json::parse(R"([{"_id": 5, "a": "<"}, {"b": 1}])"), 1234);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->IDs[0], "5");
  EXPECT_TRUE(std::regex_match(prepared->IDs[1], std::regex("[0-9a-f]{24}")));
  // Preparing leaves the head as it was; the new member is reachable only through the entry.
  EXPECT_EQ(Head("prep"), before);
  ASSERT_EQ(prepared->Entry.Members->size(), 2u);
  const json rows = Rows(prepared->Entry.Members->back(), "_id, _ts, doc");
  EXPECT_EQ(rows[0]["_ts"], 1234);
  EXPECT_EQ(rows[1]["_ts"], 1234);
  // PrepareDocs encodes the document again, so "<" comes out escaped, where the raw put keeps it
  // as given.
  EXPECT_EQ(rows[0]["doc"], R"({"_id":"5","a":"\u003c"})");
  ASSERT_TRUE(repo_->Files().CommitTables({prepared->Entry}));
  auto found = DocFind(*repo_, "prep", json::object(), 0);
  ASSERT_TRUE(found);
  // The old document and the two prepared ones, found only now that the entry is committed.
  EXPECT_EQ(found->size(), 3u);

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto current = PrepareDocs(*repo_, "prep", json::parse(R"([{"_id": "c"}])"), 0);
  ASSERT_TRUE(current) << current.error().Text();
  // A time of 0 takes the write clock, which must not lie behind the system time in milliseconds
  // read just before.
  EXPECT_GE(Rows(current->Entry.Members->back(), "_ts")[0]["_ts"].get<std::int64_t>(), now);
  ASSERT_TRUE(DocPutRawTS(*repo_, "prep", {R"({"_id": "moved"})"}));
  EXPECT_FALSE(repo_->Files().CommitTables({current->Entry})) << "the head moved";
}

}  // namespace
}  // namespace kestrune::lake
