/*
 * The tests drive a store's full-text index from two sides. Most append operations such as
 * file_add or tag_rm and then search, or read the fts and fts_map tables, to see what the index
 * holds afterwards. The last two call the refresh functions directly through Internals. FtsTest
 * gives each test a store in repo_, and its helpers write a blob and append a file_add separately,
 * so a test can have a blob that is absent, or longer than its recorded length.
 */
#include "engine/repo/fts_internal.h"

#include "base/file.h"
#include "engine/repo/testing/store.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"

namespace kestrune::repo {
namespace {

using testing::H;
using testing::Internals;
using testing::StoreTest;
using json = nlohmann::json;

TEST(Fts, FlattenMetaForFts) {
  // An array repeats its own key for each element and adds no index, object members extend the key
  // with a dot and come in key order, and null leaves the key alone. Text that is not JSON stands
  // as it is, so "" gives "key " with its space, while "[]" has no leaves and gives nothing.
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"k", R"({"b":1,"a":[true,null]})", "k.a true k.a k.b 1"},
      {"key", " 42 ", "key 42"},
      {"key", "12abc", "key 12abc"},
      {"key", "hello", "key hello"},
      {"key", "3.5", "key 3.5"},
      {"key", "null", "key"},
      {"key", "", "key "},
      {"key", "\"quoted\"", "key quoted"},
      {"key", "-0.00001", "key -1e-05"},
      {"key", "1234567.5", "key 1.2345675e+06"},
      {"key", "123456.5", "key 123456.5"},
      {"key", "0.0001", "key 0.0001"},
      {"key", "1e20", "key 1e+20"},
      {"key", "-9223372036854775808", "key -9223372036854775808"},
      {"key", "[]", ""},
      {"key", "{\"z\":{\"y\":false}}", "key.z.y false"},
      {"key", "[1, \"two\"]", "key 1 key two"},
      {"key", "truex", "key truex"},
  };
  for (const auto& c : cases) EXPECT_EQ(flattenMetaForFts(c.key, c.value), c.want) << c.value;
}

TEST(Fts, TryParseJSONGivesTheTextUntrimmedWhenItIsNotJSON) {
  EXPECT_EQ(tryParseJSON("  [1, 2] "), json({1.0, 2.0}));
  // nlohmann's equality holds between 7 and 7.0, so the type is asked for directly; the array
  // comparison above would pass for integers too.
  EXPECT_TRUE(tryParseJSON("7").is_number_float());
  EXPECT_EQ(tryParseJSON(" {bad "), json(" {bad "));
  EXPECT_EQ(tryParseJSON(" word "), json(" word "));
  EXPECT_EQ(tryParseJSON("false"), json(false));
}

class FtsTest : public StoreTest {
 protected:
  // Puts content into the blob file of hash, as an import would.
  void PutBlob(const std::string& hash, std::string_view content) {
    // A failed ASSERT here ends just this helper, and the calling test runs on. The tests call it
    // before Add, so that the bytes are there when the row is built.
    auto path = repo_->BlobPath(hash);
    ASSERT_TRUE(path);
    ASSERT_TRUE(base::MkdirAll(std::filesystem::path(*path).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFile(*path, content, 0644));
  }
  void Add(const std::string& hash, const std::string& name, std::string_view mime,
           std::int64_t length) {
    // The length is recorded as given, whether or not a blob of that size exists.
    ASSERT_TRUE(repo_->AppendOp(
        "file_add", {{"hash", hash}, {"name", name}, {"mime", mime}, {"length", length}}));
  }
  std::string Content(const std::string& hash) {
    auto row = repo_->DB().QueryRow("SELECT content FROM fts WHERE hash = ?", hash);
    // A failed query is reported here, which tells the "" it returns from a column that is really
    // empty.
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Text(0) : "";
  }
};

TEST_F(FtsTest, SearchFindsAFileByEveryPartUntilItIsRemoved) {
  const std::string text = "quarterly figures\nrevenue grew";
  PutBlob(H('a'), text);
  Add(H('a'), "report-2024.txt", "text/plain", static_cast<std::int64_t>(text.size()));
  ASSERT_TRUE(repo_->AppendOp("tag_add", {{"hash", H('a')}, {"tag", "finance"}}));
  ASSERT_TRUE(repo_->AppendOp("meta_set",
                              {{"hash", H('a')}, {"key", "author"}, {"value", {{"name", "ada"}}}}));
  Add(H('b'), "other.txt", "text/plain", 5);

  const std::vector<std::string> just_a{H('a')};
  // The prefixed queries tie a word to one column; the bare ones may match anywhere. "author" is
  // part of a metadata key, so keys are searchable as well as values.
  for (const char* q :
       {"name:report", "tags:finance", "meta:ada", "author", "content:revenue", "quarterly"}) {
    EXPECT_EQ(Search(*repo_, q), just_a) << q;
  }
  EXPECT_EQ(Value(*repo_, "SELECT meta FROM fts WHERE hash = '" + H('a') + "'"), "author.name ada");

  ASSERT_TRUE(repo_->AppendOp("tag_rm", {{"hash", H('a')}, {"tag", "finance"}}));
  EXPECT_TRUE(Search(*repo_, "finance").empty());
  EXPECT_EQ(Search(*repo_, "revenue"), just_a);

  ASSERT_TRUE(repo_->AppendOp("file_rm", {{"hash", H('a')}}));
  for (const char* q : {"report", "ada", "revenue"}) EXPECT_TRUE(Search(*repo_, q).empty()) << q;
  EXPECT_EQ(Search(*repo_, "other"), std::vector<std::string>{H('b')});
  // The map must lose a's entry along with its row; the one left is b's.
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts_map"), "1");
}

TEST_F(FtsTest, ContentIsReadOnlyForTextHeldHereAndNotForEngineFiles) {
  PutBlob(H('1'), "columnar words");
  PutBlob(H('2'), "binary words");
  PutBlob(H('3'), "{\"json\": \"words\"}");
  Add(H('1'), "part-0.parquet", "text/plain", 14);
  Add(H('2'), "photo.png", "image/png", 12);
  Add(H('3'), "data.json", "application/json", 17);
  Add(H('4'), "absent.txt", "text/plain", 100);
  Add(H('5'), "empty.txt", "text/plain", 0);
  // The type says text and the blob is whole, so it is the .parquet name that keeps the content
  // out.
  EXPECT_EQ(Content(H('1')), "");
  EXPECT_EQ(Content(H('2')), "");
  EXPECT_EQ(Content(H('3')), "{\"json\": \"words\"}");
  EXPECT_EQ(Content(H('4')), "");
  EXPECT_EQ(Content(H('5')), "");
  // A file whose content is skipped still has its row and is found by name.
  EXPECT_EQ(Search(*repo_, "part"), std::vector<std::string>{H('1')});
}

TEST_F(FtsTest, ContentStopsAt256KiBWithControlRunsMadeOneSpace) {
  // The literal is split after \x1f because a hex escape takes every hex digit that follows, and c
  // is one.
  std::string big =
      "a\r\nb\x01\x02\x1f"
      "c\td\n";
  big.resize(1 << 20, 'x');
  // The last byte inside the limit and the first one beyond it are marked, so a cut that is off by
  // one shows at the end of the result.
  big[kFtsContentBytes - 1] = 'y';
  big[kFtsContentBytes] = 'z';
  PutBlob(H('a'), big);
  Add(H('a'), "big.txt", "text/plain", 1 << 20);
  const std::string got = Content(H('a'));
  EXPECT_EQ(got.substr(0, 10), "a \nb c\td\nx");
  // The limit counts bytes read, before runs are replaced: \r becomes one space for one byte, and
  // \x01\x02\x1f one space for three, which makes the result two shorter. Tab and newline are
  // kept.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kFtsContentBytes) - 2);
  EXPECT_EQ(got.back(), 'y');

  // The catalogue's length bounds the read, not the file's.
  PutBlob(H('b'), "short and more");
  Add(H('b'), "s.txt", "text/plain", 5);
  EXPECT_EQ(Content(H('b')), "short");
}

TEST_F(FtsTest, RefreshKeepsOneRowAHashAndNoneForAnUnknownHash) {
  Add(H('a'), "a.txt", "text/plain", 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Internals::RefreshFts(*repo_, repo_->DB(), H('a')));
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts"), "1");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts_map"), "1");
  // Equal counts could hide a map entry that still names the replaced row; the join counts entries
  // whose row exists.
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts_map JOIN fts ON fts.rowid = fts_map.fts_rowid"),
            "1");

  ASSERT_TRUE(Internals::RefreshFts(*repo_, repo_->DB(), H('z')));
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts"), "1");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts_map"), "1");
}

// Many hashes refreshed together get the rows, and the row ids, that
// refreshing them one after another gives: a row deleted before an earlier
// hash's new row is written changes the ids that follow.
TEST_F(FtsTest, RefreshingManyHashesMatchesRefreshingThemInTurn) {
  // The four cover a row to rewrite (a, c), a hash with no file (d) and a file marked deleted (e);
  // b is left out and must keep its row id.
  const std::vector<std::string> touched{H('a'), H('c'), H('d'), H('e')};
  auto build = [&](Repo& r) {
    for (char c : {'a', 'b', 'c', 'e'}) {
      ASSERT_TRUE(r.AppendOp("file_add", {{"hash", H(c)}, {"name", std::string(1, c) + ".txt"}}));
    }
    // Written straight into the tables, these changes pass by AppendOp, so the index is stale
    // until the refresh under test.
    ASSERT_TRUE(r.DB().Exec(
        "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES (?, 'red', 0, 1, ''), "
        "(?, 'blue', 0, 1, ''), (?, 'gone', 1, 1, '')",
        H('c'), H('c'), H('a')));
    ASSERT_TRUE(
        r.DB().Exec("INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES (?, 'k', "
                    "'[1,2]', 0, 1, '')",
                    H('a')));
    ASSERT_TRUE(r.DB().Exec("UPDATE files SET deleted = 1 WHERE hash = ?", H('e')));
  };
  auto rows = [](Repo& r) {
    auto res = testing::RunSqlite3(
        r.DB().Path(),
        {"SELECT m.hash, m.fts_rowid, f.name, f.tags, f.meta FROM fts_map m "
         "JOIN fts f ON f.rowid = m.fts_rowid ORDER BY m.hash"});
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    return res.out;
  };
  build(*repo_);
  auto twin = NewStore("twin");
  ASSERT_TRUE(twin);
  build(*twin);
  ASSERT_TRUE(Internals::RefreshTouched(*repo_, repo_->DB(),
                                        detail::Touched(touched.begin(), touched.end())));
  for (const std::string& h : touched) ASSERT_TRUE(Internals::RefreshFts(*twin, twin->DB(), h));
  EXPECT_EQ(rows(*repo_), rows(*twin));
  // The four adds took ids 1 to 4. In turn, a gives up 1 and gets 5, c gives up 3 and gets 6, and
  // e just loses 4. Had all three rows gone first, 2 would be the highest left and a would get 3.
  EXPECT_EQ(rows(*repo_), H('a') + "|5|a.txt||k 1 k 2\n" + H('b') + "|2|b.txt||\n" + H('c') +
                              "|6|c.txt|blue red|\n");
}

}  // namespace
}  // namespace kestrune::repo
