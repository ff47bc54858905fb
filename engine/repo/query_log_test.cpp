/*
 * Drives the query log through a real store and checks what comes back, both as records and as raw
 * column values. Log writes a record through QueryLog and All reads the rows back newest first, so
 * table-driven tests match case i against the row counted from the other end. The two settings are
 * read from the environment on every call, so a ScopedEnv placed before a write governs that write
 * without reopening the store. Redaction runs inside LogQuery, so those tests look only at the
 * stored text.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/repo/clock_internal.h"
#include "engine/repo/repo_internal.h"
#include "engine/repo/testing/store.h"
#include "tests/support/scoped_env.h"

namespace kestrune::repo {
namespace {

using testing::StoreTest;
using zelt::testkit::ScopedEnv;

class QueryLogTest : public StoreTest {
 protected:
  // Started is fixed at a non-zero value because LogQuery replaces 0 with the current time. Only
  // the statement and the failure text vary between calls.
  void Log(std::string sql, std::string err = {}) {
    repo_->QueryLog().LogQuery({.Started = 1000,
                     .Secs = 0.5,
                     .SQL = std::move(sql),
                     .Rows = 3,
                     .Err = std::move(err),
                     .Origin = "ui"});
  }
  // 5000 is the largest limit Queries accepts; 5001 would fall back to 200 and hide rows. A failed
  // listing is reported here and read as empty, so a caller that asserts a size stops there.
  std::vector<QueryRecord> All() {
    auto q = repo_->QueryLog().Queries(5000);
    EXPECT_TRUE(q) << q.error().Text();
    return q ? *q : std::vector<QueryRecord>{};
  }
};

TEST(QueryLog, SettingsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t keep, chars;
  };
  // The same text goes to both variables, whose parsing differs only in the minimum: 0 is a valid
  // keep, but below the minimum of 1 for the length, which falls back to 4000. A number must use
  // up the whole trimmed text, so "5x" and "1.5" give the default, as does the twenty-digit value,
  // which overflows 64 bits.
  const std::vector<Case> cases = {
      {std::nullopt, 2000, 4000},
      {"", 2000, 4000},
      {"  ", 2000, 4000},
      {"10", 10, 10},
      {" 12\t", 12, 12},
      {"+7", 7, 7},
      {"0", 0, 4000},
      {"-3", 2000, 4000},
      {"abc", 2000, 4000},
      {"5x", 2000, 4000},
      {"1.5", 2000, 4000},
      {"99999999999999999999", 2000, 4000},
  };
  for (const auto& c : cases) {
    ScopedEnv keep("LIRSO_QUERYLOG_KEEP", c.value);
    ScopedEnv chars("LIRSO_QUERYLOG_SQL_CHARS", c.value);
    EXPECT_EQ(QueryLogKeep(), c.keep) << c.value.value_or("(unset)");
    EXPECT_EQ(queryLogSQLChars(), c.chars) << c.value.value_or("(unset)");
  }
}

TEST_F(QueryLogTest, RecordsAndListsNewestFirst) {
  // Taken before the write so that the start time filled in by LogQuery can be bounded from both
  // sides.
  const std::int64_t before = nowMillis();
  repo_->QueryLog().LogQuery({.SQL = "SELECT 1", .Rows = 1, .Origin = "ui"});
  repo_->QueryLog().LogQuery({.Started = 42,
                   .Secs = 1.25,
                   .SQL = "SELECT * FROM t",
                   .Rows = 7,
                   .Scattered = true,
                   .Participants = {{.Name = "self", .Members = 2, .Secs = 0.5},
                                    {.Name = "peer",
                                     .Members = 1,
                                     .Secs = 0.75,
                                     .Err = "gone",
                                     .InRows = 9,
                                     .Basis = "rate"}},
                   .Err = "partly failed",
                   .Origin = "ui"});
  const auto got = All();
  ASSERT_EQ(got.size(), 2u);
  const QueryRecord& scattered = got[0];
  EXPECT_GT(scattered.ID, got[1].ID);
  EXPECT_EQ(scattered.Started, 42);
  EXPECT_TRUE(scattered.Scattered);
  ASSERT_EQ(scattered.Participants.size(), 2u);
  EXPECT_EQ(scattered.Participants[1].Err, "gone");
  EXPECT_EQ(scattered.Participants[1].InRows, 9);
  EXPECT_EQ(scattered.Participants[1].Basis, "rate");
  // The dump is compared as exact text, so key order matters as well as content; the ordered JSON
  // type keeps the order in which to_json sets the keys. The first participant shows that an empty
  // err, zero inRows and empty basis are omitted.
  EXPECT_EQ(
      nlohmann::ordered_json(scattered).dump(),
      R"({"id":)" + std::to_string(scattered.ID) +
          R"(,"started":42,"secs":1.25,"sql":"SELECT * FROM t","rows":7,"scattered":true,)"
          R"("participants":[{"name":"self","members":2,"secs":0.5},)"
          R"({"name":"peer","members":1,"secs":0.75,"err":"gone","inRows":9,"basis":"rate"}],)"
          R"("err":"partly failed","origin":"ui"})");
  // The stored participants leave out what the listing leaves out.
  EXPECT_EQ(Value(*repo_, "SELECT participants FROM query_log ORDER BY id DESC LIMIT 1"),
            R"([{"name":"self","members":2,"secs":0.5},)"
            R"({"name":"peer","members":1,"secs":0.75,"err":"gone","inRows":9,"basis":"rate"}])");

  const QueryRecord& local = got[1];
  EXPECT_GE(local.Started, before);  // a start of 0 is logged as now
  EXPECT_LE(local.Started, nowMillis());
  EXPECT_FALSE(local.Scattered);
  const auto j = nlohmann::ordered_json(local);
  EXPECT_FALSE(j.contains("participants"));
  EXPECT_FALSE(j.contains("err"));
  // Without participants the column holds an empty text, not "[]", and Queries then skips
  // decoding.
  EXPECT_EQ(Value(*repo_, "SELECT participants FROM query_log ORDER BY id LIMIT 1"), "");
}

TEST_F(QueryLogTest, UnreadableStoredValuesReadAsEmpty) {
  // Inserted directly, since LogQuery would not write such values. The participants are valid
  // JSON, but a number in name makes the conversion to a string throw, and DecodeParts then
  // returns an empty list.
  ASSERT_TRUE(repo_->DB().Exec(
      "INSERT INTO query_log (started, secs, sql, rows, scattered, participants, err, origin) "
      "VALUES (1, 0, 'x', 0, 2, '[{\"name\": 5}]', NULL, NULL)"));
  const auto got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Scattered);  // only a stored 1 is scattered
  EXPECT_TRUE(got[0].Participants.empty());
  EXPECT_EQ(got[0].Err, "");
  EXPECT_EQ(got[0].Origin, "");
}

TEST_F(QueryLogTest, LongTextsAreCutAtACharacterBoundary) {
  ScopedEnv chars("LIRSO_QUERYLOG_SQL_CHARS", "10");
  struct Case {
    std::string sql, stored;
  };
  // The limit counts bytes, and the ellipsis is added after the cut, so a stored text can exceed
  // it. "SELECT '" takes 8 bytes: with "_é" the two-byte letter would cover bytes 10 and 11, so 9
  // bytes stay; with "€€" the first three-byte sign would end at 11, so 8 stay.
  const std::vector<Case> cases = {
      {"SELECT 1+23", "SELECT 1+2…"},  // 11 bytes
      {"SELECT 1+2", "SELECT 1+2"},    // exactly 10
      {"SELECT 'é", "SELECT 'é"},      // 10 bytes, 9 characters
      // A character that a 10-byte cut would split goes whole.
      {"SELECT '_é", "SELECT '_…"},
      {"SELECT '€€", "SELECT '…"},
  };
  for (const auto& c : cases) Log(c.sql);
  const auto got = All();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rows come back newest first, so the first of five cases is at got[4].
    EXPECT_EQ(got[cases.size() - 1 - i].SQL, cases[i].stored) << cases[i].sql;
  }
}

TEST_F(QueryLogTest, KeepsTheSetNumberOfRows) {
  {
    ScopedEnv keep("LIRSO_QUERYLOG_KEEP", "3");
    // Each write trims ids up to the highest id minus 3; with ids 1 to 5, the last write leaves 3,
    // 4 and 5.
    for (int i = 1; i <= 5; ++i) Log("SELECT " + std::to_string(i));
    std::vector<std::string> sql;
    for (const auto& r : All()) sql.push_back(r.SQL);
    EXPECT_EQ(sql, (std::vector<std::string>{"SELECT 5", "SELECT 4", "SELECT 3"}));
  }
  {
    // A keep of 0 returns before both the insert and the trim, so earlier rows stay instead of
    // being cleared.
    ScopedEnv keep("LIRSO_QUERYLOG_KEEP", "0");
    Log("SELECT 6");
    EXPECT_EQ(All().size(), 3u);
    EXPECT_EQ(All()[0].SQL, "SELECT 5");
  }
}

TEST_F(QueryLogTest, DefaultKeepsTwoThousand) {
  ScopedEnv keep("LIRSO_QUERYLOG_KEEP", std::nullopt);
  // One write more than the default keeps, so exactly the first statement is trimmed.
  for (int i = 1; i <= 2001; ++i) Log("SELECT " + std::to_string(i));
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM query_log"), "2000");
  // min over no matching rows yields NULL, which shows that the row is gone.
  EXPECT_EQ(Value(*repo_, "SELECT min(sql) FROM query_log WHERE sql = 'SELECT 1'"), "NULL");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM query_log WHERE sql = 'SELECT 2'"), "1");

  struct Case {
    int limit;
    std::size_t rows;
  };
  // Limits outside 1 to 5000 become 200 rather than being clamped to the nearest bound; 5000 is
  // accepted and returns the 2000 rows there are.
  for (const Case& c : std::vector<Case>{{0, 200}, {-1, 200}, {5001, 200}, {1, 1}, {5000, 2000}}) {
    auto got = repo_->QueryLog().Queries(c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), c.rows) << "limit " << c.limit;
    EXPECT_EQ(got->front().SQL, "SELECT 2001");
  }
}

TEST_F(QueryLogTest, SecretsInStatementsAreNotKept) {
  struct Case {
    std::string sql, stored;
  };
  // A statement that creates a secret or names a key loses every string literal, which is why the
  // ATTACH path goes too. A SET of a secret setting loses its whole value, even a bare word, and
  // without a value stays unchanged. Replacements always get both quotes, so the unterminated
  // literal gains a closing one. Words inside literals or comments do not count, and each
  // statement is judged alone.
  const std::vector<Case> cases = {
      {"CREATE SECRET s3cred (TYPE s3, KEY_ID 'AKIAEXAMPLE', SECRET 'wJalrXUtnFEMI/K7MDENG')",
       "CREATE SECRET s3cred (TYPE s3, KEY_ID '[redacted]', SECRET '[redacted]')"},
      {"create or replace persistent secret x (type gcs, secret 'hush')",
       "create or replace persistent secret x (type gcs, secret '[redacted]')"},
      {"PRAGMA add_parquet_key('k0', 'MDEyMzQ1Njc4OTAxMjM0NQ==');",
       "PRAGMA add_parquet_key('[redacted]', '[redacted]');"},
      {"SET s3_secret_access_key = 'abc'", "SET s3_secret_access_key = '[redacted]'"},
      {"SET GLOBAL s3_session_token TO 'tok'", "SET GLOBAL s3_session_token TO '[redacted]'"},
      {"set azure_storage_connection_string='AccountKey=zz'",
       "set azure_storage_connection_string='[redacted]'"},
      {"SET s3_secret_access_key = bare_word ; SELECT 1",
       "SET s3_secret_access_key = '[redacted]' ; SELECT 1"},
      {"SET VARIABLE hf_token TO \"quoted\"", "SET VARIABLE hf_token TO '[redacted]'"},
      {"SET s3_access_key_id", "SET s3_access_key_id"},
      {"ATTACH 'enc.db' AS e (ENCRYPTION_KEY 'k3y')",
       "ATTACH '[redacted]' AS e (ENCRYPTION_KEY '[redacted]')"},
      {"CREATE SECRET (SECRET 'it''s')", "CREATE SECRET (SECRET '[redacted]')"},
      {R"(CREATE SECRET (SECRET E'a\'b', KEY_ID 'x'))",
       "CREATE SECRET (SECRET '[redacted]', KEY_ID '[redacted]')"},
      {"CREATE SECRET (SECRET $$dollar$$, KEY_ID $k$id$k$)",
       "CREATE SECRET (SECRET '[redacted]', KEY_ID '[redacted]')"},
      {"CREATE SECRET (SECRET 'unterminated", "CREATE SECRET (SECRET '[redacted]'"},
      {"SELECT 'keep'; CREATE SECRET (SECRET 'hide'); SELECT 'also kept'",
       "SELECT 'keep'; CREATE SECRET (SECRET '[redacted]'); SELECT 'also kept'"},
      // Nothing secret: kept as it was.
      {"SET s3_region = 'eu-west-1'", "SET s3_region = 'eu-west-1'"},
      {"SELECT 'CREATE SECRET' AS x, 'y'", "SELECT 'CREATE SECRET' AS x, 'y'"},
      {"SELECT 'a;b' -- CREATE SECRET (SECRET 'c')", "SELECT 'a;b' -- CREATE SECRET (SECRET 'c')"},
      {"SELECT * FROM read_parquet('x.parquet', encryption_config={footer_key: 'k0'})",
       "SELECT * FROM read_parquet('x.parquet', encryption_config={footer_key: 'k0'})"},
  };
  for (const auto& c : cases) Log(c.sql);
  const auto got = All();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[cases.size() - 1 - i].SQL, cases[i].stored) << cases[i].sql;
  }
}

TEST_F(QueryLogTest, ASecretIsNeitherKeptInTheFailureNorLeftHalfByTheCut) {
  // The 40-byte cut must come after redaction: 34 bytes precede the marker, so "[redac" is what
  // remains of it. Cutting first would leave only "wJalrX" as the removed text, and scrubbing the
  // failure text would then miss the rest of the secret.
  ScopedEnv chars("LIRSO_QUERYLOG_SQL_CHARS", "40");
  Log("CREATE SECRET s (TYPE s3, SECRET 'wJalrXUtnFEMIK7MDENGbPxRfiCY')",
      "Parser Error: syntax error at or near \"'wJalrXUtnFEMIK7MDENGbPxRfiCY'\"");
  const auto got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SQL, "CREATE SECRET s (TYPE s3, SECRET '[redac…");
  EXPECT_EQ(got[0].Err, "Parser Error: syntax error at or near \"'[redacted]'\"");
  // Searches both stored columns directly, independent of how Queries reads them.
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM query_log WHERE sql || err LIKE '%wJalr%'"), "0");
}

TEST_F(QueryLogTest, TheLogIsNeverAnOperation) {
  // An unchanged OpsHigh shows that logging a query adds no operation to the store.
  const std::int64_t before = repo_->OpsHigh();
  Log("SELECT 1");
  EXPECT_EQ(repo_->OpsHigh(), before);
}

}  // namespace
}  // namespace kestrune::repo
