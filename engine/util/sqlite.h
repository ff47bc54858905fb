#pragma once
// SQLite access for the catalogue: a small pool of connections, statements
// prepared once per connection with every value bound as a parameter, and
// transactions that take the write lock at their start (BEGIN IMMEDIATE).
//
// A failure from SQLite carries the name of its result code as the error's kind
// and at the end of its text ("database is locked (SQLITE_BUSY)").

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kestrune::util {

// Kind of the QueryRow failure when the query gives no row.
inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";
// Kind of a failure because another connection holds the lock past the busy timeout.
inline constexpr std::string_view kSQLiteBusy = "SQLITE_BUSY";

// Bytes bound and read as a BLOB rather than as TEXT.
struct Blob {
  std::string bytes;
};

// One column value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// One value bound to a statement parameter. It owns a copy of text and bytes.
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::floating_point T>
  Arg(T d) : v_(static_cast<double>(d)) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const std::string& s) : v_(s) {}
  Arg(std::string&& s) : v_(std::move(s)) {}
  Arg(Blob b) : v_(std::move(b)) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg(nullptr)) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// What a statement changed.
struct ExecResult {
  std::int64_t RowsAffected = 0;
  std::int64_t LastInsertId = 0;
};

// One result row, owning its values. Reads convert the way SQLite does: NULL
// reads as 0 or "", numbers read as text in decimal, a column past the end
// reads as NULL.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}

  int Columns() const { return static_cast<int>(cols_.size()); }
  bool IsNull(int i) const;
  std::int64_t Int(int i) const;
  double Double(int i) const;
  // TEXT and BLOB columns give their bytes unchanged.
  std::string Text(int i) const;

  // Reads the columns in order into out (integers, bool, double, std::string,
  // std::optional of those for columns that may be NULL). Fails unless there
  // are exactly as many targets as columns.
  template <class... T>
  base::Result<void> Scan(T&... out) const {
    if (sizeof...(T) != cols_.size()) return ScanCountError(sizeof...(T));
    int i = 0;
    (ScanOne(i++, out), ...);
    return base::Ok();
  }

 private:
  template <class T>
  void ScanOne(int i, T& out) const {
    if constexpr (std::same_as<T, std::string>) {
      out = Text(i);
    } else if constexpr (std::same_as<T, bool>) {
      out = Int(i) != 0;
    } else if constexpr (std::integral<T>) {
      out = static_cast<T>(Int(i));
    } else if constexpr (std::floating_point<T>) {
      out = static_cast<T>(Double(i));
    } else if constexpr (requires { typename T::value_type; out.reset(); }) {
      if (IsNull(i)) {
        out.reset();
      } else {
        typename T::value_type v{};
        ScanOne(i, v);
        out = std::move(v);
      }
    } else {
      static_assert(sizeof(T) == 0, "unsupported Scan target");
    }
  }
  std::unexpected<base::Error> ScanCountError(std::size_t targets) const;

  std::vector<Value> cols_;
};

namespace detail {
class Pool;
class Conn;
struct Lease;
struct Cursor;
}  // namespace detail

// The rows of a running query. A query run on the database holds one of its
// connections until the last row has been read or the Rows is closed; one run
// in a transaction must be finished before the transaction ends.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false at the end or on a failure (see Err).
  bool Next();
  // The row Next moved to.
  const Row& Current() const { return cur_; }
  template <class... T>
  base::Result<void> Scan(T&... out) const {
    return cur_.Scan(out...);
  }
  // The failure that ended Next early, if any.
  base::Result<void> Err() const;
  // Stops reading and frees the statement and its connection.
  void Close();

 private:
  friend class Database;
  friend class Tx;
  explicit Rows(std::unique_ptr<detail::Cursor> c);

  std::unique_ptr<detail::Cursor> cursor_;
  Row cur_;
  std::optional<base::Error> err_;
};

// The query handle offered by both the database and an open transaction, so
// that catalogue code can run inside its caller's transaction or on its own.
// Values are always bound as parameters ("?"); SQL text never carries them.
class dbq {
 public:
  virtual ~dbq() = default;

  // Runs every statement of sql; the arguments bind to their parameters in order.
  template <class... A>
  base::Result<ExecResult> Exec(std::string_view sql, A&&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(std::forward<A>(args))...};
    return ExecArgs(sql, a);
  }
  // Starts one statement that returns rows.
  template <class... A>
  base::Result<Rows> Query(std::string_view sql, A&&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(std::forward<A>(args))...};
    return QueryArgs(sql, a);
  }
  // The first row of one statement; a failure of kind kErrNoRows when there is none.
  template <class... A>
  base::Result<Row> QueryRow(std::string_view sql, A&&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(std::forward<A>(args))...};
    return QueryRowArgs(sql, a);
  }

  // The same with an argument list built at run time.
  virtual base::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args) = 0;
  virtual base::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) = 0;
  base::Result<Row> QueryRowArgs(std::string_view sql, std::span<const Arg> args);
};

enum class Synchronous { kDefault, kOff, kNormal, kFull };

struct DatabaseOptions {
  int max_conns = 4;
  std::chrono::milliseconds busy_timeout{30000};
  Synchronous synchronous = Synchronous::kDefault;
  // Each connection's page cache in KiB; 0 keeps SQLite's default.
  std::int64_t cache_kib = 0;
};

class Tx;

// A database file in write-ahead-log mode, shared by every task of the process.
class Database : public dbq {
 public:
  // Opens (creating when missing) the file; every connection gets WAL, the busy
  // timeout, the synchronous setting and the page cache.
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                      DatabaseOptions opts = {});
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Starts a transaction with BEGIN IMMEDIATE on a connection of its own.
  base::Result<Tx> Begin();
  // Closes the idle connections now and the others as they come back; later
  // calls fail. Gives the first failure of closing.
  base::Result<void> Close();

  base::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args) override;
  base::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) override;

  const std::string& Path() const { return path_; }

  // How many SQL texts have been run through this database and its
  // transactions (each Exec, Query or QueryRow counts one), for callers that
  // must keep the number of catalogue reads in check.
  std::int64_t Statements() const;

 private:
  Database(std::string path, std::shared_ptr<detail::Pool> pool);

  std::string path_;
  std::shared_ptr<detail::Pool> pool_;
};

// An open transaction; rolled back when it ends without Commit.
class Tx : public dbq {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  // Commits; on a failure the transaction is rolled back and ended all the same.
  base::Result<void> Commit();
  base::Result<void> Rollback();

  base::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args) override;
  base::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) override;

 private:
  friend class Database;
  explicit Tx(std::unique_ptr<detail::Lease> lease);

  std::unique_ptr<detail::Lease> lease_;
};

}  // namespace kestrune::util
