/*
 * Runs the counter and fold SQL in DuckDB on real Parquet files and checks the rows that come
 * back. A test writes its versions with Member, each call making one more file, and then Counters
 * or Fold queries a view over the files listed in members_. MemberFrom stores a fold's own result
 * as a further file, which lets a test read the base back together with later deltas. The last
 * test needs no files and compares generated SQL text only.
 */
#include "engine/lake/read/crdt_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/lake/read/delta_columns.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/sqltext/sqltext_internal.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

constexpr std::string_view kView = "things_collection";

// One stored version as a member row; null columns stay NULL.
struct Row {
  std::string id;
  std::int64_t ts = 0;
  bool deleted = false;
  json doc = json::object();
  json fv = nullptr;
  json cd = nullptr;
};

// NULL stays an unquoted keyword, so the column is really NULL; quoted, it would be the JSON text
// null. An empty object is stored as the text {} and is a case of its own.
std::string textOrNull(const json& v) { return v.is_null() ? "NULL" : SqlLiteral(v.dump()); }

// Members written by DuckDB as the write path and the folds write them, read
// through one view as the reads and folds do.
class CrdtTest : public ::testing::Test {
 protected:
  // Writes the rows as one more member.
  void Member(const std::vector<Row>& rows) {
    std::string values;
    for (const Row& r : rows) {
      // A copy, since a live version also carries its _id inside doc, while a deletion row keeps
      // the doc it was given.
      json doc = r.doc;
      if (!r.deleted) doc["_id"] = r.id;
      values += (values.empty() ? "" : ", ") + std::string("(") + SqlLiteral(r.id) + ", " + std::to_string(r.ts) +
                ", " + (r.deleted ? "true" : "false") + ", " + SqlLiteral(doc.dump()) + ", " + textOrNull(r.fv) +
                ", " + textOrNull(r.cd) + ")";
    }
    // The number is the count of files in use, not of files ever written: once members_ shrinks,
    // the next write takes a lower number and replaces the file of that name.
    const std::string path = dir_.Join("m" + std::to_string(members_.size()) + ".parquet");
    // The casts fix the column types even where a column is NULL in every row, so that the members
    // agree on them.
    Run({}, "COPY (SELECT _id::VARCHAR AS _id, _ts::BIGINT AS _ts, _deleted::BOOLEAN AS _deleted, doc::VARCHAR AS "
            "doc, _fv::VARCHAR AS _fv, _cd::VARCHAR AS _cd FROM (VALUES " +
                values + ") t(_id, _ts, _deleted, doc, _fv, _cd)) TO " + SqlLiteral(path) + " (FORMAT parquet)");
    members_.push_back(path);
  }

  // Writes the result of select over the view as one more member, as a
  // fold's COPY does.
  void MemberFrom(const std::string& select) {
    const std::string path = dir_.Join("m" + std::to_string(members_.size()) + ".parquet");
    Run(View(), "COPY (" + select + ") TO " + SqlLiteral(path) + " (FORMAT parquet)");
    members_.push_back(path);
  }

  // Built anew for each query, because its text holds the file list of that moment. Columns are
  // matched by name: a fold's output can have ix_price or lack _fv, and what a file lacks reads as
  // NULL.
  std::vector<std::string> View() const {
    return {"CREATE VIEW " + SqlIdent(kView) + " AS SELECT * FROM read_parquet([" + SqlFileList(members_) +
            "], union_by_name = true);"};
  }

  // A failed run is reported with its query and gives a null value, over which the loops in
  // Counters and Fold find no rows.
  json Run(const std::vector<std::string>& setup, const std::string& query) {
    auto out = runDuckTimed(kInProc, setup, query, true, std::chrono::seconds(0));
    EXPECT_TRUE(out) << out.error().Text() << "\n" << query;
    return out ? json::parse(lastJSONResult(*out), nullptr, false) : json();
  }

  // Each document's counter values as the reads patch them in.
  std::map<std::string, json> Counters(const std::vector<std::string>& fields) {
    // The join starts from the distinct ids, so a document with no row in __cnt still gets an
    // object, its counters filled with 0 by the COALESCE in it.
    auto [cte, object] = counterSql(kView, fields);
    const json rows = Run(View(), "WITH " + cte + " SELECT d._id, " + object +
                                      "::VARCHAR AS counts FROM (SELECT DISTINCT _id FROM " + SqlIdent(kView) +
                                      ") d LEFT JOIN __cnt c ON d._id = c._id");
    std::map<std::string, json> out;
    for (const json& r : rows) out[r["_id"]] = json::parse(r["counts"].get<std::string>());
    return out;
  }

  // The rows of a fold source, by _id, the JSON text columns decoded.
  std::map<std::string, json> Fold(const std::string& select) {
    std::map<std::string, json> out;
    for (json r : Run(View(), select)) {
      for (const char* k : {"doc", "_fv", "_cd"}) {
        // The contains test comes first because r[k] would insert a missing key as null, and a
        // test could then no longer tell that a fold wrote no _fv column.
        if (r.contains(k) && r[k].is_string()) r[k] = json::parse(r[k].get<std::string>());
      }
      out[r["_id"]] = r;
    }
    return out;
  }

  zelt::testkit::TempDir dir_{"crdt-test"};
  std::vector<std::string> members_;
};

// Marks a row's counts as deltas; the base rows in these tests carry "~ts" instead.
json cd(json deltas) {
  deltas["~n"] = "0123456789ab";
  return deltas;
}

// The document two adds 1 and 1 to 2. del loses the 3 from before its delete at 20 and keeps the
// later 5. names adds 2 and -0.5 to 1.5, and its text value for hits counts as 0.
TEST_F(CrdtTest, CountersSumDeltasAfterTheLastDeleteAndTheNewestBase) {
  const std::string odd = "it's \"odd\"";
  Member({
      {.id = "two", .ts = 10, .cd = cd({{"hits", 1}})},
      {.id = "del", .ts = 10, .cd = cd({{"hits", 3}})},
      {.id = "based", .ts = 30, .cd = {{"hits", 4}, {"~ts", 50}}},
      {.id = "none", .ts = 10, .cd = json::object()},
      {.id = "names", .ts = 10, .cd = cd({{odd, 2}, {"hits", "x"}})},
  });
  // Of the two bases of based the one stamped 100 wins, with 7. The stamp, not that row's _ts of
  // 40, is the cut: the delta at 90 is already inside, the one at 110 adds 2, which makes 9.
  Member({
      {.id = "two", .ts = 20, .cd = cd({{"hits", 1}})},
      {.id = "del", .ts = 20, .deleted = true},
      {.id = "del", .ts = 30, .cd = cd({{"hits", 5}})},
      {.id = "based", .ts = 40, .cd = {{"hits", 7}, {"~ts", 100}}},
      {.id = "based", .ts = 90, .cd = cd({{"hits", 1}})},
      {.id = "based", .ts = 110, .cd = cd({{"hits", 2}})},
      {.id = "names", .ts = 20, .cd = cd({{odd, -0.5}})},
  });
  const auto got = Counters({"hits", odd});
  const std::map<std::string, json> want = {
      {"two", {{"hits", 2}, {odd, 0}}},  {"del", {{"hits", 5}, {odd, 0}}},
      {"based", {{"hits", 9}, {odd, 0}}}, {"none", {{"hits", 0}, {odd, 0}}},
      {"names", {{"hits", 0}, {odd, 1.5}}},
  };
  EXPECT_EQ(got, want);
}

// For x, the key a has versions 100, 100 and 300 and b has 100, 200 and 100, so a comes from the
// last row and b from the middle one, though no single row holds both values.
TEST_F(CrdtTest, FieldMergeKeepsTheNewestVersionOfEachKey) {
  Member({
      {.id = "x", .ts = 100, .doc = {{"a", 0}, {"b", 0}}, .fv = {{"_id", 100}, {"a", 100}, {"b", 100}}},
      {.id = "r", .ts = 100, .doc = {{"keep", 1}, {"gone", 1}}, .fv = {{"_id", 100}, {"keep", 100}, {"gone", 100}}},
      {.id = "t", .ts = 100, .doc = {{"a", 1}}, .fv = {{"_id", 100}, {"a", 100}}},
      {.id = "u", .ts = 100, .doc = {{"a", 1}, {"old", 1}}},
      // Keys no JSON path can name, values nested and null; no _fv at all.
      {.id = "q", .ts = 100, .doc = {{"a\"b", 1}, {"", {{"n", {1, nullptr}}}}, {"z", nullptr}, {"w\\", "v"}}},
  });
  // The first row of u has no _fv, so its keys count as version 100 and fall to the delete at 150.
  // Only a is written again, at 200.
  Member({
      // Node B changed b at 200, node A changed a at 300: both survive.
      {.id = "x", .ts = 200, .doc = {{"a", 0}, {"b", 2}}, .fv = {{"_id", 100}, {"a", 100}, {"b", 200}}},
      {.id = "x", .ts = 300, .doc = {{"a", 1}, {"b", 0}}, .fv = {{"_id", 100}, {"a", 300}, {"b", 100}}},
      // An update that removed a field: the field stays.
      {.id = "r", .ts = 200, .doc = {{"keep", 2}}, .fv = json::object()},
      {.id = "t", .ts = 200, .deleted = true},
      {.id = "u", .ts = 150, .deleted = true},
      {.id = "u", .ts = 200, .doc = {{"a", 2}}, .fv = {{"_id", 200}, {"a", 200}}},
  });
  const auto got = Fold(fieldMergeSrc(kView, {}));
  // x, r, u and q remain; t has nothing newer than its delete.
  ASSERT_EQ(got.size(), 4u) << json(got).dump();
  EXPECT_FALSE(got.contains("t"));
  EXPECT_EQ(got.at("x")["doc"], json({{"_id", "x"}, {"a", 1}, {"b", 2}}));
  EXPECT_EQ(got.at("x")["_fv"], json({{"_id", 100}, {"a", 300}, {"b", 200}}));
  // The folded row takes the newest _ts of its versions, even though b came from the row at 200.
  EXPECT_EQ(got.at("x")["_ts"], 300);
  EXPECT_EQ(got.at("x")["_deleted"], false);
  EXPECT_EQ(got.at("r")["doc"], json({{"_id", "r"}, {"keep", 2}, {"gone", 1}}));
  EXPECT_EQ(got.at("r")["_ts"], 200);
  // Fields not written again after the delete went with it.
  EXPECT_EQ(got.at("u")["doc"], json({{"_id", "u"}, {"a", 2}}));
  // A key whose value is null is still a key: z must stay, with a version of its own.
  EXPECT_EQ(got.at("q")["doc"],
            json({{"_id", "q"}, {"a\"b", 1}, {"", {{"n", {1, nullptr}}}}, {"z", nullptr}, {"w\\", "v"}}));
  EXPECT_EQ(got.at("q")["_fv"], json({{"_id", 100}, {"a\"b", 100}, {"", 100}, {"z", 100}, {"w\\", 100}}));
}

// The columns a fold adds pass through every source, and the base it writes
// reads back with the deltas that come after it.
TEST_F(CrdtTest, CounterFoldsWriteTotalsThatLaterDeltasAddTo) {
  // The fragments are pasted in as they are, so the order needs its leading blank.
  const FoldColumns extra{.cols = ixColsSQL({"price"}), .geo = "", .order = " ORDER BY _ts"};
  struct Case {
    const char* name;
    bool merge;
  } cases[] = {{"counters only", false}, {"field merge with counters", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // File numbers start again at 0, so each case overwrites the files of the one before.
    members_.clear();
    const json fv = c.merge ? json{{"_id", 10}, {"price", 10}} : json();
    // Both cases fold the same rows and differ only in _fv. The counters of a add up to 1 + 2 = 3,
    // while gone loses its 4 to the delete at 20.
    Member({
        {.id = "a", .ts = 10, .doc = {{"price", "12"}}, .fv = fv, .cd = cd({{"hits", 1}})},
        {.id = "b", .ts = 10, .doc = {{"price", 1}}, .fv = fv, .cd = json::object()},
        {.id = "gone", .ts = 10, .fv = fv, .cd = cd({{"hits", 4}})},
    });
    Member({
        {.id = "a", .ts = 20, .doc = {{"price", 3}}, .fv = c.merge ? json{{"_id", 10}, {"price", 20}} : json(),
         .cd = cd({{"hits", 2}})},
        {.id = "gone", .ts = 20, .deleted = true},
    });
    const std::int64_t foldMs = 1000;
    const std::string src = c.merge ? fieldMergeCounterSrc(kView, {"hits"}, foldMs, extra)
                                    : counterFoldSrc(kView, {"hits"}, foldMs, extra);
    const auto got = Fold(src);
    ASSERT_EQ(got.size(), 2u) << json(got).dump();
    EXPECT_EQ(got.at("a")["doc"], json({{"_id", "a"}, {"price", 3}}));
    EXPECT_EQ(got.at("a")["_ts"], 20);
    EXPECT_EQ(got.at("a")["_cd"], json({{"hits", 3.0}, {"~ts", foldMs}}));
    EXPECT_EQ(got.at("a")["ix_price"], 3.0);
    // A document that never counted still gets a stamped base. The JSON library compares integers
    // and floats by value, so 0 also matches 0.0.
    EXPECT_EQ(got.at("b")["_cd"], json({{"hits", 0}, {"~ts", foldMs}}));
    EXPECT_EQ(got.at("b").contains("_fv"), c.merge);

    // The base replaces what it folded; a delta from before the fold (late
    // by replication) stays inside it, a newer one adds.
    MemberFrom(src);
    // Only after MemberFrom has read the old files may they leave the list. One entry remains, the
    // base in m2, so the next Member writes m1 and does not touch it.
    members_.erase(members_.begin(), members_.end() - 1);
    Member({{.id = "a", .ts = 900, .doc = {{"price", 3}}, .fv = fv, .cd = cd({{"hits", 5}})},
            {.id = "a", .ts = 1100, .doc = {{"price", 3}}, .fv = fv, .cd = cd({{"hits", 1}})}});
    // The base holds 3 at stamp 1000; the 5 from 900 is left out and the 1 from 1100 is added.
    EXPECT_EQ(Counters({"hits"}).at("a"), json({{"hits", 4.0}}));
  }
}

// Two escapes are stacked: the JSON path puts a backslash before a double quote or backslash, then
// the SQL literal doubles single quotes. The columns are numbered __c0, __c1 and so on, so a
// counter's name never has to serve as an identifier.
TEST(CrdtSql, CounterNamesAreEscapedInPathAndLiteral) {
  auto [cte, patch] = counterSql("v_collection", {"a'b", "c\"d", "e\\f"});
  EXPECT_THAT(cte, HasSubstr(R"(json_extract(r._cd::JSON, '$."a''b"') AS DOUBLE)) AS __c0)"));
  EXPECT_THAT(cte, HasSubstr(R"(json_extract(r._cd::JSON, '$."c\"d"') AS DOUBLE)) AS __c1)"));
  EXPECT_THAT(cte, HasSubstr(R"(json_extract(r._cd::JSON, '$."e\\f"') AS DOUBLE)) AS __c2)"));
  // Here the names are plain SQL literals and not paths, so only the single quote is doubled.
  EXPECT_EQ(patch, R"(json_object('a''b', COALESCE(c.__c0, 0), 'c"d', COALESCE(c.__c1, 0), 'e\f', COALESCE(c.__c2, 0)))");
}

}  // namespace
}  // namespace kestrune::lake
