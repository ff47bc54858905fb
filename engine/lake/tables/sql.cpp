/*
 * Checks a caller's query, confines DuckDB to a set of folders and runs the query over views of
 * the local tables. SqlRunTo goes from oneStatement through viewsFetching to sqlCopyJSON, or to
 * runDuckStream for box text and when the JSON copy is switched off or fails without timing out.
 * SqlRunParquetTo writes its result with a single COPY. The sandbox statements come after the view
 * statements and before the query, and a COPY result passes through a file in a Scratch folder,
 * which has to last until copyFile is done.
 */
#include "engine/lake/tables/sql.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/temp_path.h"
#include "base/utf8.h"
#include "engine/duckexec/json_rows_internal.h"
#include "engine/duckexec/pool.h"
#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/tables/follow.h"
#include "engine/lake/tables/members.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/tables/sql_internal.h"
#include "engine/lake/sqltext/sqltext_internal.h"
#include "engine/lake/tables/views.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kSeveral = "several statements: one query per request";
// 1 MiB: the read size for raw copies and the fill level at which filtered JSON is handed on.
constexpr std::size_t kChunk = 1 << 20;

// White space goes first so that a ";" followed by a newline is still at the end: "SELECT 1;\n"
// becomes "SELECT 1". COPY (...) and DESCRIBE (...) need this, as a ";" inside their parentheses
// would not parse.
std::string_view trimQuery(std::string_view sql) { return base::TrimRight(base::TrimSpace(sql), ";"); }

std::string tempRoot() {
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : tmp.string();
}

// Copies the file to out, each line through filter when one is given.
base::Result<void> copyFile(const std::string& path, const Writer& out, bool finite) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("reading {}: {}", path, std::strerror(errno));
  std::string buf;
  if (!finite) {
    buf.resize(kChunk);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // A short last read sets the stream's fail bit but still delivers bytes, so the count
      // decides what is written, not the stream state.
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      if (auto ok = out(std::string_view(buf.data(), n)); !ok) return ok;
    }
  } else {
    // A JSON string never spans a line, so each line is filtered on its own.
    std::string line;
    while (std::getline(in, line)) {
      duckexec::detail::AppendFinite(buf, line);
      // getline drops the newline and reports end of file when the last line had none, so a
      // newline is put back only where the file had one.
      if (!in.eof()) buf += '\n';
      // Tested after a whole line is added, so buf can exceed kChunk by the length of one line.
      if (buf.size() >= kChunk) {
        if (auto ok = out(buf); !ok) return ok;
        buf.clear();
      }
    }
    if (!buf.empty()) {
      if (auto ok = out(buf); !ok) return ok;
    }
  }
  // Both loops also end on an ordinary end of file; bad() singles out a real read error, which
  // would otherwise pass as a shorter result.
  if (in.bad()) return base::Errorf("reading {}: {}", path, std::strerror(errno));
  return base::Ok();
}

// An absent key or a value that is not a string gives "", so callers need no check of their own.
std::string text(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<ViewSpec> specsOf(const std::vector<Table>& tables) {
  std::vector<ViewSpec> specs;
  specs.reserve(tables.size());
  for (const Table& t : tables) {
    specs.push_back({.Name = t.Name, .Members = t.Manifest.Members, .Enc = t.Manifest.Encrypted});
  }
  return specs;
}

// The views of r's tables, the members of followed ones fetched first.
base::Result<ViewStmts> viewsFetching(repo::Repo& r) {
  auto tables = localTables(r, true);
  if (!tables) return std::unexpected(tables.error());
  // The first pass finds which tables lack members. Only if one of those is followed are the
  // tables read again and the views rebuilt, since the first statements were made before the
  // fetch.
  ViewStmts v = ViewStmtsPartial(r, specsOf(*tables));
  bool followed = false;
  for (const std::string& name : v.LeftOut) {
    if (!IsFollowed(r, name)) continue;
    followed = true;
    FetchMissingMembers(r, name);
  }
  if (followed) {
    // If this second reading fails, the views of the first pass stay in use and the query can
    // still run on them.
    if (auto again = localTables(r, true)) v = ViewStmtsPartial(r, specsOf(*again));
  }
  // Comes after the rebuild, so a table completed by the fetch is not named.
  if (!v.LeftOut.empty()) {
    r.Log()("note: {} table(s) not queryable here — members missing: {}", v.LeftOut.size(),
            fmt::join(v.LeftOut, ", "));
  }
  return v;
}

// The folders of one run: its output beside the system's temporary files,
// DuckDB's spill files where the runner puts them.
struct Scratch {
  base::TempPath out;
  base::TempPath spill;
  static base::Result<Scratch> Make() {
    auto out = base::TempPath::MakeDir("lirso-out-");
    if (!out) return std::unexpected(out.error());
    auto spill = base::TempPath::MakeDir("lirso-spill-", detail::inProcTempDir());
    if (!spill) return std::unexpected(spill.error());
    return Scratch{std::move(*out), std::move(*spill)};
  }
};

// Appends the sandbox to the setup. The order matters: once the configuration is locked DuckDB
// refuses further SET statements, so settings the setup makes have to come before it. The output
// folder joins the allowed ones because COPY writes its file there.
std::vector<std::string> withSandbox(std::vector<std::string> setup, std::vector<std::string> folders,
                                     const Scratch& scratch) {
  folders.push_back(scratch.out.Path());
  for (std::string& s : sandboxStmts(folders, scratch.spill.Path())) setup.push_back(std::move(s));
  return setup;
}

// DuckDB's messages can quote the statement that failed, so errors go through redactSecrets
// together with the setup they came from.
base::Error masked(const base::Error& e, const std::vector<std::string>& setup) {
  return base::Error(detail::redactSecrets(e.Text(), setup));
}

// The copy in process: the description and the copy share one database, so
// the views are made once.
base::Result<void> copyInProc(const std::vector<std::string>& setup, std::string_view q, const std::string& file) {
  const std::vector<std::string> capped = prependThreadCap(setup);
  auto plain = detail::cliStmts(capped);
  if (!plain) return std::unexpected(plain.error());
  auto db = detail::openInProc();
  if (!db) return std::unexpected(db.error());
  if (auto ok = (*db)->Exec(*plain); !ok) return std::unexpected(masked(ok.error(), capped));
  // Describing gives the column names and types that quoteWideNumerics needs to build the COPY. It
  // runs after the setup, in the same database, so it sees the same views under the same sandbox.
  auto described = (*db)->QueryString(fmt::format("DESCRIBE ({})", q), true);
  if (!described) return std::unexpected(masked(described.error(), capped));
  json rows;
  try {
    rows = json::parse(*described);
  } catch (const json::exception& e) {
    return base::Errorf("unexpected DuckDB output: {}", e.what());
  }
  const std::string copy = fmt::format("COPY ({}) TO {} (FORMAT json, ARRAY true)", quoteWideNumerics(rows, q),
                                       SqlLiteral(file));
  base::Result<void> ran;
  // Kept outside the block because the timer is gone by the time the error is chosen. The block
  // also ends the timer before db, which it was given.
  bool fired = false;
  {
    auto timer = detail::withTimeout(**db, QueryTimeout());
    ran = (*db)->Exec({copy});
    timer->Disarm();
    fired = timer->Fired();
  }
  // An interrupted COPY fails with an error of DuckDB's own; fired replaces it with the timeout
  // text that timedOut looks for.
  if (!ran) return std::unexpected(fired ? detail::timeoutErr(QueryTimeout()) : masked(ran.error(), capped));
  return base::Ok();
}

// A timeout is recognised by its text alone, so code between the run and SqlRunTo has to pass that
// error on unchanged.
bool timedOut(const base::Error& e) { return e.Text() == detail::timeoutErr(QueryTimeout()).Text(); }

std::atomic<std::int64_t> tmpCounter{0};

}  // namespace

// The order of the returned statements is part of the result: the two folder settings have to be
// made while external access is still on, and the lock comes last because no setting can change
// after it.
std::vector<std::string> sandboxStmts(std::vector<std::string> folders, const std::string& spill) {
  folders.push_back(spill);
  std::vector<std::string> quoted;
  for (const std::string& f : folders) {
    std::string dir = f;
    // The slash ends the path at a folder boundary: "/data/a/" is no prefix of "/data/ab/x",
    // whereas "/data/a" is.
    if (!dir.ends_with('/')) dir += '/';
    quoted.push_back(SqlLiteral(dir));
  }
  // DuckDB lets a query reach its spill folder whatever the allowed list says,
  // so the run gets a folder of its own.
  return {fmt::format("SET temp_directory={};", SqlLiteral(spill)),
          fmt::format("SET allowed_directories=[{}];", fmt::join(quoted, ", ")),
          "SET enable_external_access=false;", "SET lock_configuration=true;"};
}

std::vector<std::string> sandboxFolders(repo::Repo& r) {
  std::error_code ec;
  fs::path blobs = fs::absolute(fs::path(r.Root()) / repo::kBlobsDir, ec).lexically_normal();
  std::vector<std::string> out{blobs.string()};
  // A failed lookup of the roots is not an error here; the list then holds the blob folder alone.
  if (auto roots = r.Roots().StoreRoots()) {
    for (const repo::StoreRoot& root : *roots) out.push_back(root.Root);
  }
  return out;
}

// Has DuckDB parse the text without running it: the query is passed as a string literal to
// json_serialize_sql, and the JSON that comes back holds either the statements or an error.
base::Result<void> oneStatement(std::string_view sql) {
  const std::string_view q = trimQuery(sql);
  if (severalStatements(q)) return base::Errorf("{}", kSeveral);
  if (q.find('\0') != std::string_view::npos) return base::Errorf("query text holds a NUL byte");
  // Shared by all calls in the process and made on the first one, so a check need not open a
  // database of its own.
  static duckexec::Pool parsers(1);
  auto db = parsers.Borrow();
  if (!db) return std::unexpected(db.error());
  auto out = (*db)->QueryString(fmt::format("SELECT json_serialize_sql({}) AS j", SqlLiteral(q)), true);
  if (!out) return std::unexpected(out.error());
  json parsed;
  try {
    json rows = json::parse(*out);
    parsed = rows.at(0).at("j");
    // The column may arrive as nested JSON or as a string holding JSON; both forms end up as one
    // parsed value.
    if (parsed.is_string()) parsed = json::parse(parsed.get<std::string>());
  } catch (const json::exception& e) {
    return base::Errorf("checking the query: {}", e.what());
  }
  if (parsed.value("error", false)) {
    // Only a query serialises; any other statement parsed, but its count is
    // unknown, so it may hold no ";" at all.
    if (text(parsed, "error_type") == "not implemented") {
      // The search covers the whole text, so for statements other than queries a ";" inside a
      // string literal is refused as well.
      if (q.find(';') == std::string_view::npos) return base::Ok();
      return base::Errorf("{}", kSeveral);
    }
    if (text(parsed, "error_type") == "parser") return base::Errorf("duckdb: Parser Error: {}", text(parsed, "error_message"));
    return base::Errorf("duckdb: {}", text(parsed, "error_message"));
  }
  auto st = parsed.find("statements");
  if (st != parsed.end() && st->is_array() && st->size() > 1) return base::Errorf("{}", kSeveral);
  return base::Ok();
}

// Collects the pieces SqlRunTo writes. They reach the caller only on success, so a failure part
// way through leaves no partial text. The parameter json hides the type alias of that name here
// and in SqlRunTo.
base::Result<std::string> SqlRun(repo::Repo& r, std::string_view sql, bool json) {
  std::string out;
  auto ran = SqlRunTo(r, sql, json, [&out](std::string_view b) -> base::Result<void> {
    out.append(b);
    return base::Ok();
  });
  if (!ran) return std::unexpected(ran.error());
  return out;
}

base::Result<void> SqlRunTo(repo::Repo& r, std::string_view sql, bool json, const Writer& out) {
  const std::string runner = DuckdbBinary();
  // Checked before viewsFetching, so a query that does not parse causes no fetching of members.
  if (auto one = oneStatement(sql); !one) return one;
  auto views = viewsFetching(r);
  if (!views) return std::unexpected(views.error());
  const std::vector<std::string> folders = sandboxFolders(r);
  // COPY is the first choice for JSON unless LIRSO_JSON_COPY is "0". Its errors are not reported,
  // except a timeout: the streaming run below gets its turn instead and gives the final answer.
  if (json && base::EnvString("LIRSO_JSON_COPY", "") != "0") {
    auto copied = sqlCopyJSON(runner, views->Stmts, sql, out, folders);
    if (copied) return copied;
    // Running the query again after a timeout could make the caller wait for a second full limit.
    if (timedOut(copied.error())) return copied;
  }
  auto scratch = Scratch::Make();
  if (!scratch) return std::unexpected(scratch.error());
  return runDuckStream(runner, withSandbox(views->Stmts, folders, *scratch), sql, json, QueryTimeout(), out);
}

// Works in two steps: DESCRIBE gives the column types, then COPY writes the query, with its wide
// numbers cast, to a file that copyFile sends on. The in-process runner does both on one database;
// another runner is handed the boxed setup for each step.
base::Result<void> sqlCopyJSON(std::string_view runner, const std::vector<std::string>& setup, std::string_view sql,
                               const Writer& out, const std::vector<std::string>& allowed) {
  const std::string_view q = trimQuery(sql);
  if (severalStatements(q)) return base::Errorf("several statements: COPY wraps one query");
  auto scratch = Scratch::Make();
  if (!scratch) return std::unexpected(scratch.error());
  const std::vector<std::string> boxed = withSandbox(setup, allowed, *scratch);
  const std::string file = scratch->out.Path() + "/out.json";
  if (runner == kInProc) {
    if (auto ok = copyInProc(boxed, q, file); !ok) return ok;
    // The file is read while scratch is still in scope, since it lies in scratch's output folder.
    return copyFile(file, out, true);
  }
  auto described = duckJSON(runner, boxed, fmt::format("DESCRIBE ({})", q));
  if (!described) return std::unexpected(described.error());
  const std::string query = quoteWideNumerics(*described, q);
  auto ran = runDuckTimed(runner, boxed,
                          fmt::format("COPY ({}) TO {} (FORMAT json, ARRAY true)", query, SqlLiteral(file)), false,
                          QueryTimeout());
  if (!ran) return std::unexpected(ran.error());
  return copyFile(file, out, true);
}

// The listed types can hold values that neither an int64 nor a double represents exactly; as text
// they keep their digits through JSON. For a HUGEINT column n the result is SELECT * REPLACE
// (CAST(n AS VARCHAR) AS n) FROM (query), with n written as SqlIdent quotes it. REPLACE keeps the
// column's name and place.
std::string quoteWideNumerics(const nlohmann::json& describe, std::string_view query) {
  std::vector<std::string> items;
  if (describe.is_array()) {
    for (const json& row : describe) {
      if (!row.is_object()) continue;
      const std::string type = base::ToUpperASCII(text(row, "column_type"));
      // DECIMAL is matched by its start because DESCRIBE adds width and scale, as in
      // DECIMAL(18,2).
      if (type != "HUGEINT" && type != "UHUGEINT" && type != "UBIGINT" && !type.starts_with("DECIMAL")) continue;
      const std::string name = SqlIdent(text(row, "column_name"));
      items.push_back(fmt::format("CAST({} AS VARCHAR) AS {}", name, name));
    }
  }
  if (items.empty()) return std::string(query);
  return fmt::format("SELECT * REPLACE ({}) FROM ({})", fmt::join(items, ", "), query);
}

// Fetches no missing members, unlike SqlRunTo: tables without all of theirs simply have no view,
// and a query naming one fails. Numbers keep their types, as Parquet needs no casts to text.
base::Result<void> SqlRunParquetTo(repo::Repo& r, std::string_view sql, const Writer& out) {
  const std::string_view q = trimQuery(sql);
  if (auto one = oneStatement(q); !one) return one;
  auto tables = localTables(r, true);
  if (!tables) return std::unexpected(tables.error());
  const ViewStmts v = ViewStmtsPartial(r, specsOf(*tables));
  auto scratch = Scratch::Make();
  if (!scratch) return std::unexpected(scratch.error());
  const std::string file = scratch->out.Path() + "/out.parquet";
  auto ran = runDuckTimed(DuckdbBinary(), withSandbox(v.Stmts, sandboxFolders(r), *scratch),
                          fmt::format("COPY ({}) TO {} (FORMAT parquet)", q, SqlLiteral(file)), false, QueryTimeout());
  if (!ran) return std::unexpected(ran.error());
  // Parquet is binary, so the bytes go through unfiltered.
  return copyFile(file, out, false);
}

// Gives a name only and creates no file. The folder is made on the first call, and the atomic
// counter keeps names from concurrent calls apart.
std::string TmpParquet(std::string_view name) {
  static const std::string dir = [] {
    // Without a private folder the names fall back to the shared one.
    auto made = base::TempPath::MakeDir("kestrune-", tempRoot());
    return made ? made->Release() : tempRoot();
  }();
  return fmt::format("{}/kestrune-{}-{}-{}.parquet", dir, name, ::getpid(), ++tmpCounter);
}

}  // namespace kestrune::lake
