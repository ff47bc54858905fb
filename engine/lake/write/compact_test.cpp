/*
 * Drives folds end to end on a repository from the fixture: puts and deletes create members, a
 * full, tier or capped fold replaces them, and the checks compare the head manifest, the stored
 * Parquet and the query answers. Several tests record the answers first and expect the same ones
 * after the fold, since a fold may change the storage but not the documents. Two tests use the
 * fold hook to slip a put or a second fold in before the first commit. Others call the building
 * blocks directly: the SELECT builder, the footer reader and, without a repository, the manifest
 * patch.
 */
#include "engine/lake/write/compact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/sql_stats_internal.h"
#include "engine/lake/write/compact_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/write/docupdate.h"
#include "engine/lake/read/indexspec.h"
#include "engine/lake/write/indexdecl.h"
#include "engine/lake/read/indexspec_internal.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"
#include "engine/util/hex.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps the library's calls so that a test reads as a series of puts and queries. The tests count
// on a successful Put adding one member, and use member positions to tell old from new.
class CompactTest : public testing::DeltaTest {
 protected:
  void Put(const std::string& coll, const std::string& docs) {
    auto put = DocPut(*repo_, coll, json::parse(docs));
    // An ASSERT in a void helper leaves the helper, not the test: a failed put marks the test
    // failed, but its next lines still run.
    ASSERT_TRUE(put) << put.error().Text();
  }

  // The matching documents, sorted by their text.
  std::vector<std::string> Find(const std::string& coll, const std::string& filter) {
    auto found = DocFind(*repo_, coll, json::parse(filter), 0);
    // ASSERT needs a void function, so this helper and Members report with EXPECT and then return
    // an empty list rather than dereference a failed result.
    EXPECT_TRUE(found) << filter << ": " << found.error().Text();
    if (!found) return {};
    // A fold may store rows in a new order, so answers taken before and after it compare equal
    // only once sorted.
    std::sort(found->begin(), found->end());
    return *found;
  }

  // Lists the members in manifest order. The result has two layers, an error or an absent listing,
  // and both must be tested before the inner value is used.
  std::vector<std::string> Members(const std::string& coll) {
    auto cm = collectionMembers(*repo_, CollectionName(coll), false, true);
    EXPECT_TRUE(cm && *cm);
    return cm && *cm ? (*cm)->Members : std::vector<std::string>{};
  }

  // Builds the declaration from JSON: {{"price", 1}} becomes the key text {"price":1}, and the
  // default name is derived from that text. nlohmann::json sorts object keys, so a key on title
  // and body dumps with body first.
  IndexSpec Decl(const json& key, const std::string& type = "") {
    IndexSpec s;
    s.Key = key.dump();
    s.Name = defaultIndexName(s.Key);
    s.Type = type;
    return s;
  }
};

TEST_F(CompactTest, FullCompactionBuildsOneIndexedBaseAndKeepsEveryAnswer) {
  Put("c", R"([{"_id": "a", "price": 9, "tags": ["x", "y"], "title": "Red Fox", "body": "quick",
                "loc": {"type": "Point", "coordinates": [10, 50]}}])");
  Put("c", R"([{"_id": "b", "price": 3, "tags": "y", "title": "Blue", "body": "lazy Dog",
                "loc": {"type": "Point", "coordinates": [11, -20]}}])");
  Put("c", R"([{"_id": "c", "price": 7, "title": "Green", "loc": {"type": "Point", "coordinates": [12, 5]}},
               {"_id": "a", "price": 12, "tags": ["x"], "title": "Red Fox", "body": "quick",
                "loc": {"type": "Point", "coordinates": [10, 50]}}])");
  ASSERT_EQ(Members("c").size(), 3u);
  // The declarations come after the puts, so the three members were written without index columns.
  // That is why the indexes are pending here and become materialized only through the fold below.
  auto declared = DocCreateIndexes(*repo_, "c",
                                   {Decl({{"price", 1}}), Decl({{"tags", 1}}, "array"),
                                    Decl({{"title", "text"}, {"body", "text"}}), Decl({{"loc", "2dsphere"}})});
  ASSERT_TRUE(declared) << declared.error().Text();
  auto before = DocIndexes(*repo_, "c");
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_TRUE(before->Pending);
  EXPECT_FALSE(before->Materialized);

  // Covers a full scan, a number range, an array element, a mixed condition and a text search. The
  // range is sensitive to versions: document a must match with its newer price 12, next to c with
  // 7, while b with 3 stays out.
  const std::vector<std::string> filters = {
      "{}", R"({"price": {"$gt": 5}})", R"({"tags": "x"})", R"({"price": {"$lte": 7}, "title": "Green"})",
      R"({"$text": {"$search": "dog"}})"};
  std::vector<std::vector<std::string>> answers;
  for (const auto& f : filters) answers.push_back(Find("c", f));
  // Four rows were put, but the second version of a replaces the first, which leaves three
  // documents.
  ASSERT_EQ(answers[0].size(), 3u);

  auto done = DocCompact(*repo_, "c");
  ASSERT_TRUE(done) << done.error().Text();
  // Folded counts members, not documents; here both happen to be 3.
  EXPECT_EQ(done->Folded, 3);
  const json head = Head("c");
  ASSERT_EQ(head["members"].size(), 1u);
  const std::string base = head["members"][0];
  EXPECT_EQ(head["base"], base);
  // The base is a whole blob named by its bytes, recorded under the fold's
  // own file name, and nothing of the fold is left beside the blobs.
  auto bytes = repo_->ReadBlob(base);
  // Recomputes the blob's name from its content: block hashes, then the file tree with the piece
  // length for this size, whose root in hex must equal the member's id.
  ASSERT_TRUE(bytes) << bytes.error().Text();
  const auto len = static_cast<std::int64_t>(bytes->size());
  auto tree = merkle::FileTree(merkle::BlockHashes(*bytes), len, merkle::PieceLengthFor(len));
  ASSERT_TRUE(tree);
  EXPECT_EQ(util::ToHex(tree->PiecesRoot), base);
  auto rec = repo_->Catalog().FileRecord(base);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_THAT(rec->Name, ::testing::MatchesRegex("kestrune-compact-[0-9]+-[0-9]+\\.parquet"));
  for (const auto& e : std::filesystem::directory_iterator(repo_->Root() + "/blobs")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
  EXPECT_EQ(head["compacted"], true);
  EXPECT_EQ(head["indexes"], json({"price"}));
  EXPECT_EQ(head["ixArr"], json({"tags"}));
  EXPECT_EQ(head["geoIndex"], "loc");
  // The base records the hash of the declarations it was built for, which ties its index columns
  // to that set of declarations.
  EXPECT_EQ(head["materialized"]["from"], specsHash(collectionIndexSpecs(*repo_, "c")));

  const auto cols = Columns(base);
  for (const char* want : {"ix_price DOUBLE", "ixs_text VARCHAR", "geolat DOUBLE", "geolng DOUBLE"}) {
    EXPECT_THAT(cols, Contains(want));
  }
  EXPECT_THAT(cols, Contains(HasSubstr("ixa_tags")));
  // The expected rows run by latitude, -20, 5, 50, and not by _id.
  EXPECT_EQ(Rows(base, "_id, geolat"),
            json::parse(R"([{"_id": "b", "geolat": -20.0}, {"_id": "c", "geolat": 5.0}, {"_id": "a", "geolat": 50.0}])"));
  EXPECT_EQ(Rows(base, "count(*) AS n"), json::parse(R"([{"n": 3}])"));  // no older versions, no tombstones

  auto after = DocIndexes(*repo_, "c");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Materialized);
  EXPECT_FALSE(after->Pending);
  for (std::size_t i = 0; i < filters.size(); ++i) EXPECT_EQ(Find("c", filters[i]), answers[i]) << filters[i];
}

// The put moves the head after the COPY, so the first guarded commit cannot succeed. The retry has
// to keep the new member beside the base, which gives two members instead of one.
TEST_F(CompactTest, APutDuringTheCopyIsCarriedByTheRetry) {
  Put("r", R"([{"_id": "a", "v": 1}])");
  Put("r", R"([{"_id": "b", "v": 2}])");
  bool once = false;
  setFoldHook(*repo_, [&] {
    // exchange returns the old flag and sets it, so the first call puts and later ones return at
    // once. A further put would add another member and break the count below.
    if (std::exchange(once, true)) return;
    Put("r", R"([{"_id": "late", "v": 3}])");
  });
  auto done = DocCompact(*repo_, "r");
  ASSERT_TRUE(done) << done.error().Text();
  const json head = Head("r");
  ASSERT_EQ(head["members"].size(), 2u);
  // The base stands before the carried member, which is newer than what was folded.
  EXPECT_EQ(head["members"][0], head["base"]);
  EXPECT_THAT(Find("r", "{}"), ElementsAre(R"({"_id":"a","v":1})", R"({"_id":"b","v":2})", R"({"_id":"late","v":3})"));
}

TEST_F(CompactTest, AConcurrentFullCompactionWins) {
  Put("w", R"([{"_id": "a"}])");
  Put("w", R"([{"_id": "b"}])");
  // Starts as an error, so that if the hook does not run, the check of inner fails with "not run".
  base::Result<CompactResult> inner = base::Errorf("not run");
  setFoldHook(*repo_, [&] {
    // Without clearing the hook first, the inner fold would run it again and start yet another
    // fold.
    setFoldHook(*repo_, nullptr);
    inner = DocCompact(*repo_, "w");
  });
  auto outer = DocCompact(*repo_, "w");
  ASSERT_TRUE(inner) << inner.error().Text();
  // Unlike a put, the inner fold took away the very members the outer one had read, so there is
  // nothing left for a retry to replace and the outer fold must give up.
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().Text(), "fold of \"w\" lost to a concurrent rewrite \u2014 retry later");
  EXPECT_EQ(Find("w", "{}").size(), 2u);
}

TEST_F(CompactTest, RefusalsOfEveryFold) {
  auto unknown = DocCompact(*repo_, "nothing");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown collection \"nothing\"");

  Put("p", R"([{"_id": "a"}])");
  Put("p", R"([{"_id": "b"}])");
  const std::string gone = Members("p")[0];
  // Removes the blob while the manifest still lists it, which makes this repository a partial
  // holder. Folding now would lose the documents of that member.
  std::filesystem::remove(*repo_->BlobPath(gone));
  const std::string want = "member " + gone.substr(0, 10) + " is not held here; a partial holder must not fold";
  auto full = DocCompact(*repo_, "p");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), want);
  // The band takes in both small members and the minimum is 2, so the refusal comes from the
  // missing blob and not from too few members.
  auto tier = docCompactTier(*repo_, "p", 0, kLargeMember, 2);
  ASSERT_FALSE(tier);
  EXPECT_EQ(tier.error().Text(), want);
  auto capped = DocCompactCapped(*repo_, "p");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Text(), want);
}

TEST_F(CompactTest, ATierFoldKeepsTombstonesOverKeptMembers) {
  // The padding makes the first member the largest file, so its size can serve as the bound that
  // keeps it out of the fold.
  const std::string pad(20000, 'z');
  Put("t", R"([{"_id": "x", "pad": ")" + pad + R"("}])");
  ASSERT_TRUE(DocDelete(*repo_, "t", json::parse(R"({"_id": "x"})")));
  Put("t", R"([{"_id": "y"}])");
  const auto members = Members("t");
  ASSERT_EQ(members.size(), 3u);
  const auto big = static_cast<std::int64_t>(std::filesystem::file_size(*repo_->BlobPath(members[0])));

  // A band that holds one member does nothing.
  auto one = docCompactTier(*repo_, "t", big, big + 1, 1);
  // The band from big to big + 1 holds just the first member. The minimum of 1 is met, yet a fold
  // needs at least two.
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, 0);

  // The upper bound is exclusive, so the first member stays and the tombstone is folded with y.
  // Were the tombstone dropped, x would return from the kept member.
  auto folded = docCompactTier(*repo_, "t", 0, big, 2);
  ASSERT_TRUE(folded) << folded.error().Text();
  EXPECT_EQ(*folded, 2);
  const json head = Head("t");
  ASSERT_EQ(head["members"].size(), 2u);
  EXPECT_EQ(head["members"][0], members[0]);
  // A partial fold marks the manifest as compacted but names no base, because an older member
  // remains beside the new one.
  EXPECT_FALSE(head.contains("base"));
  EXPECT_EQ(head["compacted"], true);
  EXPECT_THAT(Find("t", "{}"), ElementsAre(R"({"_id":"y"})"));
}

// The folded member must carry the kept members' index columns in their
// order: the members are read together, bound to one column list.
TEST_F(CompactTest, ATierFoldWritesEveryIndexColumnTheKeptMembersCarry) {
  const std::string pad(20000, 'z');
  Put("i", R"([{"_id": "x", "price": 9, "tags": ["a"], "title": "Red Fox", "pad": ")" + pad + R"("}])");
  auto declared = DocCreateIndexes(*repo_, "i", {Decl({{"price", 1}}), Decl({{"tags", 1}}, "array"),
                                                 Decl({{"title", "text"}})});
  ASSERT_TRUE(declared) << declared.error().Text();
  // This full fold gives the first member its index columns; the two puts after it supply the
  // small members for the tier fold.
  ASSERT_TRUE(DocCompact(*repo_, "i"));
  Put("i", R"([{"_id": "y", "price": 3, "tags": ["b"], "title": "Blue Dog"}])");
  // Replaces x from the large member: price 12 and tag c must be found after the fold, not the old
  // 9.
  Put("i", R"([{"_id": "x", "price": 12, "tags": ["a", "c"], "title": "Red Fox"}])");
  const auto members = Members("i");
  ASSERT_EQ(members.size(), 3u);
  const std::vector<std::string> filters = {"{}", R"({"price": {"$gt": 5}})", R"({"tags": "c"})",
                                            R"({"$text": {"$search": "dog"}})"};
  std::vector<std::vector<std::string>> answers;
  for (const auto& f : filters) answers.push_back(Find("i", f));
  ASSERT_EQ(answers[0].size(), 2u);

  const auto big = static_cast<std::int64_t>(std::filesystem::file_size(*repo_->BlobPath(members[0])));
  auto folded = docCompactTier(*repo_, "i", 0, big, 2);
  ASSERT_TRUE(folded) << folded.error().Text();
  EXPECT_EQ(*folded, 2);
  const auto now = Members("i");
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0], members[0]);
  const auto kept = Columns(members[0]);
  EXPECT_THAT(kept, Contains("ixs_text VARCHAR"));
  // Compares the lists as a whole, so names, types and order must all agree.
  EXPECT_EQ(Columns(now[1]), kept);
  for (std::size_t i = 0; i < filters.size(); ++i) EXPECT_EQ(Find("i", filters[i]), answers[i]) << filters[i];
}

TEST_F(CompactTest, ACappedFoldOfSmallMembersRunsInFull) {
  Put("s", R"([{"_id": "a"}])");
  Put("s", R"([{"_id": "b"}])");
  auto src = compactSrc(*repo_, "s", {"n"}, {}, {}, {}, "");
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ(src->second, ", ROW_GROUP_SIZE 2048");  // the floor for a small collection
  // Paths with an empty segment are refused, in the middle as in "a..b" or at the end as in
  // "loc.".
  EXPECT_FALSE(compactSrc(*repo_, "s", {"a..b"}, {}, {}, {}, ""));
  EXPECT_FALSE(compactSrc(*repo_, "s", {}, {}, {}, {}, "loc."));
  auto done = DocCompactCapped(*repo_, "s");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Folded, 2);
  const json head = Head("s");
  ASSERT_EQ(head["members"].size(), 1u);
  // With no member of 256 MiB or more to keep, the capped fold covers everything and so sets a
  // base, which a tier fold does not.
  EXPECT_EQ(head["base"], head["members"][0]);
}

// For a counter field, versions add up instead of the newest winning: 1 + 1 + 3 = 5. The fold must
// store that total once, so the later increment gives 6.
TEST_F(CompactTest, CounterTotalsSurviveAFullFold) {
  Seed("hits", {{"counters", {"n"}}});
  Put("hits", R"([{"_id": "p", "n": 1, "s": "x"}])");
  Put("hits", R"([{"_id": "p", "n": 1, "s": "x"}])");
  ASSERT_TRUE(DocUpdate(*repo_, "hits", json::parse(R"({"_id": "p"})"), json::parse(R"({"$inc": {"n": 3}})"), false, false));
  const auto only = [&] {
    const auto docs = Find("hits", "{}");
    EXPECT_EQ(docs.size(), 1u);
    // A null value for an empty result makes the comparison fail without reading docs[0].
    return docs.empty() ? json() : json::parse(docs[0]);
  };
  ASSERT_EQ(only(), json::parse(R"({"_id": "p", "n": 5, "s": "x"})"));
  auto done = DocCompact(*repo_, "hits");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(Head("hits")["members"].size(), 1u);
  EXPECT_EQ(only(), json::parse(R"({"_id": "p", "n": 5, "s": "x"})"));
  ASSERT_TRUE(DocUpdate(*repo_, "hits", json::parse(R"({"_id": "p"})"), json::parse(R"({"$inc": {"n": 1}})"), false, false));
  EXPECT_EQ(only(), json::parse(R"({"_id": "p", "n": 6, "s": "x"})"));
}

TEST_F(CompactTest, AnEncryptedCollectionFoldsIntoAnEncryptedBase) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(repo::testing::Internals::SaveConfigField(*repo_, "encryptionKey", key));
  Seed("vault", {{"encrypted", true}});
  Put("vault", R"([{"_id": "a", "secret": "plans"}])");
  Put("vault", R"([{"_id": "b", "secret": "maps"}, {"_id": "a", "secret": "new plans"}])");
  auto done = DocCompact(*repo_, "vault");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Folded, 2);
  const json head = Head("vault");
  ASSERT_EQ(head["members"].size(), 1u);
  EXPECT_EQ(head["encrypted"], true);
  // Bounds are real values from the documents, such as the lowest and highest _id, so an encrypted
  // collection's manifest must not carry them.
  EXPECT_FALSE(head.contains("stats"));
  EXPECT_FALSE(head.contains("strStats"));
  // Reads the stored file with no key given; the failure shows that the base itself is encrypted,
  // not merely flagged so in the manifest.
  auto unkeyed = runDuckTimed(kInProc, {},
                              "SELECT * FROM read_parquet(" + SqlLiteral(*repo_->BlobPath(head["members"][0].get<std::string>())) + ")",
                              true, std::chrono::seconds(0));
  ASSERT_FALSE(unkeyed);
  EXPECT_THAT(unkeyed.error().Text(), HasSubstr("is encrypted"));
  EXPECT_THAT(Find("vault", "{}"),
              ElementsAre(R"({"_id":"a","secret":"new plans"})", R"({"_id":"b","secret":"maps"})"));
}

// The footer's row count over schemas of every shape the skipping meets
// (lists, maps, structs, logical types, key-value metadata), several row
// groups and none; files that are no plain Parquet give none.
TEST_F(CompactTest, FooterRowsReadsTheCountOrNothing) {
  struct Case {
    const char* select;
    const char* options;
    std::int64_t rows;
  };
  // In a Parquet footer the row count follows the schema, so a reader must step over every schema
  // element first. The last case mixes many types and splits 70000 rows into groups of 2048, about
  // 35, whose total must still come out.
  const Case cases[] = {
      {"SELECT i FROM range(0) t(i)", "", 0},
      {"SELECT i, 'x' || i AS s FROM range(1) t(i)", "", 1},
      {"SELECT i, i::DOUBLE AS d, [i, i] AS l, {'a': i, 'b': [true, false]} AS st, MAP {'k': i} AS m, "
       "'2026-01-01'::DATE AS dt, 1.5::DECIMAL(9, 2) AS dec, i % 2 = 0 AS b FROM range(70000) t(i)",
       ", ROW_GROUP_SIZE 2048, KV_METADATA {who: 'me'}", 70000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    const std::string path = fmt::format("{}/rows-{}.parquet", tmp_, n++);
    auto out = runDuckTimed(kInProc, {}, fmt::format("COPY ({}) TO {} (FORMAT parquet{})", c.select, SqlLiteral(path), c.options),
                            false, std::chrono::seconds(0));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(footerRows(path), c.rows);
  }
  const std::string bad = tmp_ + "/bad.parquet";
  // The second string has magic bytes at both ends but no usable footer between them. Its length
  // of 15 is given because it contains zero bytes, at which a plain literal would end.
  for (const std::string& bytes : {std::string("PAR1"), std::string("PAR1\x19\x0c\x15\x02\x00\x00\x00PAR1", 15),
                                   std::string("no parquet at all")}) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before
    // footerRows opens it.
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(footerRows(bad), std::nullopt);
  }
  EXPECT_EQ(footerRows(tmp_ + "/missing.parquet"), std::nullopt);
}

// A full fold takes the base's schema and bounds on the database that wrote
// it: they are what reading the stored member afresh gives.
TEST_F(CompactTest, AFullFoldsSchemaAndBoundsAreTheMembersOwn) {
  Put("w", R"([{"_id": "a", "price": 3, "title": "Red"}, {"_id": "b", "price": 9, "title": "Blue"}])");
  Put("w", R"([{"_id": "c", "price": 1, "title": "Green"}, {"_id": "a", "price": 4, "title": "Red"}])");
  ASSERT_TRUE(DocCreateIndexes(*repo_, "w", {Decl({{"price", 1}}, "number"), Decl({{"title", 1}}, "string")}));
  auto done = DocCompact(*repo_, "w");
  ASSERT_TRUE(done) << done.error().Text();
  const json head = Head("w");
  ASSERT_EQ(head["members"].size(), 1u);
  const std::string base = head["members"][0];
  auto schema = SchemaForMembers(*repo_, {base});
  ASSERT_TRUE(schema) << schema.error().Text();
  json want = json::array();
  for (const repo::SchemaCol& c : *schema) want.push_back({{"name", c.Name}, {"type", c.Type}});
  EXPECT_EQ(head["schema"], want);
  const FooterStats stats = AllStatsForMembers(*repo_, {base});
  ASSERT_TRUE(stats.Num && stats.Text);
  // The bounds cover the newest versions a = 4, b = 9 and c = 1, hence 1 to 9.
  EXPECT_EQ(head["stats"][base]["ix_price"], json({1.0, 9.0}));
  // One entry means that the replaced members' bounds left the manifest with them.
  EXPECT_EQ(head["stats"].size(), 1u);
  EXPECT_EQ(head["stats"][base].size(), stats.Num->at(base).size());
  EXPECT_EQ(head["strStats"][base]["_id"], json({"a", "c"}));
  EXPECT_EQ(head["strStats"][base].size(), stats.Text->at(base).size());
}

// Checks the patch as plain data: a key without a value is one to remove. With nothing to index,
// ixArr and the materialized record are removed, while indexes is still set, to an empty list.
TEST(RewritePatch, ListsAndTheMaterializedRecord) {
  const ManifestChanges none = rewritePatch({}, {}, {}, {}, "", "", {});
  EXPECT_EQ(none.at("materialized"), std::nullopt);
  EXPECT_EQ(none.at("ixArr"), std::nullopt);
  EXPECT_EQ(none.at("indexes"), json::array());
  // The further change removes ixArr although an array column is passed, yet the materialized
  // record still lists that column.
  const ManifestChanges all = rewritePatch({"n"}, {"s"}, {"a"}, {"t"}, "loc", "h", {{"ixArr", std::nullopt}});
  EXPECT_EQ(*all.at("materialized"),
            json::parse(R"({"from": "h", "num": ["n"], "text": ["s"], "arr": ["a"], "search": ["t"], "geo": "loc"})"));
  EXPECT_EQ(*all.at("ixsText"), json({"t"}));
  EXPECT_EQ(*all.at("geoIndex"), "loc");
  EXPECT_EQ(all.at("ixArr"), std::nullopt);  // the further changes win
}

}  // namespace
}  // namespace kestrune::lake
