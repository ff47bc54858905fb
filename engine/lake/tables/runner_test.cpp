/*
 * Checks both ways of running SQL, in the DuckDB engine in process and in a child program, here
 * the fake one named by FAKE_DUCKDB_PATH. The fixtures first put the environment variables that
 * steer a run into a known state, and a test then overrides what it needs with ScopedEnv for its
 * own scope. In-process tests judge by rows, files written through COPY and error texts;
 * command-line tests also read the record file in which the fake program leaves its pid, arguments
 * and script. The text helpers in detail are tested directly on strings. Many expectations compare
 * whole messages, so rewording an error in the runner fails tests here.
 */
#include "engine/lake/tables/runner.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/lake/tables/runner_internal.h"
#include "engine/util/base64.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using std::chrono::seconds;
using zelt::testkit::ScopedEnv;
using zelt::testkit::TempDir;

// A file that cannot be opened reads as an empty string, so a missing output file shows up as a
// failed comparison. Binary mode keeps line ends as they were written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ten thousand billion rows: minutes of work unless something stops it.
constexpr const char* kLongQuery = "SELECT sum(a.range * b.range) AS s FROM range(10000000) a, range(1000000) b";
// Holds for a limit of exactly one second, so tests comparing with it set LIRSO_QUERY_TIMEOUT to
// 1.
constexpr const char* kTimeoutText =
    "duckdb: timed out after 1s (set LIRSO_QUERY_TIMEOUT, in seconds, or 0 for no limit)";

// No caps unless a test sets them, so that scripts are what the test wrote.
class Runner : public ::testing::Test {
 protected:
  // These are set before a test's body runs and restored after it, so a ScopedEnv inside a test
  // nests within them and gives back these values at the end of its scope.
  ScopedEnv threads_{"LIRSO_DUCKDB_THREADS", std::nullopt};
  ScopedEnv memory_{"LIRSO_DUCKDB_MEMORY", std::nullopt};
  ScopedEnv rss_{"LIRSO_DUCKDB_RSS_MAX", "0"};
  // DuckRun takes no runner argument and goes by this variable; unset, it runs in process.
  ScopedEnv binary_{"LIRSO_DUCKDB", std::nullopt};
  TempDir dir_{"lake-runner"};
};

TEST_F(Runner, EnvironmentChoosesRunnerAndTimeout) {
  EXPECT_EQ(DuckdbBinary(), ":inproc:");
  {
    ScopedEnv e("LIRSO_DUCKDB", "");
    EXPECT_EQ(DuckdbBinary(), ":inproc:");
  }
  {
    // The blanks stay: the path is taken as it stands, unlike the time-out below, where " 20 "
    // counts as 20.
    ScopedEnv e("LIRSO_DUCKDB", " /opt/duckdb ");
    EXPECT_EQ(DuckdbBinary(), " /opt/duckdb ");
  }
  // Text that is not a whole number of zero or more falls back to 300, as "-5" and "1.5" do. Zero
  // is kept as zero, since it means no limit.
  struct Case {
    std::optional<std::string> value;
    long want;
  } cases[] = {{std::nullopt, 300}, {"0", 0}, {"abc", 300}, {"-5", 300}, {" 20 ", 20}, {"1.5", 300}};
  for (const auto& c : cases) {
    ScopedEnv e("LIRSO_QUERY_TIMEOUT", c.value);
    EXPECT_EQ(QueryTimeout().count(), c.want) << c.value.value_or("(unset)");
  }
  // Minutes and seconds are written out even when zero once a larger unit leads: 300 s gives 5m0s
  // and 3600 s gives 1h0m0s.
  EXPECT_EQ(detail::timeoutErr(seconds(300)).Text(), "duckdb: timed out after 5m0s (set LIRSO_QUERY_TIMEOUT, "
                                                     "in seconds, or 0 for no limit)");
  EXPECT_THAT(detail::timeoutErr(seconds(90)).Text(), HasSubstr("after 1m30s "));
  EXPECT_THAT(detail::timeoutErr(seconds(3600)).Text(), HasSubstr("after 1h0m0s "));
}

TEST(CliStmts, TranslatesDotCommands) {
  // Output sent to /dev/null adds no COPY, so the statement runs for its effect with its blanks
  // untouched. With a real path the trailing semicolons go, because they would end the statement
  // inside the parentheses: "SELECT 1 ;;" becomes "(SELECT 1 )". Quotes in the path are doubled,
  // and without .mode or .headers the file is csv with no header.
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {"muted statement kept", {".output /dev/null", " CREATE TABLE t (a INT) ", ".output"}, {" CREATE TABLE t (a INT) "}},
      {"csv copy",
       {".mode csv", ".headers off", ".output /tmp/out.csv", "SELECT 1;", ".output"},
       {"COPY (SELECT 1) TO '/tmp/out.csv' (FORMAT csv, HEADER false);"}},
      {"quote in path", {".output /tmp/it's.csv", "SELECT 1 ;;"}, {"COPY (SELECT 1 ) TO '/tmp/it''s.csv' (FORMAT csv, HEADER false);"}},
      {"json with headers", {".mode json", ".headers on", ".output x.json", "SELECT 2"}, {"COPY (SELECT 2) TO 'x.json' (FORMAT json, HEADER true);"}},
      {"empty mode keeps csv", {".mode", ".output y", "SELECT 3"}, {"COPY (SELECT 3) TO 'y' (FORMAT csv, HEADER false);"}},
      {"blanks dropped", {"", "  ", "SELECT 4"}, {"SELECT 4"}},
  };
  for (const auto& c : cases) {
    auto got = detail::cliStmts(c.in);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a good result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // An unknown dot command is an error and is not skipped, so a setup cannot silently lose a step
  // in process.
  EXPECT_EQ(detail::cliStmts({".timer on"}).error().Text(),
            "duckexec: no in-process equivalent for the CLI command \".timer\"");
  EXPECT_EQ(detail::cliStmts({".headers yes"}).error().Text(), "duckexec: .headers takes on or off, got \"yes\"");
}

TEST_F(Runner, InProcessRunsSetupQueryAndPost) {
  auto rows = duckJSON(":inproc:", {"CREATE TABLE t AS SELECT range AS a FROM range(3)"}, "SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->dump(), R"([{"a":0},{"a":1},{"a":2}])");

  // A query without rows must give an empty array, not a parse error over missing output.
  auto empty = duckJSON(":inproc:", {}, "SELECT 1 AS a WHERE false");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  auto box = runDuckTimed(":inproc:", {}, "SELECT 42 AS answer", false, seconds(0));
  ASSERT_TRUE(box) << box.error().Text();
  EXPECT_THAT(*box, HasSubstr("answer"));
  EXPECT_THAT(*box, HasSubstr("42"));

  // Setup dot commands write through COPY; post statements follow a good query.
  const std::string csv = dir_.Join("a.csv");
  const std::string after = dir_.Join("after.csv");
  std::string streamed;
  auto ok = runDuckStream(
      ":inproc:", {".mode csv", ".output " + csv, "SELECT 7 AS x;", ".output"}, "SELECT 1 AS one", true, seconds(0),
      [&streamed](std::string_view b) -> base::Result<void> {
        // Appends, because the output may arrive in more than one piece.
        streamed.append(b);
        return base::Ok();
      },
      {".output " + after, "SELECT 8 AS y", ".output"});
  ASSERT_TRUE(ok) << ok.error().Text();
  // The newline after the array belongs to the streamed output.
  EXPECT_EQ(streamed, "[{\"one\":1}]\n");
  EXPECT_EQ(readFile(csv), "7\n");
  // The post statements set no mode or headers of their own; csv without a header is also the
  // default, so this holds whether or not the setup's settings carry over.
  EXPECT_EQ(readFile(after), "8\n");

  // The column does not exist, so the query fails; the absent file then shows that the post
  // statements were not run.
  auto failed = runDuckStream(
      ":inproc:", {}, "SELECT nope", true, seconds(0), [](std::string_view) { return base::Ok(); },
      {".output " + dir_.Join("never.csv"), "SELECT 9", ".output"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("duckdb: "));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("never.csv")));

  EXPECT_TRUE(DuckRun("CREATE TABLE x (a INT)"));
  EXPECT_THAT(DuckRun("SELEC 1").error().Text(), StartsWith("duckdb: Parser Error"));
  EXPECT_THAT(runDuckTimed(":inproc:", {".timer on"}, "SELECT 1", false, seconds(0)).error().Text(),
              HasSubstr("CLI command \".timer\""));
}

TEST_F(Runner, InProcessTimeoutStopsQueryFallbackAndPost) {
  ScopedEnv timeout("LIRSO_QUERY_TIMEOUT", "1");
  const std::string post = dir_.Join("post.csv");
  for (bool json : {true, false}) {
    // The box path runs a second, uncast query when the first fails: the
    // re-interrupts must stop that one too.
    auto r = runDuckStream(
        ":inproc:", {}, kLongQuery, json, QueryTimeout(), [](std::string_view) { return base::Ok(); },
        {".output " + post, "SELECT 1", ".output"});
    ASSERT_FALSE(r) << "json=" << json;
    EXPECT_EQ(r.error().Text(), kTimeoutText) << "json=" << json;
    // A time-out counts as a failed query, so the post statements must not run after it either.
    EXPECT_FALSE(std::filesystem::exists(post));
  }
  auto timed = runDuckTimed(":inproc:", {}, kLongQuery, true, QueryTimeout());
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Text(), kTimeoutText);

  // A query that ends in time keeps its result.
  auto quick = runDuckTimed(":inproc:", {}, "SELECT 1 AS a", true, QueryTimeout());
  ASSERT_TRUE(quick) << quick.error().Text();
}

TEST_F(Runner, SessionRunsItsSetupOnceOnOneDatabase) {
  DuckSession s(":inproc:", {"CREATE SEQUENCE n START 1", "CREATE TABLE t AS SELECT 5 AS a"});
  // The sequence shows that database and setup are shared: running the setup again on a fresh
  // database would give 1 both times.
  for (const char* want : {R"([{"v":1}])", R"([{"v":2}])"}) {
    auto rows = s.JSON("SELECT nextval('n') AS v");
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(rows->dump(), want);
  }
  auto box = s.Run("SELECT a FROM t", false, seconds(0));
  ASSERT_TRUE(box) << box.error().Text();
  EXPECT_THAT(*box, HasSubstr("5"));
  // A failed query leaves the session usable.
  EXPECT_THAT(s.JSON("SELECT nope").error().Text(), StartsWith("duckdb: "));
  EXPECT_EQ(s.JSON("SELECT a FROM t")->dump(), R"([{"a":5}])");

  ScopedEnv timeout("LIRSO_QUERY_TIMEOUT", "1");
  // Comes last because a time-out ends the session; after it even a trivial query is refused.
  auto timed = s.Run(kLongQuery, true, QueryTimeout());
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Text(), kTimeoutText);
  EXPECT_EQ(s.JSON("SELECT 1 AS a").error().Text(), "duckdb: the session ended at a time-out");
}

TEST_F(Runner, SessionWithAFailedSecretSetupLeavesNoTrace) {
  // The stray word makes this a syntax error, and DuckDB's parser errors quote the statement's
  // text, which would carry the secret into the message.
  DuckSession s(":inproc:", {"CREATE SECRET s (TYPE s3, KEY_ID 'AKIAEXAMPLE', SECRET 'hunter2hunter2' oops)"});
  // The second round checks that a session whose setup failed does not start answering, and that
  // the repeated error is masked as well.
  for (int i = 0; i < 2; ++i) {
    auto r = s.JSON("SELECT 1 AS a");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("duckdb: "));
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("hunter2hunter2")));
  }
}

TEST(Redact, MasksLiteralsOfSecretStatementsOnly) {
  const std::string key = "MDEyMzQ1Njc4OTAxMjM0NQ==";
  const std::vector<std::string> setup = {
      "CREATE TABLE note AS SELECT 'visible text' AS v",
      "PRAGMA add_parquet_key('k1', '" + key + "')",
      "CREATE SECRET s (TYPE s3, KEY_ID 'AKIAEXAMPLE', SECRET 'it''s hunter2')",
  };
  // Holds the secrets in several forms: with the quote doubled as in the SQL, with the single
  // quote it stands for, and as base64 of the value.
  const std::string text = "LINE 1: ... '" + key + "' ... AKIAEXAMPLE ... it''s hunter2 / it's hunter2 / " +
                           util::Base64Encode("AKIAEXAMPLE") + " / visible text / k1";
  const std::string got = detail::redactSecrets(text, setup);
  for (const std::string& secret : {key, std::string("AKIAEXAMPLE"), std::string("hunter2"),
                                    util::Base64Encode("AKIAEXAMPLE")}) {
    EXPECT_THAT(got, Not(HasSubstr(secret))) << got;
  }
  // Without these two checks, masking the whole text would pass. The key's name stays readable
  // although it too is a literal of a secret statement.
  EXPECT_THAT(got, HasSubstr("visible text"));
  EXPECT_THAT(got, HasSubstr("k1"));
}

TEST(Redact, MasksKeyBytesBehindABase64LiteralAndUpToANul) {
  // The setup holds this key only as base64 while the message has the raw bytes, so masking it
  // means decoding the literal first.
  const std::string key = "it's sixteen b..";
  // Joined from parts because a string built from one C literal would stop at the NUL. The message
  // below holds just the part before it, as text passed on as a C string would.
  const std::string cut = std::string("secret-before") + '\0' + "after";
  const std::vector<std::string> setup = {
      "PRAGMA add_parquet_key('lirso_k0', '" + util::Base64Encode(key) + "')",
      "PRAGMA add_parquet_key('lirso_k1', '" + cut + "')",
  };
  const std::string got = detail::redactSecrets("derived from " + key + "; LINE 1: 'secret-before", setup);
  EXPECT_THAT(got, Not(HasSubstr(key)));
  EXPECT_THAT(got, Not(HasSubstr("secret-before")));
  EXPECT_THAT(got, HasSubstr("derived from"));
}

TEST_F(Runner, FailedSecretSetupLeavesNoTraceInProcess) {
  auto r = runDuckTimed(":inproc:", {"CREATE SECRET s (TYPE s3, KEY_ID 'AKIAEXAMPLE', SECRET 'hunter2hunter2' oops)"},
                        "SELECT 1", true, seconds(0));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("duckdb: "));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("hunter2hunter2")));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("AKIAEXAMPLE")));
}

TEST(CliQuery, RefusesStatementsAndDirectives) {
  // Trailing semicolons and blanks shrink to one semicolon, and a semicolon inside a string
  // literal does not end the statement. A dot opening a line is refused even when indented, since
  // the program could take that line as a command of its own.
  struct Case {
    const char* query;
    const char* want;  // null: refused
  } cases[] = {
      {"  SELECT 1;;  ", "SELECT 1;"},
      {"SELECT ';' AS x", "SELECT ';' AS x;"},
      {"SELECT 1\n  FROM t", "SELECT 1\n  FROM t;"},
      {"SELECT 1; SELECT 2", nullptr},
      {"SELECT 1\n.shell touch /tmp/x", nullptr},
      {"SELECT 1\n   .read /etc/passwd\n", nullptr},
      {".shell id", nullptr},
  };
  for (const auto& c : cases) {
    auto got = detail::cliQuery(c.query);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().Text(), "duckexec: query text may not hold statements or CLI directives");
    } else {
      ASSERT_TRUE(got) << c.query;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The command-line way, against a stand-in for DuckDB's program.
class CommandLine : public Runner {
 protected:
  std::string Record() const { return dir_.Join("record.txt"); }
  // The arguments and the script the stand-in was given.
  std::string Recorded() const {
    // Drops the first line, which holds the pid. Without a newline, npos + 1 wraps to 0 and the
    // whole text is returned.
    std::string r = readFile(Record());
    return r.substr(r.find('\n') + 1);
  }
  // The number starts at the fifth character, and stol stops at the line's end. An empty record
  // makes substr throw, so call this only once the program has had time to write it.
  pid_t RecordedPid() const {
    std::string r = readFile(Record());
    return static_cast<pid_t>(std::stol(r.substr(4)));
  }
  static bool Gone(pid_t pid) {
#ifdef _WIN32  // no zombies there: a process that ended is gone
    return zelt::testkit::WaitEnded(pid, std::chrono::milliseconds(0));
#else
    // Signal 0 delivers nothing and just looks the pid up. A zombie is still found, so ESRCH means
    // the child was reaped as well as ended.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
#endif
  }

  // Record() may be called here because dir_ belongs to the base class and is built before this
  // member.
  ScopedEnv record_{"FAKE_DUCKDB_RECORD", Record()};
  const std::string fake_ = FAKE_DUCKDB_PATH;
};

TEST_F(CommandLine, DuckRunSendsTheStatementOnStandardInput) {
  ScopedEnv binary("LIRSO_DUCKDB", fake_);
  ASSERT_TRUE(DuckRun("CREATE TABLE t (a INT)"));
  // The record lists one argument per line, then "--", then the script from standard input; the
  // closing semicolon was added by the runner.
  EXPECT_EQ(Recorded(), ":memory:\n--\nCREATE TABLE t (a INT);");
}

TEST_F(CommandLine, StreamScriptIsCapsSetupQueryAndPost) {
  ScopedEnv threads("LIRSO_DUCKDB_THREADS", "2");
  ScopedEnv memory("LIRSO_DUCKDB_MEMORY", "1GB");
  std::string out;
  auto ok = runDuckStream(
      fake_, {"CREATE TABLE t AS SELECT 5 AS a;"}, "SELECT a FROM t ;; ", true, seconds(0),
      [&out](std::string_view b) -> base::Result<void> {
        out.append(b);
        return base::Ok();
      },
      {".output /dev/null", "SELECT 6;", ".output"});
  ASSERT_TRUE(ok) << ok.error().Text();
  // Caps come first so that they already hold while the setup runs. The query's ";; " is cut to
  // one semicolon, while the dot commands among the post statements go through unchanged.
  EXPECT_EQ(Recorded(),
            ":memory:\n-json\n--\nSET threads=2;\nSET memory_limit='1GB';\nCREATE TABLE t AS SELECT 5 AS a;\n"
            "SELECT a FROM t ;\n.output /dev/null\nSELECT 6;\n.output");
  EXPECT_EQ(out, "[{\"a\":5}]\n");

  // The setup command refused in process is accepted here, as the program handles its own dot
  // commands.
  auto rows = duckJSON(fake_, {".timer on"}, "SELECT 1 AS n");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->dump(), R"([{"n":1}])");
}

TEST_F(CommandLine, SessionRunsEachQueryAfterTheSameSetup) {
  ScopedEnv threads("LIRSO_DUCKDB_THREADS", "2");
  DuckSession s(fake_, {"CREATE TABLE t AS SELECT 5 AS a;"});
  for (const char* query : {"SELECT 1 AS n", "SELECT 2 AS n"}) {
    auto rows = s.JSON(query);
    ASSERT_TRUE(rows) << rows.error().Text();
    // Compares the whole record of the latest run, so each query must have had a run of its own
    // with caps and setup repeated.
    EXPECT_EQ(Recorded(), fmt::format(":memory:\n-json\n--\nSET threads=2;\nCREATE TABLE t AS SELECT 5 AS a;\n{};", query));
  }
}

TEST_F(CommandLine, FailuresCarryExitStatusAndMessages) {
  ScopedEnv code("FAKE_DUCKDB_EXIT", "3");
  ScopedEnv text("FAKE_DUCKDB_STDERR", "Error: something broke\n");
  auto timed = runDuckTimed(fake_, {}, "SELECT 1", false, seconds(0));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Text(), "duckdb: exit status 3\nError: something broke\n");
  auto streamed = runDuckStream(fake_, {}, "SELECT 1", true, seconds(0), [](std::string_view) { return base::Ok(); });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().Text(), "duckdb: exit status 3\nError: something broke\n");

  // A program that cannot be started has no exit status, so the message names the failed start
  // instead.
  auto missing = runDuckTimed(dir_.Join("no-such-duckdb"), {}, "SELECT 1", false, seconds(0));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("duckdb: fork/exec "));

  ScopedEnv canned("FAKE_DUCKDB_OUTPUT", "not json");
  // Overrides the 3 set above; with a failing exit status the error would come from the run and
  // not from parsing the output.
  ScopedEnv ok("FAKE_DUCKDB_EXIT", "0");
  EXPECT_THAT(duckJSON(fake_, {}, "SELECT 1").error().Text(), StartsWith("unexpected DuckDB output: "));
}

TEST_F(CommandLine, InjectedDirectiveNeverStartsTheProgram) {
  for (const char* q : {"SELECT 1\n.shell touch /tmp/owned", "SELECT 1; .read x", "SELECT 1;\n.shell id"}) {
    auto r = runDuckTimed(fake_, {}, q, false, seconds(0));
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().Text(), "duckexec: query text may not hold statements or CLI directives");
    // The fake program records each start, so the missing file shows that the refusal came before
    // any process was started.
    EXPECT_FALSE(std::filesystem::exists(Record())) << q;
  }
}

TEST_F(CommandLine, FailedSecretSetupLeavesNoTrace) {
  auto r = runDuckTimed(fake_, {"CREATE SECRET s (TYPE s3, KEY_ID 'AKIAEXAMPLE', SECRET 'hunter2hunter2' oops)"},
                        "SELECT 1", true, seconds(0));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("duckdb: exit status 1\n"));
  // Only the literals are masked; the rest of the message must stay readable enough to find the
  // mistake.
  EXPECT_THAT(r.error().Text(), HasSubstr("oops"));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("hunter2hunter2")));
  EXPECT_THAT(r.error().Text(), Not(HasSubstr("AKIAEXAMPLE")));
}

TEST_F(CommandLine, TimeoutKillsAndReapsTheProgram) {
  // Time for the program, slow to start under load, to record its pid.
  ScopedEnv timeout("LIRSO_QUERY_TIMEOUT", "10");
  ScopedEnv sleep("FAKE_DUCKDB_SLEEP", "600");
  auto r = runDuckTimed(fake_, {}, "SELECT 1", true, QueryTimeout());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "duckdb: timed out after 10s (set LIRSO_QUERY_TIMEOUT, in seconds, or 0 for no limit)");
  // Checked at once, without waiting, so the runner must have killed and reaped the child before
  // it returned.
  EXPECT_TRUE(Gone(RecordedPid()));
}

TEST_F(CommandLine, MemoryGuardKillsAProgramPastItsLimit) {
  ScopedEnv limit("LIRSO_DUCKDB_RSS_MAX", "100M");
  ScopedEnv alloc("FAKE_DUCKDB_ALLOC_MB", "300");
  // Runs without a time-out, so a kill by the runner can come only from the memory guard: 300 MB
  // allocated against a limit of 100. The peak varies between runs, so the check stops before its
  // number.
  auto r = runDuckTimed(fake_, {}, "SELECT 1", true, seconds(0));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("duckdb: killed after passing 100.0 MB of private memory on this node (peak "));
  EXPECT_TRUE(Gone(RecordedPid()));
}

}  // namespace
}  // namespace kestrune::lake
