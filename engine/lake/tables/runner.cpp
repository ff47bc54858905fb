/*
 * Runs DuckDB queries either on a database opened inside this process, when the runner is kInProc,
 * or through a child process fed a script. A call runs its setup, then one query, then for a
 * stream the post statements, and its errors pass through the masking of secrets. In process, a
 * timer thread interrupts a query at its limit, and the database of a stopped query goes to a
 * background closer instead of being used again. DuckSession keeps one in-process database between
 * calls; with a command-line runner each call starts a new child and repeats the setup.
 */
#include "engine/lake/tables/runner.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/env.h"
#include "base/gofmt.h"
#include "base/process.h"
#include "base/utf8.h"
#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/sqltext/sqltext_internal.h"
#include "engine/util/base64.h"

namespace kestrune::lake {

namespace {

constexpr std::chrono::seconds kDefaultQueryTimeout{300};
constexpr std::chrono::milliseconds kReinterruptEvery{50};

// One call of the runner, whichever way it goes.
struct Call {
  // The views and the post pointer refer to the caller's data, which must outlive the call; only
  // setup is owned.
  std::string_view runner;
  std::vector<std::string> setup;  // caps first
  std::string_view query;
  bool json = false;
  // Zero means no limit, whichever way the call goes.
  std::chrono::seconds timeout{0};
  const std::vector<std::string>* post = nullptr;  // runDuckStream's
};

// Closes the databases of timed-out calls and of sessions closed behind
// their callers on a task of its own, one at a time, so that such a call
// returns without waiting for the memory of its query to be freed; the
// process waits for it before it ends.
class Closer {
 public:
  Closer() : task_([this](std::stop_token stop) { run(stop); }) {}
  // task_ is the last member and so is destroyed first, and a jthread joins as it is destroyed;
  // the mutex and the queue therefore still exist while the task finishes.
  ~Closer() { task_.request_stop(); }

  void Add(std::unique_ptr<duckexec::DB> db) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(db));
    wake_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, stop, [&] { return !queue_.empty(); });
      // A stop request also ends the wait, even with databases still queued. Leaving only on an
      // empty queue means that those already handed over are closed first.
      if (queue_.empty()) return;
      std::unique_ptr<duckexec::DB> db = std::move(queue_.front());
      queue_.erase(queue_.begin());
      // Freeing a database can be slow, so it happens without the lock and Add need not wait for
      // it.
      lk.unlock();
      db.reset();
      lk.lock();
    }
  }

  std::mutex mu_;  // guards queue_
  std::condition_variable_any wake_;
  std::vector<std::unique_ptr<duckexec::DB>> queue_;
  std::jthread task_;  // last: it starts once the rest is built
};

Closer& closer() {
  // Built on first use, so the thread starts only when a database is first handed over; its
  // destructor runs at normal process exit.
  static Closer c;
  return c;
}

base::Result<void> execTranslated(duckexec::DB& db, const std::vector<std::string>& statements) {
  // The whole list is translated before the first statement runs, so a directive that is not
  // supported fails the call with nothing executed.
  auto plain = detail::cliStmts(statements);
  if (!plain) return std::unexpected(plain.error());
  return db.Exec(*plain);
}

// The call's query on a database its setup has run on. A query stopped by
// the time-out gives the database away and leaves db empty.
base::Result<void> queryOn(std::unique_ptr<duckexec::DB>& db, const Call& c, const Writer& out) {
  base::Result<void> ran;
  bool fired = false;
  {
    // The timer's thread holds a reference to the database, so this block must end it before db
    // can be moved away below.
    auto timer = detail::withTimeout(*db, c.timeout);
    ran = c.json ? db->QueryJSON(c.query, true, out) : db->QueryBox(c.query, out);
    // Disarm joins the thread, so Fired gives a settled answer and no late interrupt can hit the
    // next query on this database.
    timer->Disarm();
    fired = timer->Fired();
  }
  // Both conditions count: a query that completed although the timer fired is a success and keeps
  // its database, and a failure without the timer is reported as it is.
  if (!ran && fired) {
    // Freeing what the stopped query held can take longer than stopping it.
    closer().Add(std::move(db));
    return std::unexpected(detail::timeoutErr(c.timeout));
  }
  return ran;
}

base::Result<std::unique_ptr<duckexec::DB>> openSetUp(const std::vector<std::string>& setup) {
  auto db = detail::openInProc();
  if (!db) return std::unexpected(db.error());
  if (auto ok = execTranslated(**db, setup); !ok) return std::unexpected(ok.error());
  return std::move(*db);
}

base::Result<void> runInProc(const Call& c, const Writer& out) {
  auto db = openSetUp(c.setup);
  if (!db) return std::unexpected(db.error());
  if (auto ran = queryOn(*db, c, out); !ran) return ran;
  // Reached only after the query succeeded, so post statements do not run on a failed or timed-out
  // one.
  if (c.post != nullptr) return execTranslated(**db, *c.post);
  return base::Ok();
}

std::string joinLines(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (!s.empty()) s += '\n';
    s += p;
  }
  return s;
}

// The command-line way. With out set, standard output streams to it and the
// messages are collected apart; without, both land in what is returned.
base::Result<std::string> runCLI(const Call& c, const Writer* out) {
  // Checked before the child starts, because the query becomes part of a script in which a
  // directive or a second statement would be carried out.
  auto query = detail::cliQuery(c.query);
  if (!query) return std::unexpected(query.error());
  std::vector<std::string> script = c.setup;
  script.push_back(*query);
  if (c.post != nullptr) script.insert(script.end(), c.post->begin(), c.post->end());

  base::Command cmd{.program = std::string(c.runner), .args = {":memory:"}, .dir = {}, .input = joinLines(script)};
  if (c.json) cmd.args.emplace_back("-json");
  auto started = base::Process::Start(cmd);
  if (!started) return base::Errorf("duckdb: {}", started.error().Text());
  std::unique_ptr<base::Process> child = std::move(*started);
  rssGuard guard(child->Pid(), rssLimitBytes(), [&child] { child->Kill(); });

  base::Context ctx;
  base::Context::CancelFunc cancel = [] {};
  // Without a limit the context stays as made and cancel remains the empty function, so the call
  // to it below needs no test.
  if (c.timeout.count() > 0) std::tie(ctx, cancel) = base::Context::WithTimeout(ctx, c.timeout);

  std::string collected;
  bool writer_failed = false;
  const base::OutputSink collect = [&collected](std::string_view b) -> base::Result<void> {
    collected.append(b);
    return base::Ok();
  };
  base::OutputSink to_out = collect;
  if (out != nullptr) {
    to_out = [out, &writer_failed](std::string_view b) -> base::Result<void> {
      auto ok = (*out)(b);
      // Remembered because a refusal by the writer comes back from Wait as a failure of the child
      // and could otherwise be taken for a time-out.
      writer_failed = !ok.has_value();
      return ok;
    };
  }
  base::Finished f = child->Wait(ctx, to_out, collect);
  guard.Stop();
  // Worked out before cancel(), so that ending the context here is not mistaken for its deadline
  // passing.
  const bool timed_out = f.killed && ctx.Done() && !writer_failed;
  cancel();
  if (!f.failure) return collected;
  // The order picks the cause to report: the memory guard's kill, then the writer's own error,
  // then the time-out. Only what is left is reported with the messages collected from the child.
  if (guard.Killed()) return std::unexpected(guard.err());
  if (writer_failed) return std::unexpected(*f.failure);
  if (timed_out) return std::unexpected(detail::timeoutErr(c.timeout));
  return base::Errorf("duckdb: {}\n{}", f.failure->Text(), collected);
}

// Rebuilds the error only if masking changed its text; otherwise the original error is passed on.
// The setup must be the one the call ran with, since the values to mask are taken from its
// statements.
template <typename T>
base::Result<T> redacted(base::Result<T> r, const std::vector<std::string>& setup) {
  if (r) return r;
  const std::string text = r.error().Text();
  std::string masked = detail::redactSecrets(text, setup);
  if (masked == text) return r;
  return std::unexpected(base::Error(std::move(masked)));
}

base::Result<std::string> runTimed(const Call& c) {
  if (c.runner == kInProc) {
    std::string text;
    auto ran = runInProc(c, [&text](std::string_view b) -> base::Result<void> {
      text.append(b);
      return base::Ok();
    });
    if (!ran) return std::unexpected(ran.error());
    return text;
  }
  return runCLI(c, nullptr);
}

base::Result<void> runStream(const Call& c, const Writer& out) {
  if (c.runner == kInProc) return runInProc(c, out);
  auto ran = runCLI(c, &out);
  if (!ran) return std::unexpected(ran.error());
  return base::Ok();
}

bool carriesSecret(std::string_view statement) {
  // Lower-casing makes the search ignore case, so "CREATE SECRET" and "create secret" both match,
  // wherever in the statement the word stands.
  const std::string lower = base::ToLowerASCII(statement);
  return lower.find("add_parquet_key") != std::string::npos || lower.find("secret") != std::string::npos;
}

// The contents of the single-quoted literals of a statement, as written (the
// quotes inside still doubled) and as meant.
std::vector<std::string> literalsOf(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\'') continue;
    std::string written;
    std::size_t j = i + 1;
    for (; j < s.size(); ++j) {
      if (s[j] != '\'') {
        written += s[j];
      } else if (j + 1 < s.size() && s[j + 1] == '\'') {
        written += "''";
        ++j;
      } else {
        break;
      }
    }
    std::string meant;
    // Keeps one quote of each doubled pair: the literal 'it''s' gives "it''s" as written and
    // "it's" as meant, and both are returned because a message may show either.
    for (std::size_t k = 0; k < written.size(); ++k) {
      meant += written[k];
      if (written[k] == '\'') ++k;
    }
    out.push_back(written);
    if (meant != written) out.push_back(std::move(meant));
    // j is on the closing quote, and the loop's own step moves past it; otherwise that quote would
    // open a new literal. With no closing quote, j is the size and the scan ends.
    i = j;
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, as it would match at every position and the
  // loop would not end.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string DuckdbBinary() { return base::EnvString("LIRSO_DUCKDB", kInProc); }

std::chrono::seconds QueryTimeout() {
  auto n = base::Atoi(base::EnvTrimmed("LIRSO_QUERY_TIMEOUT"));
  // Text that is not a number and negative values fall back to the default, while 0 is kept and
  // means no limit.
  if (!n || *n < 0) return kDefaultQueryTimeout;
  return std::chrono::seconds(*n);
}

base::Result<std::string> runDuckTimed(std::string_view runner, const std::vector<std::string>& setup,
                                       std::string_view query, bool json, std::chrono::seconds timeout) {
  Call c{.runner = runner, .setup = prependThreadCap(setup), .query = query, .json = json, .timeout = timeout};
  // Masking uses c.setup, the list that really ran, with the caps in front.
  return redacted(runTimed(c), c.setup);
}

base::Result<void> runDuckStream(std::string_view runner, const std::vector<std::string>& setup,
                                 std::string_view query, bool json, std::chrono::seconds timeout,
                                 const Writer& out, const std::vector<std::string>& post) {
  Call c{.runner = runner, .setup = prependThreadCap(setup), .query = query, .json = json, .timeout = timeout,
         .post = &post};
  return redacted(runStream(c, out), c.setup);
}

namespace {

base::Result<nlohmann::json> rowsOf(const std::string& out) {
  const std::string text(base::TrimSpace(lastJSONResult(out)));
  // Empty output counts as no rows, not as an error. Anything else must be an array of objects: []
  // passes, while [1] and {} are refused.
  if (text.empty()) return nlohmann::json::array();
  nlohmann::json rows;
  try {
    rows = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("unexpected DuckDB output: {}", e.what());
  }
  const auto objects = [&rows] {
    if (!rows.is_array()) return false;
    for (const auto& r : rows) {
      if (!r.is_object()) return false;
    }
    return true;
  };
  if (!objects()) return base::Errorf("unexpected DuckDB output: not an array of objects");
  return rows;
}

}  // namespace

base::Result<nlohmann::json> duckJSON(std::string_view runner, const std::vector<std::string>& setup,
                                      std::string_view query) {
  auto out = runDuckTimed(runner, setup, query, true, std::chrono::seconds(0));
  if (!out) return std::unexpected(out.error());
  return rowsOf(*out);
}

DuckSession::DuckSession(std::string_view runner, const std::vector<std::string>& setup)
    : runner_(runner), setup_(prependThreadCap(setup)) {}

DuckSession::~DuckSession() = default;

void DuckSession::CloseBehind() {
  // spent_ is not set here, so a later in-process Run would open another database and repeat the
  // setup, unless a time-out had already ended the session.
  if (db_) closer().Add(std::move(db_));
}

base::Result<std::string> DuckSession::Run(std::string_view query, bool json, std::chrono::seconds timeout) {
  const Call c{.runner = runner_, .setup = setup_, .query = query, .json = json, .timeout = timeout};
  if (runner_ != kInProc) return redacted(runCLI(c, nullptr), setup_);
  // Tested before the opening below, which would otherwise give a timed-out session a fresh
  // database without what earlier queries had set up.
  if (spent_) return base::Errorf("duckdb: the session ended at a time-out");
  if (!db_) {
    auto db = openSetUp(setup_);
    // A failed setup leaves db_ empty and spent_ unset, so the next Run tries again from the
    // start.
    if (!db) return redacted(base::Result<std::string>(std::unexpected(db.error())), setup_);
    db_ = std::move(*db);
  }
  std::string text;
  auto ran = queryOn(db_, c, [&text](std::string_view b) -> base::Result<void> {
    text.append(b);
    return base::Ok();
  });
  // queryOn empties db_ only on a time-out. Any other failed query leaves the database in place
  // for the next call.
  if (!db_) spent_ = true;
  if (!ran) return redacted(base::Result<std::string>(std::unexpected(ran.error())), setup_);
  return text;
}

base::Result<nlohmann::json> DuckSession::JSON(std::string_view query) {
  auto out = Run(query, true, std::chrono::seconds(0));
  if (!out) return std::unexpected(out.error());
  return rowsOf(*out);
}

base::Result<void> DuckRun(std::string_view sql) {
  auto out = runDuckTimed(DuckdbBinary(), {}, sql, false, std::chrono::seconds(0));
  if (!out) return std::unexpected(out.error());
  return base::Ok();
}

namespace detail {

std::string inProcTempDir() {
  std::string dir = base::EnvTrimmed("LIRSO_DUCKDB_TEMP");
  if (!dir.empty()) return dir;
  // With an error code the lookup reports failure through ec instead of throwing.
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

base::Result<std::unique_ptr<duckexec::DB>> openInProc() {
  return duckexec::DB::Open({{"temp_directory", inProcTempDir()}});
}

base::Result<std::vector<std::string>> cliStmts(const std::vector<std::string>& statements) {
  // The directives only change this state and leave no statement behind. After ".headers on" and
  // ".output a.csv", "SELECT 1;" becomes a COPY of (SELECT 1) to a.csv with FORMAT csv, HEADER
  // true. The state starts anew on each call, so a target set in the setup does not reach the post
  // statements.
  std::optional<std::string> target;
  std::string mode = "csv";
  std::string headers = "false";
  std::vector<std::string> out;
  for (const auto& given : statements) {
    const std::string_view text = base::TrimSpace(given);
    if (text.empty()) continue;
    if (!text.starts_with('.')) {
      if (!target) {
        out.push_back(given);
        continue;
      }
      std::string_view stmt = text;
      // A ";" inside the parentheses of COPY would be a syntax error, so up to two at the end are
      // removed, with blanks between them allowed.
      if (stmt.ends_with(';')) stmt.remove_suffix(1);
      stmt = base::TrimSpace(stmt);
      if (stmt.ends_with(';')) stmt.remove_suffix(1);
      out.push_back(fmt::format("COPY ({}) TO {} (FORMAT {}, HEADER {});", stmt, SqlLiteral(*target), mode, headers));
      continue;
    }
    const auto space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    const std::string_view arg = space == std::string_view::npos ? "" : base::TrimSpace(text.substr(space + 1));
    if (word == ".mode") {
      if (!arg.empty()) mode = arg;
    } else if (word == ".output") {
      // Both forms clear the target, so statements after ".output /dev/null" run as given instead
      // of being wrapped in COPY.
      if (arg.empty() || arg == "/dev/null") {
        target.reset();
      } else {
        target = std::string(arg);
      }
    } else if (word == ".headers") {
      if (arg == "on") {
        headers = "true";
      } else if (arg == "off") {
        headers = "false";
      } else {
        return base::Errorf("duckexec: .headers takes on or off, got {}", base::Quote(arg));
      }
    } else {
      return base::Errorf("duckexec: no in-process equivalent for the CLI command {}", base::Quote(word));
    }
  }
  return out;
}

base::Error timeoutErr(std::chrono::seconds timeout) {
  return base::Error(fmt::format("duckdb: timed out after {} (set LIRSO_QUERY_TIMEOUT, in seconds, or 0 for no limit)",
                                 base::FormatDuration(timeout)));
}

Timeout::Timeout(duckexec::DB& db, std::chrono::milliseconds timeout) {
  // No thread is started, so Disarm returns at once and Fired stays false.
  if (timeout.count() <= 0) return;
  // The thread keeps this object's address and a reference to db, so the object must stay where it
  // is and db must outlive the thread.
  task_ = std::jthread([this, &db, timeout](std::stop_token stop) { Run(std::move(stop), db, timeout); });
}

void Timeout::Run(std::stop_token stop, duckexec::DB& db, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is false throughout, so only the elapsed time or a stop request ends the wait; a
  // spurious wake-up does not shorten it.
  wake_.wait_for(lock, stop, timeout, [] { return false; });
  // A stop that arrives just as the time runs out counts as finished in time: nothing is
  // interrupted and fired_ stays false.
  if (stop.stop_requested()) return;
  fired_ = true;
  // Interrupts repeat every 50 ms until Disarm, so stopping the query does not hang on a single
  // one. The lock is dropped around each, leaving mu_ free for Fired.
  for (;;) {
    lock.unlock();
    db.Interrupt();
    lock.lock();
    wake_.wait_for(lock, stop, kReinterruptEvery, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

void Timeout::Disarm() {
  // Covers both a timer that never had a thread and a second Disarm.
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

bool Timeout::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

std::unique_ptr<Timeout> withTimeout(duckexec::DB& db, std::chrono::seconds timeout) {
  return std::make_unique<Timeout>(db, timeout);
}

base::Result<std::string> cliQuery(std::string_view query) {
  const std::string_view q = base::TrimRight(base::TrimSpace(query), ";");
  bool directive = false;
  // Every line is looked at, not just the first, since the CLI reads a line that starts with "."
  // as a directive. Blanks in front of the dot are trimmed, so an indented one is refused too.
  for (std::size_t start = 0; start <= q.size();) {
    const auto end = q.find('\n', start);
    const std::string_view line = q.substr(start, end == std::string_view::npos ? q.size() - start : end - start);
    directive = directive || base::TrimSpace(line).starts_with('.');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (directive || severalStatements(q)) {
    return base::Errorf("duckexec: query text may not hold statements or CLI directives");
  }
  // The semicolons at the end were trimmed, so "SELECT 1;;" comes out as "SELECT 1;", ended
  // exactly once for the script.
  return std::string(q) + ";";
}

std::string redactSecrets(std::string_view text, const std::vector<std::string>& setup) {
  // Shorter literals are option words ("s3", "config"); masking them would
  // garble the message without hiding anything.
  constexpr std::size_t kShortest = 4;
  std::string out(text);
  for (const auto& statement : setup) {
    if (!carriesSecret(statement)) continue;
    for (const auto& lit : literalsOf(statement)) {
      // DuckDB reads a statement only up to a NUL byte, so a message can show
      // that much of a literal; a base64 key may be echoed as the bytes meant.
      std::vector<std::string> forms = {lit, lit.substr(0, lit.find('\0')), util::Base64Encode(lit)};
      if (auto raw = util::Base64Decode(lit)) forms.push_back(std::move(*raw));
      for (const auto& form : forms) {
        // The length is tested for each form, not for the literal: one cut at a NUL to two bytes,
        // or to none, is not searched for. This also keeps an empty pattern away from replaceAll.
        if (form.size() >= kShortest) replaceAll(out, form, "***");
      }
    }
  }
  return out;
}

}  // namespace detail

}  // namespace kestrune::lake
