/*
 * Runs user queries through SqlRun, SqlRunTo and SqlRunParquetTo against a small store and checks
 * the rows, the refusals and what is left behind. The JSON form has two paths, chosen by
 * LIRSO_JSON_COPY, so tests about results or side effects run once for each setting. Smaller tests
 * call the helpers below those entry points directly: the one-statement check, the rewriting of
 * wide numeric columns and the naming of temporary files. The last test uses two stores, one
 * following a table of the other.
 */
#include "engine/lake/tables/sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/lake/tables/follow.h"
#include "engine/lake/tables/sql_internal.h"
#include "engine/lake/testing/sql_fixture.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using zelt::testkit::ScopedEnv;

class SqlRunTest : public testing::SqlTest {
 protected:
  // Splits t over two members, v = 0, 1, 2 and v = 3, 4, so a query has to read both to see the
  // five rows.
  void SetUp() override {
    SqlTest::SetUp();
    Table(*repo_, "t.table", {Member(*repo_, "SELECT range::INTEGER AS v FROM range(3)"),
                              Member(*repo_, "SELECT range::INTEGER + 3 AS v FROM range(2)")});
  }
  // Joins the pieces the writer is handed into one body. A failed run is recorded as a test
  // failure without ending the test, and whatever arrived before it is returned.
  std::string ParquetOf(const std::string& sql) {
    std::string body;
    auto ran = SqlRunParquetTo(*repo_, sql, [&body](std::string_view b) -> base::Result<void> {
      body.append(b);
      return base::Ok();
    });
    EXPECT_TRUE(ran) << ran.error().Text();
    return body;
  }
};

TEST_F(SqlRunTest, BothJSONPathsGiveEqualValidRows) {
  // These values are where two JSON writers can easily differ: 2^64 - 1 and 2^100 do not fit a
  // signed 64-bit integer, big is 2^53 + 1, which a double cannot hold, ctl needs escapes, and NaN
  // and infinity have no JSON number.
  const std::string sql =
      "SELECT v, 18446744073709551615::UBIGINT AS ub, (2::HUGEINT ** 100)::HUGEINT AS hi, "
      "9007199254740993::BIGINT AS big, 123.45::DECIMAL(5,2) AS dec, 'a' || chr(1) || chr(10) || '\"b' AS ctl, "
      "NULL::INTEGER[] AS nl, '{\"k\": [1, 2]}'::JSON AS js, [1, 2, 3] AS lst, DATE '2024-01-02' AS d, "
      "'NaN'::DOUBLE AS nan, '-inf'::DOUBLE AS inf, [1.5, 'inf'::DOUBLE] AS dl, 0.1::DOUBLE AS x "
      "FROM t ORDER BY v";
  std::map<std::string, std::string> bodies;
  for (const char* copy : {"", "0"}) {
    // The empty entry passes no value for the variable, which gives the default path; "0" gives
    // the streamed one.
    ScopedEnv env("LIRSO_JSON_COPY", *copy ? std::optional<std::string>(copy) : std::nullopt);
    auto out = SqlRun(*repo_, sql, true);
    ASSERT_TRUE(out) << out.error().Text();
    bodies[copy] = *out;
  }
  json copied, streamed;
  // Parsing is a check of its own: the parser throws on a raw control character or a bare nan, so
  // a body with either fails here.
  ASSERT_NO_THROW(copied = json::parse(bodies[""])) << bodies[""];
  ASSERT_NO_THROW(streamed = json::parse(bodies["0"])) << bodies["0"];
  EXPECT_EQ(copied, streamed) << bodies[""] << "\n---\n" << bodies["0"];
  ASSERT_EQ(copied.size(), 5u);
  const json& row = copied[0];
  // Wide integers and decimals come as text, which keeps all their digits, while a BIGINT such as
  // big stays a number.
  EXPECT_EQ(row["ub"], "18446744073709551615");
  EXPECT_EQ(row["hi"], "1267650600228229401496703205376");
  EXPECT_EQ(row["dec"], "123.45");
  EXPECT_EQ(row["big"], 9007199254740993LL);
  EXPECT_EQ(row["ctl"], "a\x01\n\"b");
  EXPECT_TRUE(row["nl"].is_null());
  EXPECT_EQ(row["js"], json::parse("{\"k\": [1, 2]}"));
  EXPECT_EQ(row["lst"], json::parse("[1, 2, 3]"));
  EXPECT_EQ(row["d"], "2024-01-02");
  EXPECT_TRUE(row["nan"].is_null());
  EXPECT_TRUE(row["inf"].is_null());
  EXPECT_EQ(row["dl"], json::parse("[1.5, null]"));
  // The equality on big is not enough: had a body held 9007199254740993.0, it would parse to a
  // double and the integer would be converted to one for the comparison, both becoming
  // 9007199254740992. The digits are therefore looked for in the text itself.
  for (const auto& [copy, body] : bodies) EXPECT_THAT(body, HasSubstr("9007199254740993")) << "LIRSO_JSON_COPY=" << copy;
}

TEST_F(SqlRunTest, ParquetFormReadsBackToTheSameRows) {
  // This query ends in a semicolon and the direct one below does not; both have to pass as one
  // statement and give the same rows.
  const std::string body = ParquetOf("SELECT v, v * 2 AS w FROM t ORDER BY v;");
  ASSERT_TRUE(body.starts_with("PAR1"));
  const std::string file = tmp_ + "/back.parquet";
  ASSERT_TRUE(base::WriteFile(file, body));
  auto back = duckJSON(kInProc, {}, "SELECT * FROM read_parquet(" + SqlLiteral(file) + ")");
  ASSERT_TRUE(back) << back.error().Text();
  auto direct = SqlRun(*repo_, "SELECT v, v * 2 AS w FROM t ORDER BY v", true);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(*back, json::parse(*direct));
  EXPECT_EQ(back->size(), 5u);
}

TEST_F(SqlRunTest, SeveralStatementsAreRefusedBeforeAnyRun) {
  // Any run would fail for want of this program.
  ScopedEnv runner("LIRSO_DUCKDB", tmp_ + "/no-such-duckdb");
  // The second text has one semicolon inside quotes and one between statements, so neither
  // counting semicolons nor ignoring them all gives the right answer for the right reason.
  for (const char* sql : {"SELECT 1; SELECT 2", "SELECT ';'; SELECT 2 -- x"}) {
    auto parquet = SqlRunParquetTo(*repo_, sql, [](std::string_view) { return base::Ok(); });
    ASSERT_FALSE(parquet) << sql;
    EXPECT_EQ(parquet.error().Text(), "several statements: one query per request");
    auto rows = SqlRun(*repo_, sql, true);
    ASSERT_FALSE(rows) << sql;
    EXPECT_EQ(rows.error().Text(), "several statements: one query per request");
  }
}

TEST(OneStatement, DuckDBsParserDecides) {
  struct Case {
    const char* sql;
    const char* err;  // a part of the failure; null for one statement
  } cases[] = {
      {"SELECT 1;", nullptr},
      {"  SELECT ';' AS x ;; ", nullptr},
      {"SELECT $x$;$x$", nullptr},
      {"DESCRIBE SELECT 1", nullptr},
      {"EXPLAIN SELECT 1", nullptr},
      {"SELECT 1 x) TO '/tmp/out.csv' (FORMAT csv) --", "Parser Error"},
      // The escape string ends where this reading of quotes does not see it
      // end: only DuckDB's parser finds the second statement.
      {"SELECT E'\\''; SELECT 2", "several statements"},
      {"SELECT E'\\''; COPY (SELECT 1) TO 'x.csv'", "several statements"},
  };
  // The text with "x) TO" would close the parenthesis of a COPY put around it and add a target of
  // its own. Parsed by itself it is no statement, so it must fail with the parser's error and not
  // as several statements.
  for (const Case& c : cases) {
    const std::string sql = c.sql;
    auto got = oneStatement(sql);
    if (c.err == nullptr) {
      EXPECT_TRUE(got) << sql << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << sql;
      EXPECT_THAT(got.error().Text(), HasSubstr(c.err)) << sql;
    }
  }
  // DuckDB reads a statement only up to a NUL byte.
  auto nul = oneStatement(std::string("SELECT 1\0 x", 11));
  // The length 11 is passed because a plain C string would end at the NUL: eight characters of
  // query, the NUL and two more.
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "query text holds a NUL byte");
}

TEST_F(SqlRunTest, UserSQLStaysInsideItsSandbox) {
  // The folder is made first, so that a COPY into it cannot fail merely because the folder is
  // absent.
  const std::string outside = tmp_ + "/outside";
  ASSERT_TRUE(base::MkdirAll(outside));
  const std::string blobs = repo_->Root() + "/blobs";
  const std::string config = repo_->Root() + "/config.json";
  struct Case {
    std::string sql;
    bool parquet;
  } cases[] = {
      {"SELECT 1 x) TO '" + outside + "/a.csv' (FORMAT csv) --", true},
      {"SELECT 1 x) TO '" + blobs + "/a.csv' (FORMAT csv) --", true},
      {"SELECT * FROM read_text('" + config + "')", false},
      {"SELECT * FROM read_text('" + config + "')", true},
      {"SELECT * FROM read_text('" + blobs + "/../config.json')", false},
      {"SELECT * FROM read_csv('/etc/passwd')", false},
      {"COPY (SELECT 1) TO '" + outside + "/b.csv'", false},
      {"SELECT E'\\''; COPY (SELECT 1) TO '" + blobs + "/b.csv'", false},
      {"SET enable_external_access=true", false},
      {"SET allowed_directories=['/']", false},
  };
  // Both JSON paths get the whole list, since each runs the user's text in its own way; the
  // Parquet cases simply run twice.
  for (const char* copy : {"", "0"}) {
    ScopedEnv env("LIRSO_JSON_COPY", *copy ? std::optional<std::string>(copy) : std::nullopt);
    for (const Case& c : cases) {
      std::string body;
      const Writer into = [&body](std::string_view b) -> base::Result<void> {
        body.append(b);
        return base::Ok();
      };
      auto ran = c.parquet ? SqlRunParquetTo(*repo_, c.sql, into) : SqlRunTo(*repo_, c.sql, true, into);
      EXPECT_FALSE(ran) << c.sql << " gave " << body;
      // A refusal can quote what it read, so the error text is searched for the store's private
      // key along with any rows already written.
      const std::string said = body + (ran ? std::string() : ran.error().Text());
      EXPECT_THAT(said, Not(HasSubstr(repo_->Config().PrivateKey))) << c.sql;
    }
  }
  // A statement may report failure after it has created its target, so the files themselves are
  // looked for too.
  for (const std::string& f : {outside + "/a.csv", outside + "/b.csv", blobs + "/a.csv", blobs + "/b.csv"}) {
    EXPECT_FALSE(base::FileExists(f)) << f;
  }
  // The tables still answer, in every form.
  for (bool json : {true, false}) {
    // The refusals must not come from a store that answers nothing: t still has to give its 3 + 2
    // = 5 rows.
    auto n = SqlRun(*repo_, "SELECT count(*) AS n FROM t", json);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_THAT(*n, HasSubstr("5"));
  }
  EXPECT_TRUE(ParquetOf("SELECT * FROM t").starts_with("PAR1"));
}

TEST_F(SqlRunTest, NothingAStatementLeavesReachesTheNextCallersStatement) {
  // Each statement may run or be refused; either way the probe after it must
  // answer as it did before it.
  struct Case {
    // The statement that tries to leave something, and the query that would show it. For the
    // replaced view t, the probe gives n = 5 and s = 0 + 1 + 2 + 3 + 4 = 10, against 1 and 42 if
    // the view stayed. For default_order it gives v = 0, against 4 if DESC stayed.
    const char* leave;
    const char* probe;
  } cases[] = {
      {"CREATE MACRO leftover() AS 42", "SELECT leftover() AS v"},
      {"CREATE TEMPORARY MACRO leftover() AS 42", "SELECT leftover() AS v"},
      {"CREATE VIEW leftover AS SELECT 42 AS v", "SELECT v FROM leftover"},
      {"CREATE OR REPLACE VIEW t AS SELECT 42 AS v", "SELECT count(*) AS n, sum(v) AS s FROM t"},
      {"CREATE TABLE leftover AS SELECT 42 AS v", "SELECT v FROM leftover"},
      {"CREATE TEMP TABLE leftover AS SELECT 42 AS v", "SELECT v FROM leftover"},
      {"CREATE SEQUENCE leftover START 42", "SELECT nextval('leftover') AS v"},
      {"CREATE SCHEMA leftover", "SELECT count(*) AS n FROM duckdb_schemas() WHERE schema_name = 'leftover'"},
      {"CREATE TYPE leftover AS ENUM ('a')", "SELECT 'a'::leftover AS v"},
      {"SET default_order = 'DESC'", "SELECT v FROM t ORDER BY v LIMIT 1"},
      {"SET VARIABLE leftover = 42", "SELECT getvariable('leftover') AS v"},
      {"PRAGMA default_order = 'DESC'", "SELECT v FROM t ORDER BY v LIMIT 1"},
      {"ATTACH ':memory:' AS leftover", "SELECT count(*) AS n FROM duckdb_databases() WHERE database_name = 'leftover'"},
      {"PREPARE leftover AS SELECT 42 AS v", "EXECUTE leftover"},
  };
  struct Outcome {
    bool ok;
    std::string said;
  };
  const auto run = [this](const std::string& sql) {
    auto out = SqlRun(*repo_, sql, true);
    // A failure is kept as an outcome like a success, because many probes are expected to fail
    // both before and after.
    return out ? Outcome{true, *out} : Outcome{false, out.error().Text()};
  };
  for (const char* copy : {"", "0"}) {
    ScopedEnv env("LIRSO_JSON_COPY", *copy ? std::optional<std::string>(copy) : std::nullopt);
    for (const Case& c : cases) {
      // The baseline is taken anew for each case and path, so the comparison does not rest on what
      // an earlier case did.
      const Outcome before = run(c.probe);
      (void)run(c.leave);
      const Outcome after = run(c.probe);
      EXPECT_EQ(after.ok, before.ok) << c.leave << " then " << c.probe << ": " << after.said;
      // Rows are compared as parsed JSON, and just when both probes ran; where both failed, equal
      // ok flags suffice and the error texts may differ.
      if (before.ok && after.ok) {
        EXPECT_EQ(json::parse(after.said), json::parse(before.said)) << c.leave;
      }
      // Most cases plant the number 42, so its appearance in rows or in an error betrays a
      // leftover even when the comparison above did not apply.
      EXPECT_THAT(after.said, Not(HasSubstr("42"))) << c.leave << " then " << c.probe;
    }
  }
}

TEST_F(SqlRunTest, ACopyThatTimedOutIsNotRunAgain) {
  const std::string record = tmp_ + "/record";
  ScopedEnv runner("LIRSO_DUCKDB", FAKE_DUCKDB_PATH);
  ScopedEnv rec("FAKE_DUCKDB_RECORD", record);
  // Only the copy hangs: a streamed run after it would answer at once. The
  // time-out leaves the program, slow to start under load, time to record.
  ScopedEnv sleep("FAKE_DUCKDB_SLEEP", "600");
  // The delay applies to a script containing this text, which the streamed form does not have. A
  // second attempt by that path would turn the time-out into a success and fail the check on out.
  ScopedEnv slow("FAKE_DUCKDB_SLEEP_IF", "COPY (");
  ScopedEnv timeout("LIRSO_QUERY_TIMEOUT", "10");
  auto out = SqlRun(*repo_, "SELECT v FROM t", true);
  ASSERT_FALSE(out) << *out;
  EXPECT_THAT(out.error().Text(), HasSubstr("timed out after 10s"));
  auto script = base::ReadFile(record);
  ASSERT_TRUE(script) << script.error().Text();
  // The last run was the copy's own.
  EXPECT_THAT(*script, HasSubstr("COPY (SELECT v FROM t) TO"));
}

TEST(QuoteWideNumerics, WideColumnsBecomeTextInPlace) {
  // The raw string needs its own delimiter x, because the type decimal(4,1) followed by a quote
  // would end a plain one early.
  const json rows = json::parse(R"x([
    {"column_name": "a", "column_type": "INTEGER"},
    {"column_name": "b\"q", "column_type": "decimal(4,1)"},
    {"column_name": "c", "column_type": "UBIGINT"},
    {"column_name": "d", "column_type": "HUGEINT"},
    {"column_name": "e", "column_type": "UHUGEINT"},
    {"column_name": "f", "column_type": "BIGINT"}])x");
  // Columns a and f are not wide and stay out of the list, while the lower-case decimal is still
  // recognised. REPLACE keeps each column's name and place, and the quote inside b"q is doubled to
  // stay within the identifier.
  EXPECT_EQ(quoteWideNumerics(rows, "SELECT 1"),
            "SELECT * REPLACE (CAST(\"b\"\"q\" AS VARCHAR) AS \"b\"\"q\", CAST(\"c\" AS VARCHAR) AS \"c\", "
            "CAST(\"d\" AS VARCHAR) AS \"d\", CAST(\"e\" AS VARCHAR) AS \"e\") FROM (SELECT 1)");
  // With nothing to cast, the query comes back unwrapped, exactly as given.
  EXPECT_EQ(quoteWideNumerics(json::parse(R"([{"column_name": "a", "column_type": "BIGINT"}])"), "SELECT 1"),
            "SELECT 1");
}

TEST(TmpParquet, CountsInAPrivateFolder) {
  // The two calls run in this order, since each declarator is finished before the next begins; the
  // counter check at the end relies on it.
  const std::string a = TmpParquet("x"), b = TmpParquet("y");
  const auto dir = std::filesystem::path(a).parent_path();
  EXPECT_EQ(dir, std::filesystem::path(b).parent_path());
#ifndef _WIN32  // mode bits mean nothing there
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Read, write and search for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  const std::string pid = std::to_string(::getpid());
  const auto name = std::filesystem::path(a).filename().string();
  ASSERT_TRUE(name.starts_with("kestrune-x-" + pid + "-")) << name;
  // stoi stops at the first character that is no digit, so a rest of "7.parquet" gives 7.
  const int n = std::stoi(name.substr(("kestrune-x-" + pid + "-").size()));
  // The counter is shared by the prefixes: y takes the number right after x's and does not start a
  // count of its own.
  EXPECT_EQ(std::filesystem::path(b).filename().string(), fmt::format("kestrune-y-{}-{}.parquet", pid, n + 1));
}

// Store B lists the tables of store A, which holds their members.
class FollowedQueryTest : public testing::SqlTest {};

TEST_F(FollowedQueryTest, FollowedTablesAreFetchedOthersNamed) {
  // Declared before the store, and so destroyed after it, because the log callback holds
  // references to both lines and mu.
  std::vector<std::string> lines;
  std::mutex mu;
  auto b = repo::Init(tmp_ + "/b", "corvale", "b", {.Log = base::Logf([&](std::string_view l) {
                                                      std::lock_guard lk(mu);
                                                      lines.emplace_back(l);
                                                    })});
  ASSERT_TRUE(b) << b.error().Text();
  const std::string u1 = Member(*repo_, "SELECT 1 AS k");
  Table(*repo_, "T.table", {Member(*repo_, "SELECT range AS k FROM range(4)"), Member(*repo_, "SELECT 9 AS k")});
  Table(*repo_, "U.table", {u1, Member(*repo_, "SELECT 2 AS k")});
  Replicate(*repo_, **b);
  // Store B now holds one of U's two members. A table held in part must still be left out, for a
  // query over it would silently miss rows.
  ASSERT_TRUE((*b)->Files().ImportFile(*repo_->BlobPath(u1), "u1"));
  Serve(*repo_, **b, 7001);
  ASSERT_TRUE(SetFollow(**b, "T", true));

  // T has 4 + 1 = 5 rows in two members that B was not given by hand, so a count of 5 shows that
  // both were fetched for the query.
  auto n = SqlRun(**b, "SELECT count(*) AS n FROM T", true);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(json::parse(*n), json::parse(R"([{"n": 5}])"));
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(lines, ::testing::Contains("note: 1 table(s) not queryable here — members missing: U.table"));
  }
  auto u = SqlRun(**b, "SELECT * FROM U", true);
  ASSERT_FALSE(u);
  // The query itself fails with DuckDB's own unknown-table error; the reason, the members that are
  // missing, is told in the log line checked above.
  EXPECT_THAT(u.error().Text(), AllOf(HasSubstr("Table with name"), HasSubstr("does not exist")));
}

}  // namespace
}  // namespace kestrune::lake
