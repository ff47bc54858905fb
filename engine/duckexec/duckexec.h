#pragma once
// The engine's embedded SQL engine: a handle on one in-memory DuckDB database
// with exactly one connection. Results are streamed, never held whole, as JSON
// rows ("[", objects separated by ",\n", "]\n") or as box text (box.h).
//
// Every DuckDB failure reads "duckdb: " and DuckDB's own message; the handle
// stays usable after a failed statement.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/duckexec/json_rows.h"

namespace kestrune::duckexec {

// Receives output as it is produced; an error stops the query and is returned.
using Writer = std::function<base::Result<void>(std::string_view bytes)>;

// Run on every new database right after it opens, before its connection is
// made; database is DuckDB's duckdb_database handle. A failure fails Open.
using OpenHook = base::Result<void> (*)(void* database);
// Installs the hook for every later Open (null removes it); safe from any task.
void SetOpenHook(OpenHook hook);

// Makes every later Open give its database an encryption utility on OpenSSL
// (AES-GCM and AES-CTR with 16-, 24- or 32-byte keys, nonces from the system's
// secure random source), without which DuckDB refuses to write encrypted
// Parquet or databases. This is the open hook from the start; SetOpenHook
// replaces it and this call puts it back.
void InstallEncryption();

// Appends rows to one table during DB::Append: each row's values in column
// order, then EndRow. DuckDB casts a value to its column's type where it can.
// A failure reads "duckdb: " and DuckDB's message, and ends the appender's
// use: fill returns it.
class Appender {
 public:
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  base::Result<void> Varchar(std::string_view v);
  base::Result<void> BigInt(std::int64_t v);
  base::Result<void> Double(double v);
  base::Result<void> Boolean(bool v);
  base::Result<void> Null();
  // Fails unless every column of the row has its value.
  base::Result<void> EndRow();
  // Writes the ended rows to the table now rather than at the end.
  base::Result<void> Flush();

 private:
  friend class DB;
  explicit Appender(void* appender) : a_(appender) {}
  base::Result<void> Check(bool failed);

  void* a_;  // DuckDB's duckdb_appender
};

class DB {
 public:
  // A new in-memory database with the given settings (DuckDB's configuration
  // names and values) and one connection. Extensions are never installed or
  // loaded by themselves, whatever the settings say. A name DuckDB does not
  // list fails with "duckdb: rejected config name=value", as does a value
  // duckdb_set_config refuses.
  static base::Result<std::unique_ptr<DB>> Open(const std::map<std::string, std::string>& settings);

  // Closes an open handle.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the running statement, then disconnects and closes the
  // database. A second Close does nothing.
  void Close();

  // Makes the statement running now fail with DuckDB's interrupt message.
  // Takes no statement lock: meant for another task, at any time, and does
  // nothing during or after Close.
  void Interrupt();

  // Runs each text (which may hold several statements) in turn, skipping
  // blank ones; stops at the first failure. "duckdb: closed" when closed.
  base::Result<void> Exec(const std::vector<std::string>& statements);

  // Runs one statement and streams its rows to out as JSON rows; a statement
  // without rows gives "[]\n". With rows off the text is only run and nothing
  // is written. A failure part-way leaves the output without its "]\n"; a
  // writer's error is returned as it is. The handle is held throughout, the
  // writes included.
  base::Result<void> QueryJSON(std::string_view sql, bool rows, const Writer& out);

  // What QueryJSON would write.
  base::Result<std::string> QueryString(std::string_view sql, bool rows);

  // QueryJSON of a statement the caller runs again and again: a SELECT whose
  // columns are all VARCHAR is prepared once and kept on the handle (a few
  // dozen at most) until ForgetReused; any other runs as QueryJSON runs it.
  // A kept statement reads what its first run read, so the caller forgets
  // them whenever a view, table or setting they may read changes.
  base::Result<void> QueryJSONReused(std::string_view sql, const Writer& out);
  void ForgetReused();

  // Writes the statement's result as one box text in a single write (an
  // EXPLAIN as its framed plan), or nothing for a statement without rows.
  base::Result<void> QueryBox(std::string_view sql, const Writer& out);

  // Gives fill an appender on the table (its plain name; temporary tables
  // included) and then writes the rows it ended. The handle is held
  // throughout, so fill must not use it. A failure of fill is returned as it
  // is; rows ended before it may have reached the table.
  base::Result<void> Append(std::string_view table, const std::function<base::Result<void>(Appender&)>& fill);

 private:
  struct Handles;  // DuckDB's database and connection
  explicit DB(std::unique_ptr<Handles> h);

  std::mutex mu_;           // one statement at a time, and Close
  std::mutex interruptMu_;  // Interrupt against Close's clearing of open_
  std::unique_ptr<Handles> h_;
  bool open_ = true;  // written under both locks, read under either
};

}  // namespace kestrune::duckexec
