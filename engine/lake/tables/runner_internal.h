#pragma once
// The runner's pieces, open to its tests.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/tables/runner.h"

namespace kestrune::lake {

// LIRSO_QUERY_TIMEOUT (trimmed, whole seconds, 0: none); else 300 s. For
// queries a user asked for; the engine's own work passes 0.
std::chrono::seconds QueryTimeout();

// As runDuckTimed, streaming the output to out; post runs after a query that
// succeeded. A failure part-way leaves what out has received.
base::Result<void> runDuckStream(std::string_view runner, const std::vector<std::string>& setup,
                                 std::string_view query, bool json, std::chrono::seconds timeout,
                                 const Writer& out, const std::vector<std::string>& post = {});

// Several queries on one fresh database after one setup, for callers whose
// first queries only read (a DESCRIBE before the statement itself), so that
// the setup and the database are paid once. On the command line each query
// is a run of its own after the same setup. A query stopped by its time-out
// ends the session: those after it fail.
class DuckSession {
 public:
  DuckSession(std::string_view runner, const std::vector<std::string>& setup);
  ~DuckSession();
  DuckSession(const DuckSession&) = delete;
  DuckSession& operator=(const DuckSession&) = delete;

  // As runDuckTimed.
  base::Result<std::string> Run(std::string_view query, bool json, std::chrono::seconds timeout);
  // As duckJSON.
  base::Result<nlohmann::json> JSON(std::string_view query);
  // Leaves the database to the task that closes timed-out ones, so that the
  // caller does not wait for its memory to be freed; queries after it run on
  // a fresh one.
  void CloseBehind();

 private:
  std::string runner_;
  std::vector<std::string> setup_;    // caps first
  std::unique_ptr<duckexec::DB> db_;  // in process, once the setup has run
  bool spent_ = false;                // a time-out stopped a query
};

}  // namespace kestrune::lake

namespace kestrune::lake::detail {

// LIRSO_DUCKDB_TEMP (trimmed), else the system's temporary folder.
std::string inProcTempDir();
// A fresh in-memory database spilling to inProcTempDir.
base::Result<std::unique_ptr<duckexec::DB>> openInProc();
// The statements with the command-line program's dot commands turned into
// plain ones: ".output <path>" wraps what follows in a COPY to the path.
base::Result<std::vector<std::string>> cliStmts(const std::vector<std::string>& statements);
// "duckdb: timed out after 5m0s (set LIRSO_QUERY_TIMEOUT, …)".
base::Error timeoutErr(std::chrono::seconds timeout);

// Interrupts a handle once its time is up, and again every 50 ms after that
// until disarmed, so that a statement the query call starts later (the box
// path's fallback run) is stopped as well.
class Timeout {
 public:
  // Does nothing with a timeout of zero or less.
  Timeout(duckexec::DB& db, std::chrono::milliseconds timeout);
  ~Timeout() { Disarm(); }
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  // Stops the timer and joins its task, so the handle may be closed after.
  void Disarm();
  bool Fired() const;

 private:
  void Run(std::stop_token stop, duckexec::DB& db, std::chrono::milliseconds timeout);

  mutable std::mutex mu_;  // fired_
  std::condition_variable_any wake_;
  bool fired_ = false;
  std::jthread task_;
};
std::unique_ptr<Timeout> withTimeout(duckexec::DB& db, std::chrono::seconds timeout);

// The query as the command-line way sends it, or the refusal of a text that
// would end the statement early or reach the program's own commands.
base::Result<std::string> cliQuery(std::string_view query);
// text with the string literals of the secret-carrying setup statements
// (PRAGMA add_parquet_key, CREATE SECRET) masked: as written, as meant, up
// to a NUL byte, their base64 forms and, for a base64 literal, its bytes.
std::string redactSecrets(std::string_view text, const std::vector<std::string>& setup);

}  // namespace kestrune::lake::detail
