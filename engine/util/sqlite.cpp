/*
 * Runs SQL on one SQLite file through a bounded pool of connections. A call on Database borrows a
 * connection as a Lease, and Conn supplies a prepared statement, cached where it can be; Exec
 * steps it to the end at once, while a query hands statement and lease to a Cursor that Rows steps
 * later. A transaction keeps one lease from BEGIN to its end and runs its statements on it.
 * Commits reach a WAL hook, which raises a count shared by the process for that file and may start
 * a checkpoint. Statements must go back before their connection, and connections before their
 * pool.
 */
#include "engine/util/sqlite.h"
#include "engine/util/sqlite_commits.h"
#include "engine/util/wal_vfs_internal.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

namespace kestrune::util {

namespace {

// Statements prepared once and kept per connection, enough for the catalogue's
// working set of queries.
constexpr std::size_t kStatementCacheSize = 128;

// The low byte is the primary code, so extended codes share its name: 517 (SQLITE_BUSY_SNAPSHOT) &
// 0xff is 5, which gives "SQLITE_BUSY".
std::string_view CodeName(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "SQLITE_UNKNOWN";
  }
}

// The message is that of the latest call on db, so this must run before any reset, finalize,
// rollback or close that could replace it. Without a handle the text comes from rc alone.
base::Error SqlError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const std::string_view name = CodeName(rc);
  return base::Error(fmt::format("{} ({})", msg, name), name);
}

// The count of write commits of each database file, shared by every handle
// on that file in the process, so that a commit through one handle is seen
// by readers of another. The map is the process's on purpose: the file, not
// a handle, is what the count belongs to, and an entry goes with its last
// handle.
std::shared_ptr<std::atomic<std::uint64_t>> commitCounterOf(const std::string& path) {
  static std::mutex mu;  // guards counters and epochs
  static std::map<std::string, std::weak_ptr<std::atomic<std::uint64_t>>> counters;
  std::error_code ec;
  // Different spellings of one path, such as "a/../x.db" and "x.db", must meet at one counter. If
  // the path can't be resolved, it is its own key as given.
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) key = path;
  std::lock_guard lk(mu);
  // Entries hold weak pointers, so a closed file's entry stays until the next lookup sweeps it
  // here.
  for (auto it = counters.begin(); it != counters.end();) {
    it = it->second.expired() ? counters.erase(it) : std::next(it);
  }
  auto& slot = counters[key];
  if (auto held = slot.lock()) return held;
  // Each counter starts far from every earlier one, so that a count seen on
  // a file closed since never matches its next opening's.
  static std::uint64_t epochs = 0;
  // The first counter starts at 1 << 40 = 1099511627776 and the second at twice that, which leaves
  // 2^40 commits before one could run into the next one's range.
  auto made = std::make_shared<std::atomic<std::uint64_t>>(++epochs << 40);
  slot = made;
  return made;
}

// Tells whether what follows a statement is only blanks and semicolons: "; \n" is, while a
// trailing "-- note" is not and counts as more SQL.
bool OnlySpace(const char* p) {
  for (; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

namespace detail {

// One connection with the statements prepared on it.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() { (void)Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }

  // Finalizes the cached statements first, because sqlite3_close refuses with SQLITE_BUSY while
  // one is left. In that case the error is taken while the handle still lives, and
  // sqlite3_close_v2 then lets SQLite free it once the last statement is finalized. A second call
  // does nothing.
  base::Result<void> Close() {
    if (db_ == nullptr) return base::Ok();
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    cache_.clear();
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      base::Error err = SqlError(db_, rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return std::unexpected(std::move(err));
    }
    db_ = nullptr;
    return base::Ok();
  }

  // A prepared single statement; a cached one is reused while no one else steps it.
  struct Stmt {
    sqlite3_stmt* stmt = nullptr;
    bool* busy = nullptr;  // the cache entry's flag, null for a statement of its own
  };

  // The statement of sql, or nullopt when sql holds more than one statement and
  // allow_multi is set (a failure otherwise).
  base::Result<std::optional<Stmt>> Prepare(std::string_view sql, bool allow_multi) {
    std::string key(sql);
    // A cached statement in use can't serve a second reader, as stepping it would move the first
    // one's rows. The same text is then prepared again as a statement of its own.
    if (auto it = cache_.find(key); it != cache_.end() && !it->second.busy) {
      it->second.busy = true;
      return Stmt{it->second.stmt, &it->second.busy};
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Nothing is evicted: once 128 texts are cached, a new text is prepared at each use and
    // finalized on release.
    const bool cacheable = cache_.size() < kStatementCacheSize && !cache_.contains(key);
    int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(SqlError(db_, rc));
    // SQLite gives no statement and no error for text that is empty or holds only comments.
    if (stmt == nullptr) return base::Errorf("sql: empty statement");
    // The tail points into key, so it must be read before key is moved into the cache below.
    if (!OnlySpace(tail)) {
      sqlite3_finalize(stmt);
      if (allow_multi) return std::optional<Stmt>();
      return base::Errorf("sql: one statement expected, found more");
    }
    if (cacheable) {
      auto [it, inserted] = cache_.emplace(std::move(key), Cached{stmt, true});
      // The flag's address stays good while other entries are added, since an unordered_map
      // doesn't move its elements when it rehashes.
      return Stmt{stmt, &it->second.busy};
    }
    return Stmt{stmt, nullptr};
  }

  void Release(const Stmt& s) {
    if (s.busy == nullptr) {
      sqlite3_finalize(s.stmt);
      return;
    }
    // The reset ends the statement's read, which would otherwise hold its snapshot of the log.
    // Clearing the bindings drops the copied values, so that none carries over to the next use.
    sqlite3_reset(s.stmt);
    sqlite3_clear_bindings(s.stmt);
    *s.busy = false;
  }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;
  };
  sqlite3* db_;
  std::unordered_map<std::string, Cached> cache_;
};

// Checkpoints run on a task of their own, so that a writer's commit only
// appends to the log and syncs it: the copy into the database file and its
// syncs happen beside the writers. Passive, so it never blocks them.
class Checkpointer {
 public:
  // The thread starts in the body, after every member it uses has been built.
  Checkpointer(std::string path, int pages) : path_(std::move(path)), pages_(pages) {
    task_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~Checkpointer() { Stop(); }

  // Asks for a checkpoint when a commit left this many pages in the log.
  void Committed(int pages) {
    if (pages >= pages_) Kick();
  }

  // Can be called again: after the first join the task is no longer joinable. The pool stops it on
  // Close, and the destructor then finds nothing to do.
  void Stop() {
    if (!task_.joinable()) return;
    task_.request_stop();
    cv_.notify_all();
    task_.join();
  }

 private:
  void Kick() {
    {
      std::lock_guard lk(mu_);
      wanted_ = true;
    }
    cv_.notify_one();
  }

  void Run(std::stop_token st) {
    sqlite3* db = nullptr;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, st, [&] { return wanted_; });
        // A stop wins over a checkpoint still wanted, so closing doesn't wait for one more round.
        if (st.stop_requested()) break;
        // Cleared before the checkpoint runs, so a commit during it asks for another round, while
        // several kicks before it count as one.
        wanted_ = false;
      }
      // A fresh connection sees the log only once it has read the file.
      if (db == nullptr && (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                            nullptr) != SQLITE_OK ||
                            sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)) {
        // A failed open can still give a handle that has to be closed; on null this does nothing.
        sqlite3_close_v2(db);
        db = nullptr;
        // Goes back to waiting, so a file that can't be opened is tried once per kick and not in a
        // loop.
        continue;
      }
      // A busy log is taken up again at the next commit's kick.
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    if (db != nullptr) sqlite3_close_v2(db);
  }

  const std::string path_;
  const int pages_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Guarded by mu_.
  bool wanted_ = false;
  std::jthread task_;
};

// SQLite's own automatic checkpoint threshold, which the WAL hook replaces.
constexpr int kCheckpointFrames = 1000;

// What each connection's WAL hook tells of a write commit, once its lock is
// released: the file's commit count, then the checkpoint, on the pool's task
// when it has one, else in the committing call as SQLite would.
struct walHook {
  std::atomic<std::uint64_t>* commits;
  Checkpointer* checkpointer;

  static int Call(void* self, sqlite3* db, const char* name, int frames) {
    auto* h = static_cast<walHook*>(self);
    // Counted before the checkpoint, so readers learn of the commit without waiting for that work.
    // A thread that loads the count with acquire order also sees what this thread wrote before it.
    h->commits->fetch_add(1, std::memory_order_release);
    if (h->checkpointer != nullptr) {
      h->checkpointer->Committed(frames);
    } else if (frames >= kCheckpointFrames) {
      sqlite3_wal_checkpoint(db, name);
    }
    // Any other result would be reported to the committing caller as a failure, though the commit
    // is already in the log.
    return SQLITE_OK;
  }
};

// Hands out at most max_conns connections, opened on demand and kept for reuse. Acquire and
// Release move them between idle_ and the callers under mu_, while the slow work of opening,
// closing and rolling back runs outside it. It must stay at one address, as each connection's hook
// points into it.
class Pool {
 public:
  Pool(std::string path, DatabaseOptions opts)
      : path_(std::move(path)), opts_(opts), commits_(commitCounterOf(path_)) {
    if (opts_.background_checkpoint_pages > 0) {
      checkpointer_ = std::make_unique<Checkpointer>(path_, opts_.background_checkpoint_pages);
    }
    hook_ = {commits_.get(), checkpointer_.get()};
  }

  base::Result<std::unique_ptr<Conn>> OpenConn() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             GatheringWalVfs());
    if (rc != SQLITE_OK) {
      // SQLite may set db even when the open fails, and that handle carries the message, so the
      // error is read first and the handle closed after.
      base::Error err = SqlError(db, rc);
      sqlite3_close_v2(db);
      return std::unexpected(std::move(err));
    }
    // Conn owns the handle from here, so the failure return below closes it too.
    auto conn = std::make_unique<Conn>(db);
    sqlite3_busy_timeout(db, static_cast<int>(opts_.busy_timeout.count()));
    sqlite3_wal_hook(db, &walHook::Call, &hook_);
    std::string setup = "PRAGMA journal_mode=WAL;";
    switch (opts_.synchronous) {
      case Synchronous::kDefault: break;
      case Synchronous::kOff: setup += "PRAGMA synchronous=OFF;"; break;
      case Synchronous::kNormal: setup += "PRAGMA synchronous=NORMAL;"; break;
      case Synchronous::kFull: setup += "PRAGMA synchronous=FULL;"; break;
    }
    // A negative size counts KiB rather than pages.
    if (opts_.cache_kib > 0) setup += fmt::format("PRAGMA cache_size=-{};", opts_.cache_kib);
    rc = sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(SqlError(db, rc));
    return conn;
  }

  // Waits without a time limit for an idle connection, a free slot or the pool's closing. A caller
  // that holds the last connection through an open Rows or Tx must give it back before asking for
  // another, or it waits for itself.
  base::Result<std::unique_ptr<Conn>> Acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !idle_.empty() || open_ < opts_.max_conns; });
    if (closed_) return base::Errorf("sql: database is closed");
    if (!idle_.empty()) {
      // Takes the connection returned last, so under light load the same few are reused along with
      // their prepared statements.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    // The slot is taken before the lock is dropped. With max_conns 4 and three open, of two
    // callers arriving together one makes it four and the other waits.
    ++open_;
    lk.unlock();
    auto c = OpenConn();
    if (!c) {
      lk.lock();
      // Gives the slot back and wakes a waiter, which may now try to open a connection itself.
      --open_;
      cv_.notify_one();
    }
    return c;
  }

  void Release(std::unique_ptr<Conn> c) {
    // A connection goes back clean even when its user left a transaction open.
    if (sqlite3_get_autocommit(c->db()) == 0) {
      sqlite3_exec(c->db(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    std::unique_lock lk(mu_);
    // Connections still out when the pool closed end here, one by one.
    if (closed_) {
      --open_;
      lk.unlock();
      c.reset();
      cv_.notify_all();
      return;
    }
    idle_.push_back(std::move(c));
    lk.unlock();
    cv_.notify_one();
  }

  // Marks the pool closed, so waiters wake and fail, then closes what was idle. Later calls give
  // success without doing anything.
  base::Result<void> Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      // Taken out under the lock and closed outside it, so callers giving connections back aren't
      // held up by the file work.
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    // Stopped first, so the task's own connection to the file is gone before the idle ones close.
    // A lease still out may commit after this; its hook then only sets a flag that no one reads.
    if (checkpointer_) checkpointer_->Stop();
    cv_.notify_all();
    base::Result<void> result;
    for (auto& c : idle) {
      auto r = c->Close();
      // Keeps the first failure but still closes the rest.
      if (!r && result) result = r;
    }
    return result;
  }

  // Relaxed order is enough, as the number is a plain tally that guards no other data.
  void CountStatement() { statements_.fetch_add(1, std::memory_order_relaxed); }
  std::int64_t Statements() const { return statements_.load(std::memory_order_relaxed); }

 private:
  std::string path_;
  DatabaseOptions opts_;
  // Keeps the counter alive for the raw pointer in hook_.
  std::shared_ptr<std::atomic<std::uint64_t>> commits_;
  std::unique_ptr<Checkpointer> checkpointer_;  // outlives every connection that calls it
  walHook hook_{};  // what every connection's WAL hook points at
  std::atomic<std::int64_t> statements_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  // Counts connections that are idle, lent out or being opened; guarded by mu_, as are idle_ and
  // closed_.
  int open_ = 0;
  bool closed_ = false;
};

// A connection taken from the pool, given back when the lease ends.
struct Lease {
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c) : pool(std::move(p)), conn(std::move(c)) {}
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Shared, so that a Rows or Tx that outlives its Database still has a pool to give its
  // connection back to.
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Conn> conn;
};

// A statement being stepped, with the lease it runs on when it has its own.
struct Cursor {
  ~Cursor() {
    // The destructor's body runs before the members are destroyed, so the statement is released
    // while the lease still holds the connection.
    if (conn != nullptr) conn->Release(stmt);
  }
  std::unique_ptr<Lease> lease;  // null inside a transaction
  Conn* conn = nullptr;
  Conn::Stmt stmt;
};

}  // namespace detail

namespace {

// Parameters count from 1, so args[0] goes to index 1. Text and bytes are bound as
// SQLITE_TRANSIENT, which makes SQLite copy them: a query is stepped after the caller's argument
// array is gone.
base::Result<void> Bind(sqlite3* db, sqlite3_stmt* stmt, std::span<const Arg> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const Value& v = args[i].value();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, idx, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(SqlError(db, rc));
  }
  return base::Ok();
}

// SQLite reads an unbound parameter as NULL without complaint, so a wrong count is refused before
// anything runs. The count is the largest parameter index: a text that uses ?1 twice wants one
// argument.
base::Result<void> CheckArgCount(sqlite3_stmt* stmt, std::size_t given) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(want) != given) {
    return base::Errorf("sql: expected {} arguments, got {}", want, given);
  }
  return base::Ok();
}

// Runs every statement of sql on conn, each taking its share of args.
base::Result<ExecResult> ExecOn(detail::Conn& conn, std::string_view sql, std::span<const Arg> args) {
  sqlite3* db = conn.db();
  auto prepared = conn.Prepare(sql, true);
  if (!prepared) return std::unexpected(prepared.error());
  if (const auto& st = *prepared) {
    // Wrapped in a lambda so that each way out, failures included, passes the Release below, and
    // with its error text already taken.
    base::Result<ExecResult> out = [&]() -> base::Result<ExecResult> {
      if (auto r = CheckArgCount(st->stmt, args.size()); !r) return std::unexpected(r.error());
      if (auto r = Bind(db, st->stmt, args); !r) return std::unexpected(r.error());
      for (;;) {
        const int rc = sqlite3_step(st->stmt);
        if (rc == SQLITE_DONE) break;
        // Rows that the statement gives, as with RETURNING, are stepped over and dropped.
        if (rc != SQLITE_ROW) return std::unexpected(SqlError(db, rc));
      }
      return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
    }();
    conn.Release(*st);
    return out;
  }

  // A script: each statement is prepared, run and finalized in turn.
  const std::string text(sql);
  const char* cur = text.c_str();
  std::size_t used = 0;
  ExecResult res;
  while (*cur != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, cur, -1, &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(SqlError(db, rc));
    cur = tail;
    // Trailing blanks or a comment compile to nothing; cur has already moved past them, so the
    // loop goes on or ends.
    if (stmt == nullptr) continue;
    const auto want = static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt));
    // With three arguments and two statements of two parameters each, the second finds 2 + 2 > 3
    // and fails. The first has run by then, and nothing here undoes it: a script that must apply
    // as a whole belongs in a Tx.
    if (used + want > args.size()) {
      sqlite3_finalize(stmt);
      return base::Errorf("sql: expected more than {} arguments", args.size());
    }
    // Each statement numbers its parameters from 1 again, so it gets its own slice of args.
    auto bound = Bind(db, stmt, args.subspan(used, want));
    used += want;
    if (!bound) {
      sqlite3_finalize(stmt);
      return std::unexpected(bound.error());
    }
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        base::Error err = SqlError(db, rc);
        sqlite3_finalize(stmt);
        return std::unexpected(std::move(err));
      }
    }
    sqlite3_finalize(stmt);
    // Overwritten by each statement, so the caller gets the result of the last one.
    res = ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
  }
  if (used != args.size()) return base::Errorf("sql: expected {} arguments, got {}", used, args.size());
  return res;
}

// Prepares and binds but doesn't step, so a failure in running the query first shows in Rows::Next
// and Err.
base::Result<std::unique_ptr<detail::Cursor>> StartQuery(detail::Conn& conn, std::string_view sql,
                                                         std::span<const Arg> args) {
  auto st = conn.Prepare(sql, false);
  if (!st) return std::unexpected(st.error());
  auto cur = std::make_unique<detail::Cursor>();
  cur->conn = &conn;
  // With allow_multi false, a successful Prepare holds a statement, so the optional needs no
  // check.
  cur->stmt = **st;
  // From here on the cursor owns the statement, so an early return gives it back.
  if (auto r = CheckArgCount(cur->stmt.stmt, args.size()); !r) return std::unexpected(r.error());
  if (auto r = Bind(conn.db(), cur->stmt.stmt, args); !r) return std::unexpected(r.error());
  return cur;
}

}  // namespace

// Row

bool Row::IsNull(int i) const {
  // The range check comes first and guards the indexing; the readers below rely on it for any i,
  // -1 included.
  return i < 0 || i >= Columns() || std::holds_alternative<std::monostate>(cols_[i]);
}

// A REAL loses its fraction, so 2.9 gives 2. Text and blobs give their leading digits: "12abc"
// reads as 12, and "abc" leaves 0.
std::int64_t Row::Int(int i) const {
  if (IsNull(i)) return 0;
  const Value& v = cols_[i];
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  const std::string& s = std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                                : std::get<Blob>(v).bytes;
  std::int64_t out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

// Text is read as far as it forms a number, so "1.5x" gives 1.5 and "x" gives 0.
double Row::Double(int i) const {
  if (IsNull(i)) return 0;
  const Value& v = cols_[i];
  if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  const std::string& s = std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                                : std::get<Blob>(v).bytes;
  double out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

std::string Row::Text(int i) const {
  if (IsNull(i)) return {};
  const Value& v = cols_[i];
  if (const auto* n = std::get_if<std::int64_t>(&v)) return fmt::format("{}", *n);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::get<Blob>(v).bytes;
}

std::unexpected<base::Error> Row::ScanCountError(std::size_t targets) const {
  return base::Errorf("sql: expected {} destination arguments in Scan, not {}", cols_.size(), targets);
}

// Rows

Rows::Rows(std::unique_ptr<detail::Cursor> c) : cursor_(std::move(c)) {}
// Defaulted here and not in the header, because destroying the cursor needs its full type, which
// only this file has.
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

// Steps the statement and copies the row out, as SQLite's column pointers last only until the next
// step. At the end or on a failure it closes the cursor, so the connection is free without waiting
// for Rows to be destroyed.
bool Rows::Next() {
  if (!cursor_) return false;
  sqlite3_stmt* stmt = cursor_->stmt.stmt;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const int n = sqlite3_column_count(stmt);
    std::vector<Value> cols;
    cols.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: cols.emplace_back(sqlite3_column_int64(stmt, i)); break;
        case SQLITE_FLOAT: cols.emplace_back(sqlite3_column_double(stmt, i)); break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          // The length is asked for after the text, so it fits the form just fetched; with it, NUL
          // bytes inside the text are kept.
          cols.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          const auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
          // SQLite gives a null pointer for a zero-length blob, which must stay an empty Blob and
          // not become NULL.
          cols.emplace_back(Blob{p != nullptr ? std::string(p, len) : std::string()});
          break;
        }
        default: cols.emplace_back(std::monostate{}); break;
      }
    }
    cur_ = Row(std::move(cols));
    return true;
  }
  // Taken before Close, which resets the statement and drops the cursor this reads from.
  if (rc != SQLITE_DONE) err_ = SqlError(cursor_->conn->db(), rc);
  cur_ = Row();
  Close();
  return false;
}

base::Result<void> Rows::Err() const {
  if (err_) return std::unexpected(*err_);
  return base::Ok();
}

void Rows::Close() {
  // The cursor gives its statement back before its lease gives back the connection.
  cursor_.reset();
}

// dbq

base::Result<Row> dbq::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  auto rows = QueryArgs(sql, args);
  if (!rows) return std::unexpected(rows.error());
  // Next gives false both for no rows and for a failure, so Err is asked first; only a clean end
  // becomes kErrNoRows.
  if (!rows->Next()) {
    if (auto e = rows->Err(); !e) return std::unexpected(e.error());
    return std::unexpected(base::Error(std::string(kErrNoRows), kErrNoRows));
  }
  // A copy, so the row outlives rows. Further rows of the query are left unread.
  Row r = rows->Current();
  rows->Close();
  return r;
}

// Database

Database::Database(std::string path, std::shared_ptr<detail::Pool> pool)
    : path_(std::move(path)), pool_(std::move(pool)) {}

// Connections held by a live Rows or Tx stay open and close when they come back.
Database::~Database() { (void)Close(); }

base::Result<std::unique_ptr<Database>> Database::Open(const std::string& path, DatabaseOptions opts) {
  // With no slot at all, the Acquire below would wait forever.
  if (opts.max_conns < 1) opts.max_conns = 1;
  auto pool = std::make_shared<detail::Pool>(path, opts);
  // The first connection is opened now so that a bad path fails here.
  auto first = pool->Acquire();
  if (!first) return std::unexpected(first.error());
  pool->Release(std::move(*first));
  return std::unique_ptr<Database>(new Database(path, std::move(pool)));
}

base::Result<void> Database::Close() { return pool_->Close(); }

std::int64_t Database::Statements() const { return pool_->Statements(); }

// Looks the counter up by path and gets the one the open pool already holds. The caller's pointer
// keeps it alive after db is closed.
std::shared_ptr<const std::atomic<std::uint64_t>> CommitCounter(const Database& db) {
  return commitCounterOf(db.Path());
}

base::Result<ExecResult> Database::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  pool_->CountStatement();
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  detail::Lease lease(pool_, std::move(*c));
  return ExecOn(*lease.conn, sql, args);
}

// The lease moves into the cursor only once the query is ready. On a failure it is still held
// here, and its end returns the connection.
base::Result<Rows> Database::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  pool_->CountStatement();
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto lease = std::make_unique<detail::Lease>(pool_, std::move(*c));
  auto cur = StartQuery(*lease->conn, sql, args);
  if (!cur) return std::unexpected(cur.error());
  (*cur)->lease = std::move(lease);
  return Rows(std::move(*cur));
}

// Taking the write lock now means a competing writer is waited for here, up to the busy timeout,
// and not met halfway through the transaction.
base::Result<Tx> Database::Begin() {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto lease = std::make_unique<detail::Lease>(pool_, std::move(*c));
  int rc = sqlite3_exec(lease->conn->db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqlError(lease->conn->db(), rc));
  return Tx(std::move(lease));
}

// Tx

Tx::Tx(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
Tx::Tx(Tx&&) noexcept = default;
// Ends the transaction held so far before taking over the other; the self check keeps an
// assignment to itself from rolling back.
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    (void)Rollback();
    lease_ = std::move(o.lease_);
  }
  return *this;
}
// After a Commit or a move there is no lease, and the failure that Rollback then gives is dropped.
Tx::~Tx() { (void)Rollback(); }

base::Result<void> Tx::Commit() {
  if (!lease_) return base::Errorf("sql: transaction has already been committed or rolled back");
  sqlite3* db = lease_->conn->db();
  int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  base::Result<void> out;
  if (rc != SQLITE_OK) {
    out = std::unexpected(SqlError(db, rc));
    // A COMMIT refused as busy leaves the transaction open, so it is undone before the connection
    // goes back. The error was taken above, since this call replaces the message.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  lease_.reset();
  return out;
}

// Ends the transaction even when ROLLBACK fails: the lease is dropped, and the pool tries the
// rollback once more if one is still open.
base::Result<void> Tx::Rollback() {
  if (!lease_) return base::Errorf("sql: transaction has already been committed or rolled back");
  sqlite3* db = lease_->conn->db();
  int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  base::Result<void> out;
  if (rc != SQLITE_OK) out = std::unexpected(SqlError(db, rc));
  lease_.reset();
  return out;
}

// Uses the transaction's own connection and never waits on the pool, so it works even when all
// connections are lent out.
base::Result<ExecResult> Tx::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  if (!lease_) return base::Errorf("sql: transaction has already been committed or rolled back");
  lease_->pool->CountStatement();
  return ExecOn(*lease_->conn, sql, args);
}

// The cursor gets no lease and only points at the connection, which the Tx must still hold when
// the Rows is read or closed.
base::Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  if (!lease_) return base::Errorf("sql: transaction has already been committed or rolled back");
  lease_->pool->CountStatement();
  auto cur = StartQuery(*lease_->conn, sql, args);
  if (!cur) return std::unexpected(cur.error());
  return Rows(std::move(*cur));
}

}  // namespace kestrune::util
