/*
 * Runs the catalogue's queries (word search, tags, meta, relations, version chains, blob holders)
 * against a repository filled mostly by appended operations, and checks the records, their order
 * and in places the number of SQL statements. QueryTest holds the helpers that append operations
 * and read names out of results, and the fixtures derived from it call its SetUp first because
 * those helpers write through repo_. The MetaCompare tests need no store and call the comparison
 * functions directly. The differential fixture ingests thousands of files as a few large
 * operations and holds Search to the results of an older statement. Tables such as peer_blobs and
 * partial_pieces are filled by plain SQL instead.
 */
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/keys/keys.h"
#include "engine/repo/fts_internal.h"
#include "engine/repo/meta_query_internal.h"
#include "engine/repo/testing/store.h"

namespace kestrune::repo {
namespace {

using json = nlohmann::json;
using testing::H;
using testing::StoreTest;

// A small library built through the operation log, as a user's would be.
class QueryTest : public StoreTest {
 protected:
  // The length is fixed at 100 and no content is stored, so a test that reads a Length of 100 back
  // knows it came from this operation.
  void File(const std::string& hash, const std::string& name,
            const std::string& mime = "text/plain") {
    Append(
        "file_add",
        {{"hash", hash}, {"name", name}, {"length", 100}, {"piece_length", 16384}, {"mime", mime}});
  }
  void Tag(const std::string& hash, const std::string& tag) {
    Append("tag_add", {{"hash", hash}, {"tag", tag}});
  }
  // The value may be a string, a number or an object, which lets the meta tests store typed
  // values.
  void Meta(const std::string& hash, const std::string& key, json value) {
    Append("meta_set", {{"hash", hash}, {"key", key}, {"value", std::move(value)}});
  }
  void Rel(const std::string& from, const std::string& to, const std::string& type) {
    Append("rel_add", {{"from", from}, {"to", to}, {"rel", type}});
  }
  // ASSERT_TRUE returns from this helper only: a failed append marks the test as failed, but the
  // caller carries on with its next step.
  void Append(const std::string& type, const json& body) {
    auto op = repo_->AppendOp(type, body);
    ASSERT_TRUE(op) << op.error().Text();
  }

  // The names of files, in order.
  static std::vector<std::string> Names(const base::Result<std::vector<FileRec>>& files) {
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(files) << files.error().Text();
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the function, so the result is tested again before it is
    // dereferenced; a failed query gives an empty list.
    if (files) {
      for (const auto& f : *files) out.push_back(f.Name);
    }
    return out;
  }
  // For cases where the set of names matters and the rank does not. Duplicates stay, so two files
  // of one name still count as two.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Four live files, one older version and one removed file, each there to be found or left out for
// a different reason.
class SearchTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    File(H('1'), "report.txt");
    File(H('2'), "report.txt");
    // The relation runs from the newer file to the older, so '2' is the head and '1' appears only
    // when all versions are asked for. Both share a name, which makes the number of results tell
    // them apart.
    Rel(H('2'), H('1'), "prev-version");
    Tag(H('1'), "q1");
    Tag(H('2'), "q1");
    Tag(H('2'), "final");
    File(H('3'), "world.txt");
    File(H('4'), "say\"hi.txt");
    File(H('5'), "report draft.txt");
    // The name still holds "report" and "draft", so a search that ignored the removal would list
    // it.
    Append("file_rm", {{"hash", H('5')}});
    File(H('6'), "notes.txt");
    // No word of this file's name is "report"; it can be found by that word through its meta value
    // alone.
    Meta(H('6'), "topic", "quarterly report");
  }
};

TEST_F(SearchTest, FindsLiveFilesByEveryWordTheLastAsAPrefix) {
  struct Case {
    std::string query, tag;
    bool all;
    std::vector<std::string> names;  // sorted
  };
  // Every word must match the same file and the last may be cut short: "quarterly rep" finds
  // notes.txt because "quarterly" is whole and "rep" begins "report". "report OR world" asks for
  // three words that no file holds together. "NEAR(report" must give an empty result, not a syntax
  // error from the index.
  const std::vector<Case> cases = {
      {"wor", "", false, {"world.txt"}},
      {"  world   txt ", "", false, {"world.txt"}},
      {"report", "", false, {"notes.txt", "report.txt"}},  // the head of report.txt; meta counts
      {"report", "", true, {"notes.txt", "report.txt", "report.txt"}},
      {"report", "final", false, {"report.txt"}},
      {"report", "q1", true, {"report.txt", "report.txt"}},
      {"report", "Q1", true, {}},  // tags compare exactly
      {"quarterly rep", "", false, {"notes.txt"}},
      {"say\"hi", "", false, {"say\"hi.txt"}},
      {"report OR world", "", false, {}},  // operators are words here
      {"draft", "", true, {}},             // removed files are not listed
      {"NEAR(report", "", false, {}},
  };
  for (const auto& c : cases) {
    // A limit of 0 does not mean no rows, as cases here expect up to three names from it.
    auto got = repo_->Catalog().Search(c.query, c.tag, c.all, 0);
    ASSERT_TRUE(got) << c.query << ": " << got.error().Text();
    EXPECT_EQ(Sorted(Names(got)), c.names) << c.query << " tag " << c.tag << " all " << c.all;
    for (const auto& f : *got) {
      EXPECT_FALSE(f.Deleted);
      EXPECT_EQ(f.Length, 100);
      EXPECT_GT(f.Ts, 0);
    }
  }
}

TEST_F(SearchTest, BlankQueriesReturnNothingWithoutReadingTheCatalogue) {
  // The counter is read before the searches, so an unchanged value afterwards shows that a blank
  // query is answered before any SQL runs.
  const std::int64_t before = repo_->DB().Statements();
  for (const char* q : {"", "   ", "\t\n"}) {
    auto got = repo_->Catalog().Search(q, "", true, 10);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(repo_->DB().Statements(), before);
}

// With a limit of n the search looks at the best 4 * n hits and filters those. At limit 1 the four
// hits are the old versions named "alpha", and dropping them leaves nothing; at limit 2 eight hits
// are allowed, so all five files are seen and the head remains.
TEST_F(QueryTest, SearchFiltersOnlyTheBestHitsSoOldVersionsCanCrowdOutTheHead) {
  // Short names rank first; the head's long name ranks last.
  const std::vector<char> olds{'1', '2', '3', '4'};
  for (char c : olds) File(H(c), "alpha");
  File(H('9'), "alpha beta gamma delta epsilon zeta");
  Rel(H('9'), H('4'), "prev-version");
  // Links 4 to 3, 3 to 2 and 2 to 1, which with the relation above makes one chain where '9' is
  // the only head.
  for (int i = 3; i > 0; --i) Rel(H(olds[i]), H(olds[i - 1]), "prev-version");

  EXPECT_EQ(Names(repo_->Catalog().Search("alpha", "", false, 1)), std::vector<std::string>{});
  // The same four hits with the version filter off: the limit alone cuts them to one.
  EXPECT_EQ(Names(repo_->Catalog().Search("alpha", "", true, 1)), std::vector<std::string>{"alpha"});
  EXPECT_EQ(Names(repo_->Catalog().Search("alpha", "", false, 2)),
            std::vector<std::string>{"alpha beta gamma delta epsilon zeta"});
  EXPECT_EQ(Names(repo_->Catalog().Search("alpha", "", true, 50)).size(), 5u);
}

// A catalogue of a few thousand files whose names come from a handful of
// words, so that many files tie on bm25 and the order among ties shows, with
// older versions, removed files, tags and meta; searched through Search and
// through the statement it replaced, which joined every hit to the catalogue
// before taking the best ones.
class SearchDifferentialTest : public QueryTest {
 protected:
  static constexpr int kFiles = 3000;
  // The hash follows from the index alone, so any test can name file i again without keeping a
  // list, as FileHash(0) does below.
  static std::string FileHash(int i) { return util::ToHex(keys::Sha256({"file", std::to_string(i)})); }

  void SetUp() override {
    QueryTest::SetUp();
    const std::vector<std::string> words = {"report", "budget", "notes", "plan", "repo", "draft"};
    const std::vector<std::string> tags = {"work", "home", "q1"};
    testing::Author a;
    std::vector<ops::Op> log;
    json elems = json::array();
    // Queues one element; nothing reaches the log until next_op wraps the queue into an operation.
    auto add = [&](std::string_view type, json body) {
      elems.push_back({{"type", type}, {"body", std::move(body)}});
    };
    // Timestamps run 1000, 1001 and so on with the log's size, so each operation is later than the
    // one before. The array is set anew because it has just been moved from.
    auto next_op = [&] {
      log.push_back(a.Make(1000 + static_cast<std::int64_t>(log.size()), "txn", {{"ops", std::move(elems)}}));
      elems = json::array();
    };
    for (int i = 0; i < kFiles; ++i) {
      // The two indexes step at different rates: file 8 takes words[2] and words[1] and is called
      // "notes budget.txt". Six words give at most 36 names for 3000 files, which is where the
      // ties come from.
      const std::string name = fmt::format("{} {}.txt", words[i % words.size()], words[(i / 7) % words.size()]);
      add("file_add", {{"hash", FileHash(i)}, {"name", name}, {"length", i}, {"mime", "text/plain"}});
      add("tag_add", {{"hash", FileHash(i)}, {"tag", tags[i % tags.size()]}});
      if (i % 5 == 0) add("meta_set", {{"hash", FileHash(i)}, {"key", "author"}, {"value", "ada"}});
      // Every eleventh file is a newer version of the one before it.
      if (i % 11 == 10) add("rel_add", {{"from", FileHash(i)}, {"to", FileHash(i - 1)}, {"rel", "prev-version"}});
      // The size is checked once a file's elements are all queued, so no file is split between
      // operations. The 6872 elements make four operations, and the last file flushes what is
      // left.
      if (elems.size() >= 2000 || i + 1 == kFiles) next_op();
    }
    // The removals go into an operation of their own at the end, after every file they name has
    // been added. They hit files 0, 13, 26 and so on.
    for (int i = 0; i < kFiles; i += 13) add("file_rm", {{"hash", FileHash(i)}});
    next_op();
    // Err is a result, not an error flag: it is true when the ingest succeeded.
    auto res = repo_->IngestOps(log);
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
  }

  // The search as the replaced statement ran it, the same filters after it.
  base::Result<std::vector<FileRec>> JoinedSearch(const std::string& query, const std::string& tag, bool all,
                                                  int limit) {
    std::vector<FileRec> out;
    // An empty match expression means the query held no words, and the search ends without
    // touching the database.
    const std::string match = searchMatch(query);
    if (match.empty()) return out;
    if (limit < 1) limit = 50;
    // The cap of 4 * limit applies before the tag and version filters below, so fewer than limit
    // files can come back even when more would qualify.
    auto rows = repo_->DB().Query(kSearchJoinedSql, tag, "prev-version", match, 4 * limit);
    if (!rows) return std::unexpected(rows.error());
    while (static_cast<int>(out.size()) < limit && rows->Next()) {
      const util::Row& row = rows->Current();
      // Column 7 says whether the file carries the tag and column 8 whether it is a head. The tag
      // column counts only when a tag was asked for.
      if (!tag.empty() && row.Int(7) == 0) continue;
      if (!all && row.Int(8) == 0) continue;
      out.push_back(FileRec{row.Text(0), row.Text(1), row.Text(2), row.Int(3), row.Int(4), row.Int(5), false});
    }
    // Next() returns false at the end of the rows and on a failure alike, so Err() has to tell the
    // two apart before the list is returned.
    if (auto e = rows->Err(); !e) return std::unexpected(e.error());
    return out;
  }

  // Puts every field of a record on its line, so two lists are equal only if they agree in content
  // and in order.
  static std::vector<std::string> Lines(const base::Result<std::vector<FileRec>>& files) {
    EXPECT_TRUE(files) << files.error().Text();
    std::vector<std::string> out;
    if (!files) return out;
    for (const auto& f : *files) {
      out.push_back(fmt::format("{} {} {} {} {} {} {}", f.Hash, f.Name, f.Mime, f.Length, f.PieceLength, f.Ts,
                                f.Deleted));
    }
    return out;
  }

  struct Case {
    std::string query, tag;
    bool all;
    int limit;
  };
  // Every case is run with and without all versions.
  static std::vector<Case> Cases() {
    // The limits cover the default (0), tight cuts (1, 3, 7) and windows wider than the catalogue:
    // 2000 allows 8000 hits over 3000 files. Some cases find nothing on purpose, by an unused tag
    // or an unknown word.
    const std::vector<Case> base = {
        {"report", "", false, 50},       {"report", "", false, 0},     {"report", "", false, 1},
        {"repo", "", false, 50},         {"rep", "", false, 50},       {"r", "", false, 7},
        {"report budget", "", false, 50}, {"report", "work", false, 50}, {"plan", "q1", false, 3},
        {"notes", "nosuchtag", false, 50}, {"\"report budget\"", "", false, 50},
        {"say\"hi", "", false, 50},      {"zzzz", "", false, 50},      {"txt", "", false, 50},
        {"txt", "", false, 2000},        {"author ada", "", false, 50}, {"plan", "", false, 1000},
    };
    std::vector<Case> out;
    // Copies the case so that all can be switched on for the second run; 17 cases become 34.
    for (Case c : base) {
      out.push_back(c);
      c.all = true;
      out.push_back(c);
    }
    return out;
  }

  // The lists are compared unsorted, so a different order among files that tie on rank is a
  // failure too.
  void ExpectSameAsJoined() {
    for (const auto& c : Cases()) {
      const auto want = JoinedSearch(c.query, c.tag, c.all, c.limit);
      EXPECT_EQ(Lines(repo_->Catalog().Search(c.query, c.tag, c.all, c.limit)), Lines(want))
          << c.query << " tag " << c.tag << " all " << c.all << " limit " << c.limit;
    }
  }
};

TEST_F(SearchDifferentialTest, GivesTheJoinedStatementsResultsInItsOrder) {
  // The catalogue does hold ties, versions and results that fill the limit.
  ASSERT_EQ(JoinedSearch("txt", "", true, 2000)->size(), 2000u);
  // Shows that the version filter really drops files here; otherwise the runs with and without all
  // versions would test the same thing.
  ASSERT_NE(Lines(JoinedSearch("txt", "", false, 2000)), Lines(JoinedSearch("txt", "", true, 2000)));
  // The division rounds up: 3012 / 13 is 231, the number of multiples of 13 from 0 to 2990.
  ASSERT_EQ(Value(*repo_, "SELECT count(*) FROM files WHERE deleted = 1"), std::to_string((kFiles + 12) / 13));
  ExpectSameAsJoined();
}

// Six index rows match "zebra" but only four belong to live files. The tagged file is fourth among
// the live ones and sixth among all rows, so a window of four rows for limit 1 reaches it only if
// the two stale rows are skipped before the cut.
TEST_F(SearchDifferentialTest, IndexRowsWithoutALiveFileAreSkippedAsBefore) {
  // Four files of a rare word; only the last ranked, of the longest name, is tagged.
  const std::vector<std::string> zebras = {"zebra.txt", "zebra one.txt", "zebra one two.txt",
                                           "zebra one two three.txt"};
  for (std::size_t i = 0; i < zebras.size(); ++i) File(H(static_cast<char>('1' + i)), zebras[i]);
  Tag(H('4'), "rare");
  // Rows a refresh would have removed, ranked first by their short names: one
  // of a removed file, one of a hash the catalogue never had.
  for (const std::string& hash : {FileHash(0), H('e')}) {
    // Written by SQL because the rows must exist in the index without a live file behind them. The
    // name holds both "report" and "zebra", so the stale rows also turn up in the shared cases.
    ASSERT_TRUE(repo_->DB().Exec(
        "INSERT INTO fts (hash, name, tags, meta, content) VALUES (?, 'report zebra txt', 'rare', '', '')",
        hash));
  }
  ExpectSameAsJoined();
  // The best four live hits hold the tagged file; the best four rows do not.
  EXPECT_EQ(Names(repo_->Catalog().Search("zebra", "rare", false, 1)), std::vector<std::string>{zebras.back()});
}

TEST_F(SearchTest, FilesByTagListsLiveFilesByName) {
  // Added last but expected first, which shows that the list is ordered by name and not by
  // insertion.
  File(H('7'), "archive.txt");
  Tag(H('7'), "q1");
  File(H('8'), "zz.txt");
  Tag(H('8'), "q1");
  // The tag is added and then removed, so zz.txt must not be listed.
  Append("tag_rm", {{"hash", H('8')}, {"tag", "q1"}});
  // The operation is accepted for a removed file, and the listing still has to leave that file
  // out.
  Tag(H('5'), "q1");  // on a removed file
  EXPECT_EQ(Names(repo_->Catalog().FilesByTag("q1")),
            (std::vector<std::string>{"archive.txt", "report.txt", "report.txt"}));
  EXPECT_EQ(Names(repo_->Catalog().FilesByTag("none")), std::vector<std::string>{});
}

TEST(MetaCompare, OperatorsOnTypedValues) {
  struct Case {
    std::string stored;  // as the catalogue holds it; "<missing>" for none
    std::string op, want;
    bool match;
  };
  // Equality goes by text form: the number 5.0 equals 5, the string "5.0" does not. Ordering
  // against a number reads a numeric string as a number, so " 4096 " is above 1000, while "large",
  // an empty string and true match nothing. An array contains only exact elements, so "rep" is not
  // in ["Rep","x"]; strings and objects are searched as text without regard to case.
  const std::vector<Case> cases = {
      {"<missing>", "has", "x", false},
      {"null", "has", "x", false},
      {"", "has", "x", true},
      {"0", "has", "x", true},
      {"<missing>", "=", "null", false},
      {"null", "!=", "5", false},
      {"Report", "contains", "rep", true},
      {"Report", "contains", "PORT", true},
      {"ÉCOLE", "contains", "éc", true},
      {R"(["Rep","x"])", "contains", "rep", false},
      {R"(["Rep","x"])", "contains", "Rep", true},
      {"[1,2]", "contains", "2", true},
      {R"({"A":1})", "contains", "a", true},
      {"12345", "contains", "234", true},
      {"5", "=", "5", true},
      {R"("5")", "=", "5", true},
      {R"("5.0")", "=", "5", false},
      {"5.0", "=", "5", true},
      {"5", "!=", "5", false},
      {"abc", "=", "abc", true},
      {"true", "=", "true", true},
      {"true", "=", "\"true\"", true},  // same text form
      {R"({"b":1,"a":2})", "=", R"({"a":2,"b":1})", true},
      {"[1,2]", "=", "[2,1]", false},
      {"[1,2]", "!=", "[2,1]", true},
      {"4096", ">=", "1000", true},
      {R"("4096")", ">=", "1000", true},
      {R"(" 4096 ")", ">", "1000", true},
      {"large", ">=", "1000", false},
      {R"("")", "<", "1000", false},
      {"999.5", "<", "1000", true},
      {"1000", "<=", "1000", true},
      {"1000", "<", "1000", false},
      {"true", ">", "0", false},
      {"b", ">", "a", true},
      {"B", ">", "a", false},       // byte order
      {"10", ">", "\"9\"", false},  // a text query compares text forms
      {"0.000001", "=", "\"0.000001\"", true},
      {"1e21", "=", "\"1000000000000000000000\"", true},
  };
  for (const auto& c : cases) {
    // A missing value is passed as JSON null, so a key that is absent and one stored as null
    // behave alike, and neither matches any operator tried here.
    const json stored = c.stored == "<missing>" ? json(nullptr) : tryParseJSON(c.stored);
    auto got = metaCompare(stored, c.op, tryParseJSON(c.want));
    ASSERT_TRUE(got) << c.stored << " " << c.op << " " << c.want << ": " << got.error().Text();
    EXPECT_EQ(*got, c.match) << c.stored << " " << c.op << " " << c.want;
  }
}

TEST(MetaCompare, UnknownOperators) {
  const std::string msg = R"(unknown operator "~" (use = != > >= < <= has contains))";
  auto r = metaCompare(json("x"), "~", json("y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), msg);
  // Two numbers reach the operator as well, so the unknown one is an error here too.
  EXPECT_FALSE(metaCompare(json(5.0), "~", json(5.0)));
  // Without a stored value, or a stored non-number against a number, the answer is false first.
  EXPECT_EQ(metaCompare(json(nullptr), "~", json("y")), false);
  // Yields a result holding false, not an error, because "large" cannot be compared with a number
  // whatever the operator is.
  EXPECT_EQ(metaCompare(json("large"), "~", json(5.0)), false);
  // Judges the operator alone, without a stored value that could settle the answer first.
  EXPECT_EQ(checkMetaOp("~").error().Text(), msg);
  EXPECT_TRUE(checkMetaOp("contains"));
}

TEST(MetaCompare, TextForms) {
  // Whole numbers lose their fraction, and large and small ones are written out in full without an
  // exponent. Objects come out with sorted keys and no spaces, which is why two objects that
  // differ only in key order compare equal.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "null"},
      {true, "true"},
      {5.0, "5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {"text", "text"},
      {json::parse(R"({"b":[1,"x"],"a":null})"), R"({"a":null,"b":[1,"x"]})"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(jsToString(v), text) << v.dump();
}

// One file for each shape the "size" value can take, plus an old version, a removed file and a
// deleted key that would all match if they were not left out.
class MetaQueryTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    const std::vector<std::pair<char, json>> sizes = {
        {'1', json::parse(R"({"bytes":4096})")},    {'2', json::parse(R"({"bytes":"4096"})")},
        {'3', json::parse(R"({"bytes":"large"})")}, {'4', 12},
        {'5', json::parse(R"({"other":1})")},
    };
    for (const auto& [c, v] : sizes) {
      // The name ends in the same character as the hash, so "size3" in an expected list means the
      // file of H('3').
      File(H(c), std::string("size") + c);
      Meta(H(c), "size", v);
    }
    // An older version whose meta matches.
    File(H('6'), "size1-old");
    Meta(H('6'), "size", json::parse(R"({"bytes":5000})"));
    // File '1' replaces '6', so "size1-old" shows up only when all versions are asked for.
    Rel(H('1'), H('6'), "prev-version");
    File(H('7'), "removed");
    Meta(H('7'), "size", json::parse(R"({"bytes":5000})"));
    Append("file_rm", {{"hash", H('7')}});
    File(H('8'), "deleted-meta");
    Meta(H('8'), "size", json::parse(R"({"bytes":5000})"));
    Append("meta_del", {{"hash", H('8')}, {"key", "size"}});
  }
};

TEST_F(MetaQueryTest, QueriesWalkIntoObjectsAndCompareTypedValues) {
  struct Case {
    std::string path, op, value;
    bool all;
    std::vector<std::string> names;  // sorted
  };
  // The dotted path steps into objects. "size.bytes" exists for files 1 to 3 only, since 4 holds
  // the plain number 12 and 5 has no such key, and going deeper than a number or a string finds
  // nothing. The value is given as text and read as JSON where it parses, so "1000" is compared as
  // a number.
  const std::vector<Case> cases = {
      {"size.bytes", ">=", "1000", false, {"size1", "size2"}},
      {"size.bytes", ">=", "1000", true, {"size1", "size1-old", "size2"}},
      {"size.bytes", "has", "", false, {"size1", "size2", "size3"}},
      {"size.bytes", "=", "large", false, {"size3"}},
      {"size.bytes", "contains", "LAR", false, {"size3"}},
      {"size", "has", "", false, {"size1", "size2", "size3", "size4", "size5"}},
      {"size", "=", "12", false, {"size4"}},
      {"size", "=", R"({"other":1})", false, {"size5"}},
      {"size.bytes.deeper", "has", "", false, {}},
      {"missing", "has", "", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sorted(Names(repo_->Catalog().QueryMeta(c.path, c.op, c.value, c.all))), c.names)
        << c.path << " " << c.op << " " << c.value;
  }
}

TEST_F(MetaQueryTest, AnUnknownOperatorFailsWhateverTheCatalogueHolds) {
  // One key that files hold and one that none holds: the error must not depend on a row being
  // there to compare.
  for (const char* key : {"size", "missing"}) {
    auto got = repo_->Catalog().QueryMeta(key, "like", "x", true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), R"(unknown operator "like" (use = != > >= < <= has contains))");
  }
}

TEST_F(MetaQueryTest, GetMetaTypedReadsValuesAsJSON) {
  Meta(H('1'), "title", "Report");
  Meta(H('1'), "count", 3);
  Meta(H('1'), "gone", "x");
  Append("meta_del", {{"hash", H('1')}, {"key", "gone"}});
  const auto got = repo_->Catalog().GetMetaTyped(H('1'));
  EXPECT_EQ(json(got), json::parse(R"({"count":3.0,"size":{"bytes":4096.0},"title":"Report"})"));
  // The comparison above cannot show this, as the JSON library treats 3 and 3.0 as equal; numbers
  // are expected as floating point even when stored from an integer.
  EXPECT_TRUE(got.at("count").is_number_float());
  EXPECT_TRUE(repo_->Catalog().GetMetaTyped(H('0')).empty());
}

TEST_F(QueryTest, RelationsAndTheirWalk) {
  const std::string A = H('a'), B = H('b'), C = H('c'), D = H('d');
  for (const auto& h : {A, B, C, D}) File(h, h.substr(0, 1));
  Rel(A, B, "cites");
  Rel(B, C, "cites");
  Rel(D, A, "prev-version");  // versions are not relations here
  Rel(C, D, "mentions");
  // Takes back the relation just added, so C has no outgoing relation left in the lists and the
  // walk below.
  Append("rel_rm", {{"from", C}, {"to", D}, {"rel", "mentions"}});

  auto [out_b, in_b] = repo_->Catalog().RelationsOf(B);
  ASSERT_EQ(out_b.size(), 1u);
  EXPECT_EQ(out_b[0].ToHash, C);
  EXPECT_EQ(out_b[0].Type, "cites");
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(in_b[0].FromHash, A);
  auto [out_a, in_a] = repo_->Catalog().RelationsOf(A);
  EXPECT_EQ(out_a.size(), 1u);
  EXPECT_TRUE(in_a.empty());

  // Writes an edge as its two end letters, the direction it was met in and the level, so "ab in 2"
  // is the relation from A to B met from B on level 2.
  auto edges = [&](int depth) {
    std::vector<std::string> out;
    for (const auto& e : repo_->Catalog().Related(A, depth)) {
      out.push_back(
          fmt::format("{}{} {} {}", e.From.substr(0, 1), e.To.substr(0, 1), e.Dir, e.Depth));
      EXPECT_EQ(e.Type, "cites");
    }
    return out;
  };
  // A depth of 0 is treated as 1.
  EXPECT_EQ(edges(0), edges(1));
  EXPECT_EQ(edges(1), (std::vector<std::string>{"ab out 1"}));
  EXPECT_EQ(edges(2), (std::vector<std::string>{"ab out 1", "bc out 2", "ab in 2"}));
  // Level 1 leaves A for B, level 2 looks at B from both ends and meets A's relation again as
  // incoming, and level 3 finds only B's relation coming into C. Nothing new is left after that,
  // so depth 9 stops there.
  EXPECT_EQ(edges(9), (std::vector<std::string>{"ab out 1", "bc out 2", "ab in 2", "bc in 3"}));
}

TEST_F(QueryTest, VersionChainsFromAnyMember) {
  const std::string A = H('a'), B = H('b'), C = H('c'), D = H('d');
  for (const auto& h : {A, B, C}) File(h, "doc");
  Rel(B, A, "prev-version");
  Rel(C, B, "prev-version");
  // Gives the first letter of each hash, with a star for a head. Deleted is expected false even
  // for the removed version tested further down.
  auto chain = [&](const std::string& h) {
    std::vector<std::string> out;
    for (const auto& v : repo_->Catalog().Versions(h)) {
      out.push_back(v.Hash.substr(0, 1) + (v.Head ? "*" : ""));
      EXPECT_FALSE(v.Deleted);
      EXPECT_EQ(v.Name, "doc");
    }
    return out;
  };
  // The walk climbs to the newest version before it lists downwards, so the starting member makes
  // no difference.
  for (const auto& h : {A, B, C}) EXPECT_EQ(chain(h), (std::vector<std::string>{"c*", "b", "a"}));

  // A fork: two newer versions of A, both heads; a removed version still appears.
  File(D, "doc");
  Rel(D, A, "prev-version");
  Append("file_rm", {{"hash", D}});
  EXPECT_EQ(chain(A), (std::vector<std::string>{"c*", "d*", "b", "a"}));

  // A newer version without a record still makes D no head, and is not listed.
  Rel(H('e'), D, "prev-version");
  // The climb from D goes to its newer version and back down, so the other branch, b and c, is not
  // part of this chain.
  EXPECT_EQ(chain(D), (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(chain(H('f')), std::vector<std::string>{});

  // A cycle of relations ends the climb, with no head to walk down from.
  File(H('1'), "doc");
  File(H('2'), "doc");
  Rel(H('1'), H('2'), "prev-version");
  Rel(H('2'), H('1'), "prev-version");
  EXPECT_EQ(chain(H('1')), std::vector<std::string>{});
}

TEST_F(QueryTest, BlobHoldersAreOtherNodesNewestFirst) {
  const std::string known(64, '1'), unknown(64, '2');
  ASSERT_TRUE(
      repo_->Peers().RememberPeer({.NodeID = known, .Host = "10.0.0.7", .Port = 7400, .Name = "kay"}));
  // This node's own row is the newest of the three, so it would come first if it were not left
  // out.
  for (auto [node, ts] : std::vector<std::pair<std::string, int>>{
           {known, 200}, {unknown, 100}, {repo_->Config().NodeID, 300}}) {
    ASSERT_TRUE(repo_->DB().Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)",
                                 node, H('f'), ts));
  }
  const auto holders = repo_->Catalog().BlobHolders(H('f'));
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].NodeID, known);
  EXPECT_EQ(holders[0].Name, "kay");
  EXPECT_EQ(holders[0].Host, "10.0.0.7");
  EXPECT_EQ(holders[0].Port, 7400);
  EXPECT_EQ(holders[0].Ts, 200);
  EXPECT_GT(holders[0].LastSeen, 0);
  EXPECT_EQ(holders[1].NodeID, unknown);
  // A holder that is no known peer is still listed, with its name, address and last-seen time left
  // at their defaults.
  EXPECT_EQ(holders[1].Name, "");
  EXPECT_EQ(holders[1].Host, "");
  EXPECT_EQ(holders[1].Port, 0);
  EXPECT_EQ(holders[1].Ts, 100);
  EXPECT_EQ(holders[1].LastSeen, 0);
  EXPECT_TRUE(repo_->Catalog().BlobHolders(H('e')).empty());
}

TEST_F(QueryTest, HolderNodesOfManyHashesReadsFourHundredAStatement) {
  const std::string other(64, '1');
  std::vector<std::string> hashes;
  for (int i = 0; i < 900; ++i) hashes.push_back(fmt::format("{:064x}", i));
  auto tx = repo_->DB().Begin();
  ASSERT_TRUE(tx);
  for (const auto& h : hashes) {
    // Each hash is held by another node and by this one, so a result that names only the other
    // node shows that this node is filtered out.
    ASSERT_TRUE(tx->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, 1), (?, ?, 1)",
                         other, h, repo_->Config().NodeID, h));
  }
  ASSERT_TRUE(tx->Commit());

  const std::int64_t before = repo_->DB().Statements();
  const auto got = repo_->Catalog().HolderNodesOf(hashes);
  // 900 hashes at 400 a statement take three: 400, 400 and 100. The counter was read after the
  // commit, so the inserts are not counted.
  EXPECT_EQ(repo_->DB().Statements() - before, 3);
  ASSERT_EQ(got.size(), 900u);
  for (const auto& [h, nodes] : got) EXPECT_EQ(nodes, std::vector<std::string>{other}) << h;
  EXPECT_TRUE(repo_->Catalog().HolderNodesOf({}).empty());
}

TEST_F(QueryTest, PartialPieceCount) {
  // The indexes have gaps, so 3 can only come from counting rows and not from the highest index.
  for (int i : {0, 4, 9}) {
    ASSERT_TRUE(
        repo_->DB().Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, ?)", H('a'), i));
  }
  EXPECT_EQ(repo_->PartialPieceCount(H('a')), 3);
  EXPECT_EQ(repo_->PartialPieceCount(H('b')), 0);
}

TEST_F(QueryTest, RenameRecordsOneOperationOnlyForANewName) {
  File(H('a'), "notes.txt");
  const std::int64_t before = repo_->OpsHigh();
  ASSERT_TRUE(repo_->Files().RenameFile(H('a'), "notes.txt"));
  // Renaming a file to the name it has succeeds but adds nothing to the log.
  EXPECT_EQ(repo_->OpsHigh(), before);
  ASSERT_TRUE(repo_->Files().RenameFile(H('a'), "notes.md"));
  EXPECT_EQ(repo_->OpsHigh(), before + 1);
  // The new extension changes the mime type along with the name, while the length stays as it was.
  EXPECT_EQ(Value(*repo_, "SELECT name || ' ' || mime || ' ' || length FROM files WHERE hash = '" +
                              H('a') + "'"),
            "notes.md text/markdown 100");
  EXPECT_EQ(Names(repo_->Catalog().Search("notes", "", false, 10)), std::vector<std::string>{"notes.md"});

  auto unknown = repo_->Files().RenameFile(H('b'), "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown file " + H('b'));
  EXPECT_FALSE(repo_->Files().RenameFile(H('a'), ""));
  // Neither failed rename left an operation behind.
  EXPECT_EQ(repo_->OpsHigh(), before + 1);
}

TEST_F(QueryTest, AddFileFullRecordsANewVersionOfAResolvedReference) {
  auto write = [&](const std::string& name, const std::string& data) {
    const std::string path = tmp_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the data is written
    // out before the path is used.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  };
  auto first =
      repo_->Files().AddFileFull(write("draft.txt", "one"), {.Tags = {"work"}, .Meta = {{"owner", "ann"}}});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Name, "draft.txt");
  EXPECT_EQ(first->Prev, "");
  EXPECT_EQ(first->Length, 3);

  // The reference "draft.txt" is resolved by name to the first file, and Name overrides the base
  // name other.txt.
  auto second =
      repo_->Files().AddFileFull(write("other.txt", "two!"), {.Name = "draft.txt", .Update = "draft.txt"});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Name, "draft.txt");
  EXPECT_EQ(second->Prev, first->Hash);
  EXPECT_EQ(second->Length, 4);
  std::vector<std::string> chain;
  for (const auto& v : repo_->Catalog().Versions(first->Hash)) chain.push_back(v.Hash);
  EXPECT_EQ(chain, (std::vector<std::string>{second->Hash, first->Hash}));
  // No tags were passed for the second file, so "work" was carried over from the version it
  // replaces.
  EXPECT_EQ(repo_->Catalog().GetTags(second->Hash), std::vector<std::string>{"work"});

  const std::int64_t before = repo_->OpsHigh();
  auto bad = repo_->Files().AddFileFull(write("x.txt", "x"), {.Update = "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(update ref: no file matching "nope")");
  // The reference is resolved before anything is recorded, so a bad one leaves the log as it was.
  EXPECT_EQ(repo_->OpsHigh(), before);
}

}  // namespace
}  // namespace kestrune::repo
