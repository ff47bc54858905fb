/*
 * Runs the SQLite wrapper against real database files in temporary folders: commit counting,
 * binding and scanning, error kinds, transactions, connection reuse and the write-ahead log. Most
 * cases share a fixture that opens t.db with one table, and those about several handles open the
 * same path again. Wrapper calls return a result that tests false on failure, so an ASSERT on it
 * stands before its value is used. Columns are read by index from 0.
 */
#include "engine/util/sqlite.h"
#include "engine/util/sqlite_commits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace kestrune::util {
namespace {

// Loads the counter afresh on each call, so a number taken before a write can be compared with one
// taken after it.
std::uint64_t Commits(const Database& db) { return CommitCounter(db)->load(); }

// GoogleTest builds a new fixture object for each test, so rows and commits of one test never
// reach another.
class SQLiteTest : public ::testing::Test {
 protected:
  // The ASSERTs work here because SetUp returns void; when one fails, GoogleTest skips the test
  // body, so no test runs with a null db_.
  void SetUp() override {
    auto db = Database::Open(dir_ + "/t.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // Column v has no declared type, so SQLite keeps each value in the storage class it was bound
    // with; the typeof checks rest on that. The primary key on k is what makes a duplicate insert
    // fail.
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v)"));
  }
  // Drops the handle while the temporary folder's object is still alive.
  void TearDown() override { db_.reset(); }

  // Order matters: dir_ is initialised from tmp_, so tmp_ must be declared first.
  zelt::testkit::TempDir tmp_{"sqlite_test"};
  const std::string dir_ = tmp_.Path();
  std::unique_ptr<Database> db_;
};

TEST_F(SQLiteTest, CommitsCountEveryWriteOnTheFileWhicheverHandleMadeIt) {
  // The extra "/./" spells the same file differently, so a count kept by the raw path text would
  // fail the next check.
  auto other = Database::Open(dir_ + "/./t.db");
  ASSERT_TRUE(other) << other.error().Text();
  // SetUp has already committed a CREATE TABLE, so later checks are relative to this number and do
  // not expect zero.
  const std::uint64_t start = Commits(*db_);
  EXPECT_EQ(Commits(**other), start) << "one count per file";

  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t"));
  EXPECT_EQ(Commits(*db_), start) << "a read commits nothing";
  // Outside a transaction a statement commits by itself, so one INSERT adds exactly one, seen here
  // through the handle that did not write.
  ASSERT_TRUE((*other)->Exec("INSERT INTO t VALUES ('a', 1)"));
  EXPECT_EQ(Commits(*db_), start + 1);
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES ('b', 2)"));
    EXPECT_EQ(Commits(**other), start + 1) << "counted once visible, not before";
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Commits(**other), start + 2);
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES ('c', 3)"));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(Commits(*db_), start + 2) << "a rollback commits nothing";

  // Writes to a second file in the same folder, to show that the count belongs to the file and not
  // to the folder or the process.
  auto elsewhere = Database::Open(dir_ + "/u.db");
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE((*elsewhere)->Exec("CREATE TABLE u (k)"));
  EXPECT_EQ(Commits(*db_), start + 2) << "another file counts apart";
}

TEST_F(SQLiteTest, BindsEachKindOfValueAsItsSQLiteType) {
  struct Case {
    std::string key;
    Arg value;
    std::string type;
  } cases[] = {
      {"null", nullptr, "null"},
      {"int", 42, "integer"},
      {"big", std::int64_t{1} << 62, "integer"},
      {"bool", true, "integer"},
      {"real", 2.5, "real"},
      {"text", "hello", "text"},
      {"blob", Blob{std::string("\0\x01\xff", 3)}, "blob"},
      {"some", std::optional<std::string>("x"), "text"},
      {"none", std::optional<std::string>(), "null"},
  };
  // Each case's name is also its row key, so the keys must stay distinct or the INSERT breaks the
  // primary key.
  for (const auto& c : cases) {
    // ExecArgs takes its arguments as one array, which suits values already held as Arg; Exec
    // takes them one by one.
    const std::array<Arg, 2> args{Arg(c.key), c.value};
    ASSERT_TRUE(db_->ExecArgs("INSERT INTO t (k, v) VALUES (?, ?)", args)) << c.key;
    auto row = db_->QueryRow("SELECT typeof(v) FROM t WHERE k = ?", c.key);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(0), c.type) << c.key;
  }
  auto blob = db_->QueryRow("SELECT v FROM t WHERE k = 'blob'");
  ASSERT_TRUE(blob);
  // The explicit length 3 is needed on both sides: built from the literal alone, the string would
  // end at its leading zero byte and be empty.
  EXPECT_EQ(blob->Text(0), std::string("\0\x01\xff", 3));
}

TEST_F(SQLiteTest, ParameterTextNeverBecomesSQL) {
  // Pasted into the statement, this text would close the literal and drop the table. Bound, it
  // must be stored and matched unchanged, both as key and as value.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db_->Exec("INSERT INTO t (k, v) VALUES (?, ?)", hostile, hostile));
  auto row = db_->QueryRow("SELECT v FROM t WHERE k = ?", hostile);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Text(0), hostile);
}

TEST_F(SQLiteTest, ScanReadsColumnsIntoTypedTargets) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (k, v) VALUES ('a', 7)"));
  // With v = 7 the computed columns are 10.5 and 1, as SQLite gives comparisons as integers; the
  // two NULLs go to an optional and to a plain string.
  auto row = db_->QueryRow("SELECT k, v, v * 1.5, v > 0, NULL, 'text', NULL FROM t");
  ASSERT_TRUE(row);
  std::string k, text;
  int v = 0;
  double d = 0;
  bool pos = false;
  // Starts with a value, as null_text does below, so the checks prove that Scan overwrites the
  // target on NULL: the optional is emptied and the string becomes "".
  std::optional<std::int64_t> missing = 1;
  std::string null_text = "unset";
  ASSERT_TRUE(row->Scan(k, v, d, pos, missing, text, null_text));
  EXPECT_EQ(k, "a");
  EXPECT_EQ(v, 7);
  EXPECT_DOUBLE_EQ(d, 10.5);
  EXPECT_TRUE(pos);
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(text, "text");
  EXPECT_EQ(null_text, "");

  // Two targets for seven columns is an error; Scan does not fill a prefix and succeed.
  auto wrong = row->Scan(k, v);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "sql: expected 7 destination arguments in Scan, not 2");
}

TEST_F(SQLiteTest, QueryRowWithoutRowsFailsWithNoRowsKind) {
  // An empty result is a failure for QueryRow, with a kind of its own so that callers can tell
  // "not there" from a real error.
  auto row = db_->QueryRow("SELECT v FROM t WHERE k = ?", "absent");
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(kErrNoRows));
}

TEST_F(SQLiteTest, WrongArgumentCountFails) {
  auto r = db_->Exec("INSERT INTO t (k, v) VALUES (?, ?)", "only one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sql: expected 2 arguments, got 1");
  // The opposite mismatch: one argument for a statement with no placeholder fails too.
  EXPECT_FALSE(db_->Query("SELECT v FROM t", 1));
}

TEST_F(SQLiteTest, FailuresNameTheirResultCode) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (k, v) VALUES ('a', 1)"));
  auto dup = db_->Exec("INSERT INTO t (k, v) VALUES ('a', 2)");
  ASSERT_FALSE(dup);
  // The result code can be matched as the error's kind and also stands in its text, in brackets.
  EXPECT_TRUE(dup.error().Is("SQLITE_CONSTRAINT"));
  EXPECT_NE(dup.error().Text().find("(SQLITE_CONSTRAINT)"), std::string::npos);
  // An unknown column is found when the statement is prepared, so Query itself fails, before any
  // Next.
  auto bad = db_->Query("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is("SQLITE_ERROR"));
}

TEST_F(SQLiteTest, ExecRunsAScriptBindingArgumentsInOrder) {
  // The first statement takes "a" and 1, the second starts where it stopped and takes "b"; its 3
  // is a literal.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (k, v) VALUES (?, ?); INSERT INTO t (k, v) VALUES (?, 3);", "a",
                        1, "b"));
  auto row = db_->QueryRow("SELECT group_concat(k || '=' || v, ',') FROM (SELECT * FROM t ORDER BY k)");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "a=1,b=3");
  // The script needs two arguments in all and gets one, so the call fails even though the first
  // statement has what it needs.
  EXPECT_FALSE(db_->Exec("INSERT INTO t (k, v) VALUES (?, 1); INSERT INTO t (k, v) VALUES (?, 2)", "c"));
}

TEST_F(SQLiteTest, RowsIterateAndReportTheirEnd) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db_->Exec("INSERT INTO t (k, v) VALUES (?, ?)", std::to_string(i), i));
  auto rows = db_->Query("SELECT k, v FROM t WHERE v >= ? ORDER BY v", 2);
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> seen;
  while (rows->Next()) seen.push_back(rows->Current().Int(1));
  // Next returns false both at the end and on a failure, so Err must be asked which it was; a true
  // result means the rows simply ran out.
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3, 4}));
}

// With one connection, every finished or closed query must give it back, or
// the next call would wait for ever.
TEST_F(SQLiteTest, FinishedAndClosedQueriesGiveTheirConnectionBack) {
  DatabaseOptions opts;
  opts.max_conns = 1;
  auto one = Database::Open(dir_ + "/t.db", opts);
  ASSERT_TRUE(one);
  Database& db = **one;
  ASSERT_TRUE(db.Exec("INSERT INTO t (k, v) VALUES ('a', 1), ('b', 2)"));
  // Three ways to finish a query are tried in turn: read to its end, closed after the first of two
  // rows, and dropped unread. The first two objects are still in scope when the next call needs
  // the connection, so giving it back cannot wait for their destructors.
  for (int i = 0; i < 20; ++i) {
    auto all = db.Query("SELECT v FROM t");
    ASSERT_TRUE(all);
    while (all->Next()) {
    }
    auto early = db.Query("SELECT v FROM t");
    ASSERT_TRUE(early);
    ASSERT_TRUE(early->Next());
    early->Close();
    { auto dropped = db.Query("SELECT v FROM t"); }
    ASSERT_TRUE(db.QueryRow("SELECT v FROM t"));
    ASSERT_TRUE(db.Exec("UPDATE t SET v = v + 1"));
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Rollback());
  }
}

// Catalogue code takes a dbq so that it runs alone or inside its caller's transaction.
base::Result<ExecResult> Put(dbq& q, std::string k, int v) {
  // OR REPLACE makes a second Put of the same key overwrite the row, where a plain INSERT would
  // fail.
  return q.Exec("INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)", std::move(k), v);
}

TEST_F(SQLiteTest, TransactionCommitsOrRollsBack) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(Put(*tx, "kept", 1));
    // The transaction sees its own write before Commit.
    auto inside = tx->QueryRow("SELECT v FROM t WHERE k = 'kept'");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->Int(0), 1);
    ASSERT_TRUE(tx->Commit());
    // A finished transaction cannot be committed again; the second call reports an error.
    EXPECT_FALSE(tx->Commit());
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(Put(*tx, "dropped", 2));
  }  // ends without Commit
  // Also shows that the dropped transaction let go of the write lock, since this write needs it.
  ASSERT_TRUE(Put(*db_, "alone", 3));
  auto row = db_->QueryRow("SELECT group_concat(k, ',') FROM (SELECT k FROM t ORDER BY k)");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "alone,kept");
}

TEST_F(SQLiteTest, NestedQueriesOfOneStatementInATransaction) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (k, v) VALUES ('a', 1), ('b', 2)"));
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  const char* sql = "SELECT v FROM t ORDER BY v";
  auto outer = tx->Query(sql);
  ASSERT_TRUE(outer);
  int n = 0;
  while (outer->Next()) {
    // Runs the same SQL text while the outer query is midway. Sharing one prepared statement would
    // restart the outer query, so the inner one must always see the first row, 1, and the outer
    // must still stop after two.
    auto inner = tx->QueryRow(sql);
    ASSERT_TRUE(inner) << inner.error().Text();
    EXPECT_EQ(inner->Int(0), 1);
    ++n;
  }
  EXPECT_EQ(n, 2);
  outer->Close();
  ASSERT_TRUE(tx->Commit());
}

TEST_F(SQLiteTest, BeginTakesTheWriteLockAtOnce) {
  DatabaseOptions quick;
  // Keeps the expected refusal quick: the second Begin gives up after about 10 ms.
  quick.busy_timeout = std::chrono::milliseconds(10);
  auto other = Database::Open(dir_ + "/t.db", quick);
  ASSERT_TRUE(other);

  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  // The first transaction has written nothing yet, so this refusal shows that the lock is taken by
  // Begin and not by the first write.
  auto second = (*other)->Begin();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kSQLiteBusy));
  EXPECT_NE(second.error().Text().find("SQLITE_BUSY"), std::string::npos);
  // Readers go on while a transaction writes.
  EXPECT_TRUE((*other)->QueryRow("SELECT COUNT(*) FROM t"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE((*other)->Begin());
}

TEST_F(SQLiteTest, OpensInWALModeWithTheSynchronousSetting) {
  auto mode = db_->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Text(0), "wal");

  DatabaseOptions normal;
  normal.synchronous = Synchronous::kNormal;
  // WAL mode is stored in the database file, but synchronous belongs to each connection, so it is
  // checked through a handle opened with the option.
  auto db = Database::Open(dir_ + "/t.db", normal);
  ASSERT_TRUE(db);
  auto sync = (*db)->QueryRow("PRAGMA synchronous");
  ASSERT_TRUE(sync);
  // SQLite reports NORMAL as 1.
  EXPECT_EQ(sync->Int(0), 1);
}

TEST_F(SQLiteTest, ConcurrentWritersAllLand) {
  std::vector<std::jthread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        auto tx = db_->Begin();
        ASSERT_TRUE(tx) << tx.error().Text();
        // Keys such as "3/17" are unique to a worker and a turn, so OR REPLACE never merges two
        // writes and the table must end with 8 * 25 = 200 rows.
        ASSERT_TRUE(Put(*tx, std::to_string(w) + "/" + std::to_string(i), i));
        ASSERT_TRUE(tx->Commit());
      }
    });
  }
  // Destroying a jthread joins it, so every worker has finished before the rows are counted.
  workers.clear();
  auto row = db_->QueryRow("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 200);
}

// Far below SQLite's own threshold of 1,000 pages, the log is copied into the
// database file by the database's own task, none of the writers asking; what
// committed reads back after the database closes and opens again.
// A commit's log writes are gathered into larger writes: one past the file
// layer's own limit on a write (128 KiB) and one past the gathering buffer
// must land whole, and each must be visible to another handle once Commit
// returns, before the first handle closes.
TEST(SQLiteGatheredLog, ACommitOfAnySizeIsWholeForAnotherHandleAtOnce) {
  struct Case {
    const char* what;
    int rows;
    int bytes;
  };
  // The payloads are 10 bytes, 50 * 4000 = 200,000 (over 131,072) and 400 * 8000 = 3,200,000 (over
  // the 1,048,576 gathered at most).
  for (const Case& c : {Case{"one small row", 1, 10}, Case{"past one write's limit", 50, 4000},
                        Case{"past the gathering buffer", 400, 8000}}) {
    SCOPED_TRACE(c.what);
    zelt::testkit::TempDir tmp("sqlite_test");
    const std::string path = tmp.Path() + "/g.db";
    auto db = Database::Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v)"));
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < c.rows; ++i) {
      ASSERT_TRUE(tx->Exec("INSERT INTO t (k, v) VALUES (?, randomblob(?))", i, c.bytes));
    }
    ASSERT_TRUE(tx->Commit());
    // Opened while the first handle is still open, so the rows cannot owe their visibility to work
    // done at close.
    auto other = Database::Open(path);
    ASSERT_TRUE(other) << other.error().Text();
    auto row = (*other)->QueryRow("SELECT COUNT(*), SUM(length(v)) FROM t");
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Int(0), c.rows);
    EXPECT_EQ(row->Int(1), static_cast<std::int64_t>(c.rows) * c.bytes);
    // Counts and lengths could match with a damaged page elsewhere, so SQLite checks the whole
    // structure as well.
    auto check = (*other)->QueryRow("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->Text(0), "ok");
  }
}

TEST(SQLiteCheckpoint, TheLogIsCopiedBackBesideTheWriters) {
  zelt::testkit::TempDir tmp("sqlite_test");
  const std::string path = tmp.Path() + "/c.db";
  DatabaseOptions opts;
  opts.background_checkpoint_pages = 8;
  {
    auto db = Database::Open(path, opts);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v)"));
    // In WAL mode commits go to the log, so the main file grows only when the log is copied back.
    const auto before = std::filesystem::file_size(path);
    for (int i = 0; i < 20; ++i) {
      auto tx = (*db)->Begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->Exec("INSERT INTO t (k, v) VALUES (?, zeroblob(8000))", i));
      ASSERT_TRUE(tx->Commit());
    }
    // The copying runs on its own time, hence the polling. The rows hold 20 * 8000 = 160,000
    // bytes; asking for 100,000 leaves room for a last part still in the log.
    EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return std::filesystem::file_size(path) > before + 100'000; },
                                         std::chrono::seconds(10)));
    ASSERT_TRUE((*db)->Close());
  }
  auto again = Database::Open(path, opts);
  ASSERT_TRUE(again);
  auto row = (*again)->QueryRow("SELECT COUNT(*), SUM(length(v)) FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 20);
  EXPECT_EQ(row->Int(1), 160'000);
}

TEST_F(SQLiteTest, ClosedDatabaseRefusesWork) {
  // Started before Close on purpose: it must still deliver its row afterwards, while new work is
  // refused.
  auto rows = db_->Query("SELECT 1");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(db_->Close());
  auto r = db_->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sql: database is closed");
  // A query still running when the database closed finishes normally.
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Current().Int(0), 1);
  EXPECT_FALSE(rows->Next());
}

TEST(SQLiteOpen, FailsForAFolderThatDoesNotExist) {
  // SQLite creates a missing file but not a missing folder, and the failure comes from Open
  // itself, not from the first query.
  auto db = Database::Open("/nonexistent-folder/for/sure/t.db");
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is("SQLITE_CANTOPEN"));
}

}  // namespace
}  // namespace kestrune::util
