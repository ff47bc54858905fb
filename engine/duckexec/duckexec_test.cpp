/*
 * Exercises the embedded DuckDB handle from outside, comparing the JSON text, error messages and
 * piece boundaries it produces with exact expected values. Tests open their own in-memory
 * database, collect output either through QueryString or through a writer that keeps the pieces,
 * and usually run one more statement after a failure to show the handle still works. The open hook
 * is state shared by the whole process, so the test that changes it also puts the encryption hook
 * back. The last two tests use threads: one interrupts a query at a known point of its stream, the
 * other lets queries, interrupts and Close overlap at varying moments.
 */
#include "engine/duckexec/duckexec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace kestrune::duckexec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives null after recording the failure, because EXPECT does not leave the function. Callers
// therefore assert on the pointer before using it.
std::unique_ptr<DB> OpenDB(const std::map<std::string, std::string>& settings = {}) {
  auto db = DB::Open(settings);
  EXPECT_TRUE(db) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// A writer that keeps every piece it is handed.
struct Pieces {
  // Copies, since the bytes behind a string_view need not outlive the writer's call. Keeping the
  // pieces apart lets tests check their sizes as well as the joined text.
  std::vector<std::string> got;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive the query.
  Writer writer() {
    return [this](std::string_view b) -> base::Result<void> {
      got.emplace_back(b);
      return {};
    };
  }
  std::string all() const {
    std::string s;
    for (const auto& p : got) s += p;
    return s;
  }
};

// The integers sit where precision gets lost: 9007199254740993 is 2^53 + 1, which a double cannot
// hold, yet it must appear as a plain number, while UBIGINT, HUGEINT and DECIMAL values come out
// as strings. NaN and infinities become null, also inside lists, structs, maps and JSON values,
// but the text 'x NaN' and the map key 'Infinity' must survive untouched. The same characters are
// nested JSON when typed JSON and an escaped string when VARCHAR.
TEST(DuckExec, EveryTypeReachesJSONExactlyAndDecodes) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  auto text = db->QueryString(R"(
    SELECT 18446744073709551615::UBIGINT AS ub,
           170141183460469231731687303715884105727::HUGEINT AS hi,
           9007199254740993::BIGINT AS big,
           1.50::DECIMAL(4,2) AS dec,
           'a' || chr(9) || 'b' || chr(1) || 'c' AS s,
           NULL::INT[] AS nl,
           '{"k":[1,2]}'::JSON AS js,
           '{"k":[1,2]}' AS jstext,
           NULL::JSON AS jsnull,
           '[NaN, -inf]'::JSON AS jsnan,
           [1, 2, 3] AS lst,
           DATE '2024-02-29' AS d,
           'nan'::DOUBLE AS nan,
           'inf'::DOUBLE AS inf,
           '-inf'::FLOAT AS ninf,
           ['nan'::DOUBLE, 1.5, '-inf'] AS flist,
           {'a': 'nan'::DOUBLE, 'b': 'x NaN'} AS st,
           MAP {'Infinity': 'inf'::DOUBLE} AS mp,
           true AS b,
           0.25::DOUBLE AS dbl
  )", true);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            R"([{"ub":"18446744073709551615","hi":"170141183460469231731687303715884105727",)"
            R"("big":9007199254740993,"dec":"1.50","s":"a\tb\u0001c","nl":null,"js":{"k":[1,2]},)"
            R"("jstext":"{\"k\":[1,2]}","jsnull":null,"jsnan":[null, null],"lst":[1,2,3],"d":"2024-02-29",)"
            R"("nan":null,"inf":null,"ninf":null,"flist":[null,1.5,null],"st":{"a":null,"b":"x NaN"},)"
            R"("mp":{"Infinity":null},"b":true,"dbl":0.25}])"
            "\n");

  const auto rows = nlohmann::json::parse(*text);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r["big"].get<std::int64_t>(), 9007199254740993);
  EXPECT_EQ(r["ub"], "18446744073709551615");
  // The literal is split because a hex escape takes as many hex digits as follow, and c is one:
  // "\x01c" would be a single escape.
  EXPECT_EQ(r["s"], "a\tb\x01" "c");
  EXPECT_EQ(r["js"]["k"][1], 2);
  EXPECT_TRUE(r["flist"][0].is_null());
  EXPECT_EQ(r["flist"][1], 1.5);
}

// The strings of 12 and 13 characters lie on either side of DuckDB's limit for storing a string
// inline, so both ways of reading one are covered. Duplicate column names are both written, which
// a JSON parser would hide; hence the comparison of raw text.
TEST(DuckExec, ResultShapesAreWrittenByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    const char* sql;
    bool rows;
    const char* want;
  } cases[] = {
      {"two rows", {}, "SELECT * FROM (VALUES (1, 'a'), (2, NULL)) t(n, s) ORDER BY n", true,
       "[{\"n\":1,\"s\":\"a\"},\n{\"n\":2,\"s\":null}]\n"},
      {"create view", {}, "CREATE VIEW v AS SELECT 1 AS x", true, "[]\n"},
      {"no matching row", {}, "SELECT 1 AS x WHERE false", true, "[]\n"},
      {"insert", {"CREATE TABLE t (a INT)"}, "INSERT INTO t VALUES (1), (2)", true, "[]\n"},
      {"trailing semicolons and blanks", {}, "  SELECT 1 AS x; ;\n\t", true, "[{\"x\":1}]\n"},
      {"trailing line comment", {}, "SELECT 1 AS x -- the answer", true, "[{\"x\":1}]\n"},
      {"duplicate names", {}, "SELECT 1 AS a, 2 AS a", true, "[{\"a\":1,\"a\":2}]\n"},
      {"inline and pointed-to strings", {}, "SELECT 'abcdefghijkl' AS s12, 'abcdefghijklm' AS s13", true,
       "[{\"s12\":\"abcdefghijkl\",\"s13\":\"abcdefghijklm\"}]\n"},
      {"rows off", {}, "CREATE TABLE u AS SELECT 1 AS a", false, ""},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps the tables and views one case creates out of the next.
    auto db = OpenDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(c.setup)) << c.name;
    auto text = db->QueryString(c.sql, c.rows);
    ASSERT_TRUE(text) << c.name << ": " << text.error().Text();
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(DuckExec, AReusedStatementWritesWhatQueryJSONWrites) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  // C++ resolves the escapes first, so the second row's text is b, a double quote and a real line
  // break, and its JSON column is NULL. Both characters must be escaped again on output.
  ASSERT_TRUE(db->Exec({"CREATE TABLE t AS SELECT * FROM (VALUES ('a', '{\"k\":1}'::JSON), ('b\"\n', NULL)) v(s, j)"}));
  struct Case {
    const char* name;
    const char* sql;
  } cases[] = {
      {"text and JSON columns, kept", "SELECT s, j FROM t ORDER BY s"},
      {"no matching row, kept", "SELECT s FROM t WHERE false"},
      {"a number column, run as QueryJSON runs it", "SELECT s, 1.5 AS d, 2 AS n FROM t ORDER BY s"},
      {"a statement without rows", "INSERT INTO t SELECT * FROM t WHERE false"},
  };
  for (const auto& c : cases) {
    // The plain path gives the expected text, so the two paths are compared with each other. The
    // INSERT case selects no rows and leaves the table unchanged, however many times it runs.
    auto want = db->QueryString(c.sql, true);
    ASSERT_TRUE(want) << c.name << ": " << want.error().Text();
    // For a statement that is kept, run 0 prepares it and run 1 executes the kept one; both must
    // write the same text.
    for (int run = 0; run < 2; ++run) {
      Pieces out;
      ASSERT_TRUE(db->QueryJSONReused(c.sql, out.writer())) << c.name;
      EXPECT_EQ(out.all(), *want) << c.name << ", run " << run;
    }
  }
  // Text columns alone run without the casting wrapper, and write as they did through it.
  EXPECT_EQ(*db->QueryString("SELECT s, j FROM t ORDER BY s", true),
            "[{\"s\":\"a\",\"j\":{\"k\":1}},\n{\"s\":\"b\\\"\\n\",\"j\":null}]\n");
  Pieces bad;
  EXPECT_EQ(db->QueryJSONReused("SELECT nope FROM t", bad.writer()).error().Text(),
            db->QueryString("SELECT nope FROM t", true).error().Text());
  // The unknown column is found before any output, so not even the opening bracket was written.
  EXPECT_TRUE(bad.got.empty());
}

// DuckDB runs a prepared statement over the views it was bound to, so the
// caller forgets the kept ones when a view changes.
TEST(DuckExec, AReusedStatementReadsItsFirstViewsUntilForgotten) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec({"CREATE VIEW v AS SELECT 'old' AS s"}));
  // Returns either the output or the error text, so a single comparison serves for both, including
  // the closed handle at the end.
  const auto reused = [&] {
    Pieces out;
    auto ran = db->QueryJSONReused("SELECT s FROM v", out.writer());
    return ran ? out.all() : ran.error().Text();
  };
  EXPECT_EQ(reused(), "[{\"s\":\"old\"}]\n");
  ASSERT_TRUE(db->Exec({"CREATE OR REPLACE VIEW v AS SELECT 'new' AS s"}));
  // The view already says 'new' here; the old row shows that the kept statement was used and not
  // bound again.
  EXPECT_EQ(reused(), "[{\"s\":\"old\"}]\n");
  db->ForgetReused();
  EXPECT_EQ(reused(), "[{\"s\":\"new\"}]\n");
  db->Close();
  // Forgetting is allowed after Close, and the next run reports the closed handle.
  db->ForgetReused();
  EXPECT_EQ(reused(), "duckdb: closed");
}

// Proves the effect and not just the output: the view made with rows on and the table made with
// rows off must both exist for the final SELECT.
TEST(DuckExec, StatementsWithoutRowsStillRun) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  ASSERT_EQ(*db->QueryString("CREATE VIEW v AS SELECT 7 AS x", true), "[]\n");
  ASSERT_TRUE(db->QueryString("CREATE TABLE u AS SELECT 8 AS y", false));
  EXPECT_EQ(*db->QueryString("SELECT x, y FROM v, u", true), "[{\"x\":7,\"y\":8}]\n");
}

// The 200000 rows come to roughly 2.7 MB of JSON, which makes at most about 82 pieces of 32 KiB.
TEST(DuckExec, LargeResultsAreHandedOnInPiecesOfAtLeast32KiB) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  Pieces out;
  ASSERT_TRUE(db->QueryJSON("SELECT range AS i FROM range(200000)", true, out.writer()));
  ASSERT_GT(out.got.size(), 3u);
  EXPECT_EQ(out.got.front(), "[");
  // Leaves out the first piece, which is the bracket alone, and the last, which holds whatever
  // remains. Writing i + 1 < size avoids the wrap-around that size - 1 would give on an empty
  // vector.
  for (std::size_t i = 1; i + 1 < out.got.size(); ++i) EXPECT_GE(out.got[i].size(), 32768u) << i;
  const auto rows = nlohmann::json::parse(out.all());
  ASSERT_EQ(rows.size(), 200000u);
  // Comparing each value with its index shows that no row was lost, repeated or reordered where
  // pieces meet.
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i]["i"], i);
}

// The first three statements fail before anything is written. The last one fails only at row
// 150000, when output has already started, so its text begins with "[" and must lack the closing
// "]\n" that marks a complete result.
TEST(DuckExec, FailuresAreDuckDBsOwnAndTheHandleCarriesOn) {
  struct Case {
    const char* sql;
    const char* want;          // in the message
    const char* written_from;  // what the output starts with; "" for nothing
  } cases[] = {
      {"SELEC 1", "duckdb: Parser Error", ""},
      {"SELECT * FROM missing_table", "duckdb: Catalog Error", ""},
      {"SELECT CAST('x' AS INTEGER) AS n", "duckdb: Conversion Error", ""},
      {"SELECT CASE WHEN i < 150000 THEN i ELSE error('boom') END AS n FROM range(300000) t(i)", "boom", "["},
  };
  auto db = OpenDB();
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    Pieces out;
    auto r = db->QueryJSON(c.sql, true, out.writer());
    ASSERT_FALSE(r) << c.sql;
    EXPECT_THAT(r.error().Text(), StartsWith("duckdb: ")) << c.sql;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.sql;
    const std::string all = out.all();
    EXPECT_THAT(all, StartsWith(c.written_from)) << c.sql;
    // StartsWith accepts any text when the prefix is empty, so the cases that expect no output
    // need this separate check.
    if (*c.written_from == '\0') {
      EXPECT_EQ(all, "") << c.sql;
    }
    EXPECT_FALSE(all.ends_with("]\n")) << c.sql;
    EXPECT_EQ(*db->QueryString("SELECT 1 AS ok", true), "[{\"ok\":1}]\n") << c.sql;
  }
}

// The first call receives the opening bracket and succeeds; the second refuses the first rows. A
// count of exactly 2 shows the writer is not called again after its error, not even for the
// closing bracket.
TEST(DuckExec, AWritersFailureEndsTheQueryWithThatFailure) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  int calls = 0;
  auto r = db->QueryJSON("SELECT range AS i FROM range(100000)", true, [&](std::string_view) -> base::Result<void> {
    if (++calls == 2) return base::Errorf("client went away");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "client went away");
  EXPECT_EQ(calls, 2);
}

TEST(DuckExec, ExecRunsInOrderSkipsBlanksAndStopsAtTheFirstFailure) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Exec({}));
  EXPECT_TRUE(db->Exec({"", " \n\t "}));
  EXPECT_TRUE(db->Exec({"CREATE TABLE a (x INT); INSERT INTO a VALUES (1)", "INSERT INTO a VALUES (2)"}));
  auto r = db->Exec({"INSERT INTO a VALUES (3)", "INSERT INTO nowhere VALUES (4)", "INSERT INTO a VALUES (5)"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("duckdb: Catalog Error"));
  // 3 is present and 5 is not: statements before the failing one keep their effect, and those
  // after it do not run.
  EXPECT_EQ(*db->QueryString("SELECT list(x ORDER BY x) AS xs FROM a", true), "[{\"xs\":[1,2,3]}]\n");
}

TEST(DuckExec, OpenAppliesSettingsAndRefusesWhatDuckDBDoesNot) {
  // Declared before the database so that it is destroyed after it, and the directory outlasts the
  // handle that uses it as its temp_directory.
  const zelt::testkit::TempDir spill("duckexec-spill");
  auto db = OpenDB({{"temp_directory", spill.Path()}, {"autoload_known_extensions", "true"}});
  ASSERT_TRUE(db);
  // Autoloading was requested as "true" above and must still read false, because Open overrides
  // it.
  EXPECT_EQ(*db->QueryString("SELECT current_setting('temp_directory') AS t, "
                             "current_setting('autoload_known_extensions') AS l, "
                             "current_setting('autoinstall_known_extensions') AS i",
                             true),
            "[{\"t\":\"" + spill.Path() + "\",\"l\":false,\"i\":false}]\n");

  struct Case {
    std::map<std::string, std::string> settings;
    const char* want;  // the whole message, or its start when it ends in ": "
  } cases[] = {
      {{{"no_such_setting", "1"}}, "duckdb: rejected config no_such_setting=1"},
      {{{"threads", "many"}}, "duckdb: rejected config threads=many"},
      {{{"binary_as_string", "true"}}, "duckdb: open: "},
  };
  for (const auto& c : cases) {
    auto db = DB::Open(c.settings);
    ASSERT_FALSE(db) << c.want;
    // A rejected setting gives a message known in full. The "open" failure ends in DuckDB's own
    // wording, so only its start is compared.
    if (std::string_view(c.want).ends_with(": ")) {
      EXPECT_THAT(db.error().Text(), StartsWith(c.want));
    } else {
      EXPECT_EQ(db.error().Text(), c.want);
    }
  }
}

TEST(DuckExec, AClosedHandleRefusesEveryStatement) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  db->Close();
  // Closing twice and interrupting a closed handle must both do nothing.
  db->Close();
  db->Interrupt();
  Pieces out;
  EXPECT_EQ(db->QueryJSON("SELECT 1", true, out.writer()).error().Text(), "duckdb: closed");
  EXPECT_EQ(db->QueryBox("SELECT 1", out.writer()).error().Text(), "duckdb: closed");
  EXPECT_EQ(db->QueryString("SELECT 1", true).error().Text(), "duckdb: closed");
  EXPECT_EQ(db->Exec({"SELECT 1"}).error().Text(), "duckdb: closed");
  EXPECT_TRUE(out.got.empty());
}

// A hook is a plain function pointer and cannot capture anything, so the count lives at namespace
// scope.
int hook_calls = 0;
base::Result<void> CountingHook(void* database) {
  if (database == nullptr) return base::Errorf("no database");
  ++hook_calls;
  return {};
}
base::Result<void> FailingHook(void*) { return base::Errorf("encryption: no random engine"); }

TEST(DuckExec, TheOpenHookRunsOnEveryNewDatabase) {
  SetOpenHook(CountingHook);
  {
    auto a = OpenDB();
    auto b = OpenDB();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hook_calls, 2);
  }
  SetOpenHook(FailingHook);
  auto failed = DB::Open({});
  // Removed before the assertions, since a failing ASSERT returns at once and would leave every
  // later Open in this process failing.
  SetOpenHook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "encryption: no random engine");
  EXPECT_TRUE(OpenDB());
  // Still 2: neither the failing hook nor the Open without a hook adds to the count.
  EXPECT_EQ(hook_calls, 2);
  // Restores the hook that is in place from the start, for the tests that run afterwards in the
  // same process.
  InstallEncryption();
}

// One value to append; monostate is NULL.
using Cell = std::variant<std::monostate, std::string, std::int64_t, double, bool>;
using Rows = std::vector<std::vector<Cell>>;

// Appends each row's cells and ends the row; stops at the first failure.
base::Result<void> AppendRows(Appender& a, const Rows& rows) {
  for (const auto& row : rows) {
    for (const Cell& cell : row) {
      auto r = std::visit(
          [&](const auto& v) -> base::Result<void> {
            using V = std::decay_t<decltype(v)>;
            // The lambda is compiled once per alternative, and if constexpr drops the branches
            // that do not match; with a plain if, calls such as Varchar on a double would not
            // compile.
            if constexpr (std::is_same_v<V, std::monostate>) return a.Null();
            if constexpr (std::is_same_v<V, std::string>) return a.Varchar(v);
            if constexpr (std::is_same_v<V, std::int64_t>) return a.BigInt(v);
            if constexpr (std::is_same_v<V, double>) return a.Double(v);
            if constexpr (std::is_same_v<V, bool>) return a.Boolean(v);
          },
          cell);
      if (!r) return r;
    }
    if (auto r = a.EndRow(); !r) return r;
  }
  return {};
}

// Covers a string too long to be stored inline, an empty string beside a NULL, and an integer
// beyond the exact range of double. The file name contains a quote, doubled for SQL, so the same
// literal works in COPY and in the reads.
TEST(DuckExec, AppendedRowsOfEveryTypeReachSnappyParquet) {
  zelt::testkit::TempDir dir;
  const std::string file = "'" + dir.Join("rows''s.parquet") + "'";
  auto db = OpenDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec({"CREATE TEMP TABLE t (s VARCHAR, n BIGINT, d DOUBLE, b BOOLEAN)"}));
  const Rows before = {
      {std::string("a string longer than twelve bytes, \"quoted\" and ünïcode"), std::int64_t{-9007199254740993}, 0.1,
       true},
      {std::string(), Cell{}, Cell{}, false},
      {Cell{}, std::int64_t{0}, -2.5e300, Cell{}},
  };
  // The explicit length of 3 keeps the zero byte and the b after it; built from the pointer alone,
  // the string would end at "a".
  const Rows after = {{std::string("a\0b", 3), std::int64_t{1}, 1.0, false}};
  auto r = db->Append("t", [&](Appender& a) -> base::Result<void> {
    if (auto w = AppendRows(a, before); !w) return w;
    // Flushing midway shows that the appender goes on accepting rows afterwards and that both
    // batches arrive, in order.
    if (auto w = a.Flush(); !w) return w;
    return AppendRows(a, after);
  });
  ASSERT_TRUE(r) << r.error().Text();
  // With the table dropped, the rows read below can only come from the file.
  ASSERT_TRUE(db->Exec({"COPY t TO " + file + " (FORMAT parquet, COMPRESSION snappy)", "DROP TABLE t"}));

  auto rows = db->QueryString("SELECT s, n, d, b FROM " + file, true);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows,
            "[{\"s\":\"a string longer than twelve bytes, \\\"quoted\\\" and ünïcode\",\"n\":-9007199254740993,"
            "\"d\":0.1,\"b\":true},\n"
            "{\"s\":\"\",\"n\":null,\"d\":null,\"b\":false},\n"
            "{\"s\":null,\"n\":0,\"d\":-2.5e300,\"b\":null},\n"
            "{\"s\":\"a\\u0000b\",\"n\":1,\"d\":1.0,\"b\":false}]\n");
  // DISTINCT leaves a single row only if all column chunks in the file share one codec.
  auto codecs = db->QueryString("SELECT DISTINCT compression FROM parquet_metadata(" + file + ")", true);
  ASSERT_TRUE(codecs) << codecs.error().Text();
  EXPECT_EQ(*codecs, "[{\"compression\":\"SNAPPY\"}]\n");
}

TEST(DuckExec, AppendFailuresCarryDuckDBsMessage) {
  struct Case {
    const char* name;
    const char* table;
    Rows rows;
    const char* want;
  } cases[] = {
      {"missing table", "nowhere", {}, "nowhere"},
      {"text into a number", "t", {{std::string("x"), std::string("not a number")}}, "not a number"},
      {"short row", "t", {{std::string("x")}}, "duckdb: "},
      {"long row", "t", {{std::string("x"), std::int64_t{1}, std::int64_t{2}}}, "duckdb: "},
  };
  auto db = OpenDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec({"CREATE TABLE t (s VARCHAR, n BIGINT)"}));
  for (const auto& c : cases) {
    auto r = db->Append(c.table, [&](Appender& a) { return AppendRows(a, c.rows); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Text(), StartsWith("duckdb: ")) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want)) << c.name;
  }
  // An error made by fill itself comes back without the "duckdb: " prefix, which sets it apart
  // from DuckDB's failures.
  auto own = db->Append("t", [](Appender&) -> base::Result<void> { return base::Errorf("filler gave up"); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "filler gave up");

  // The handle and the table stay usable after every failure.
  auto ok = db->Append("t", [](Appender& a) { return AppendRows(a, {{std::string("kept"), std::int64_t{7}}}); });
  ASSERT_TRUE(ok) << ok.error().Text();
  // The filter limits the check to the row just appended, whatever earlier fills may have left in
  // the table.
  auto rows = db->QueryString("SELECT * FROM t WHERE s = 'kept'", true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, "[{\"s\":\"kept\",\"n\":7}]\n");
  db->Close();
  EXPECT_EQ(db->Append("t", [](Appender&) -> base::Result<void> { return {}; }).error().Text(), "duckdb: closed");
}

TEST(DuckExec, InterruptFromAnotherTaskEndsAStreamingQuery) {
  auto db = OpenDB();
  ASSERT_TRUE(db);
  // Two promises fix the order: the writer reports that output is flowing, the other thread
  // interrupts, and the writer resumes only once Interrupt has returned.
  std::promise<void> mid_stream;
  std::promise<void> interrupted;
  auto done = interrupted.get_future();
  std::thread timer([&] {
    mid_stream.get_future().wait();
    db->Interrupt();
    interrupted.set_value();
  });
  int pieces = 0;
  auto r = db->QueryJSON("SELECT range AS i FROM range(1000000000)", true, [&](std::string_view) -> base::Result<void> {
    if (++pieces == 2) {
      mid_stream.set_value();
      // The statement lock is held while the writer runs. Were Interrupt to wait for that lock,
      // neither side could proceed, and this timeout turns such a deadlock into a "no interrupt"
      // failure.
      if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return base::Errorf("no interrupt");
    }
    // The writer reports success after the interrupt too, so the error checked below has to come
    // from DuckDB.
    return {};
  });
  timer.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("duckdb: "));
  EXPECT_THAT(r.error().Text(), HasSubstr("Interrupted"));
  // The interrupt ends only the statement it hit; the next one runs normally.
  EXPECT_EQ(*db->QueryString("SELECT 2 AS next", true), "[{\"next\":2}]\n");
}

// Short queries, interrupts at random moments and a Close racing both: every
// query either completes, is interrupted, or finds the handle closed.
TEST(DuckExec, InterruptsAndCloseRacingQueriesAreHarmless) {
  // A fixed seed repeats the same delays and close points on each run, though thread scheduling
  // still varies.
  std::mt19937 rng(27);
  for (int round = 0; round < 30; ++round) {
    auto db = OpenDB();
    ASSERT_TRUE(db);
    std::atomic<bool> stop{false};
    std::atomic<int> attempts{0};
    // Only the query thread adds to this, and the main thread reads it after joining, so it needs
    // no lock.
    std::vector<std::string> failures;
    std::thread queries([&] {
      // The increment also runs after continue, so both completed and interrupted queries count as
      // attempts. The loop ends only on the closed message, so the join below depends on Close
      // having been called.
      for (;; attempts.fetch_add(1)) {
        auto r = db->QueryString("SELECT i, i * 2 AS j FROM range(3000) t(i)", true);
        if (r) {
          if (!r->ends_with("]\n")) failures.push_back("unterminated");
          continue;
        }
        const std::string msg = r.error().Text();
        if (msg == "duckdb: closed") return;
        if (msg.find("Interrupted") == std::string::npos) failures.push_back(msg);
      }
    });
    // Drawn on the main thread, because the generator is not synchronized and must not be shared
    // with the interrupter.
    const unsigned seed = rng();
    std::thread interrupter([&] {
      std::minstd_rand spin(seed);
      while (!stop.load()) {
        // A busy wait of up to 999999 steps spreads the interrupts over different moments of a
        // query; the fence keeps the optimizer from removing the otherwise empty loop.
        for (unsigned k = spin() % 1000000; k > 0; --k) std::atomic_signal_fence(std::memory_order_seq_cst);
        db->Interrupt();
      }
      // stop is set only after Close has returned, so this call is certain to reach a closed
      // handle.
      db->Interrupt();
    });
    // Between 0 and 5 attempts; with 0, Close may come before the first query has finished or even
    // begun. The deadline bounds the wait if queries stall.
    const int close_after = static_cast<int>(rng() % 6);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (attempts.load() < close_after && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    db->Close();
    queries.join();
    // The interrupter is stopped last, so interrupts keep arriving while Close runs and while the
    // query thread finishes.
    stop.store(true);
    interrupter.join();
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(failures.empty()) << round << ": " << failures.front();
  }
}

}  // namespace
}  // namespace kestrune::duckexec
