/*
 * Runs one executor's share of a distributed query: view specs become DuckDB setup statements, the
 * SQL runs in a session, and the result is left as a Parquet file. Members missing from the store
 * are fetched first; then a partial slot is taken, and the query is typed, copied out and counted
 * in that one session. Memory estimates decide whether a requested thread cap is applied. A run
 * with members records a sample under its query shape, which later estimates draw on. The sample,
 * the running count and the slot are settled on success and failure alike.
 */
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/env.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/host.h"
#include "base/net/net.h"
#include "base/utf8.h"
#include "engine/lake/tables/caps_internal.h"
#include "engine/lake/scatter/partial_internal.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/sqltext/quote_internal.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/tables/roots_internal.h"
#include "engine/lake/tables/runner_internal.h"
#include "engine/lake/scatter/selfrate_internal.h"
#include "engine/lake/scatter/sizing_internal.h"
#include "engine/lake/tables/sql_internal.h"
#include "engine/lake/scatter/weight_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kBarePort = 47801;
constexpr int kBadPort = 47800;
constexpr auto kMemberFetch = std::chrono::minutes(10);

std::string cut10(std::string_view hash) { return std::string(hash.substr(0, 10)); }

// A type name as a manifest may hold one, never more: a name of words with
// an optional size and list brackets.
bool plainType(const std::string& type) {
  // The type goes into the view's SQL as bare text, so the whole string has to match. DECIMAL(18,
  // 2)[] passes; STRUCT(a INTEGER) does not, since only digits may stand in the parentheses.
  static const RE2 re(R"(^[A-Za-z][A-Za-z0-9_ ]*(\(\s*\d+\s*(,\s*\d+\s*)?\))?(\[\d*\])*$)");
  return RE2::FullMatch(type, re);
}

// A view without members still has to bind the query's columns, so it selects typed NULLs and no
// rows. When no columns are known for it, it has a single NULL column.
std::string emptyView(const std::string& view, const viewTypes& types) {
  auto it = types.find(view);
  if (it == types.end() || it->second.empty()) {
    return fmt::format("CREATE OR REPLACE VIEW {} AS SELECT NULL WHERE false;", SqlIdent(view));
  }
  std::vector<std::string> cols;
  for (const repo::SchemaCol& c : it->second) {
    // A type the pattern does not take still binds the column, untyped.
    cols.push_back(plainType(c.Type) ? fmt::format("CAST(NULL AS {}) AS {}", c.Type, SqlIdent(c.Name))
                                     : fmt::format("NULL AS {}", SqlIdent(c.Name)));
  }
  return fmt::format("CREATE OR REPLACE VIEW {} AS SELECT {} WHERE false;", SqlIdent(view), fmt::join(cols, ", "));
}

// The setup's views and keys, and the files they read when no view is keyed.
struct viewSetup {
  std::vector<std::string> stmts;
  std::vector<std::string> localFiles;
};

base::Result<viewSetup> buildViews(repo::Repo& r, const std::vector<sync::ViewSpec>& views,
                                   const viewTypes& emptyTypes) {
  viewSetup out;
  // The store's load statements go in once, ahead of the keys and views; the first view whose
  // first path is a URI supplies them.
  for (const sync::ViewSpec& v : views) {
    if (!v.Paths.empty() && IsURI(v.Paths.front())) {
      out.stmts = storeLoad(v.Paths.front());
      break;
    }
  }
  std::map<std::string, std::string> alias;  // key → its name in this run
  bool keyed = false;
  std::vector<std::string> viewStmts;
  std::vector<std::string> all;
  for (const sync::ViewSpec& v : views) {
    std::vector<std::string> files;
    for (const std::string& h : v.Hashes) {
      if (!r.BlobPath(h)) {
        return base::Errorf("view {}: member {} is no blob hash", base::Quote(v.View), base::Quote(h));
      }
      if (!r.HasBlob(h)) {
        auto from = v.From.find(h);
        if (from == v.From.end()) {
          return base::Errorf("view {}: member {}… not local and no source given — lirso fetch it first",
                              base::Quote(v.View), cut10(h));
        }
        if (auto got = fetchForPartial(r, h, from->second); !got) {
          return base::Wrapf(got.error(), "view {}: fetching member {}… from {}", base::Quote(v.View), cut10(h),
                             from->second);
        }
      }
      files.push_back(r.BlobPathEnsured(h));
    }
    files.insert(files.end(), v.Paths.begin(), v.Paths.end());
    std::string option;
    if (!v.Key.empty()) {
      keyed = true;
      auto [it, fresh] = alias.try_emplace(v.Key, fmt::format("lirso_k{}", alias.size()));
      if (fresh) {
        out.stmts.push_back(fmt::format("PRAGMA add_parquet_key('{}', {});", it->second, SqlKeyLiteral(v.Key)));
      }
      option = fmt::format(", encryption_config={{footer_key: '{}'}}", it->second);
    }
    if (files.empty()) {
      viewStmts.push_back(emptyView(v.View, emptyTypes));
      continue;
    }
    viewStmts.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet([{}]{});",
                                    SqlIdent(v.View), SqlFileList(files), option));
    all.insert(all.end(), files.begin(), files.end());
  }
  // DuckDB opens the Parquet files when it creates a view over them, so the keys must already be
  // registered.
  out.stmts.insert(out.stmts.end(), viewStmts.begin(), viewStmts.end());
  // The row count in widenHugeints passes no key to the metadata reader, so one keyed view, even
  // one without files, leaves this list empty and the input rows at 0.
  if (!keyed) out.localFiles = std::move(all);
  return out;
}

std::int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace

int logicalProcessors() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// h:9000 gives h and 9000, h:70000 gives h and 47800, and a source that does not split is taken
// whole as the host, with port 47801.
std::pair<std::string, int> partialSource(std::string_view source) {
  auto hp = base::net::SplitHostPort(source);
  if (!hp) return {std::string(source), kBarePort};
  const auto port = base::Atoi(hp->Port);
  return {hp->Host, port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : kBadPort};
}

base::Result<void> fetchForPartial(repo::Repo& r, std::string_view hash, std::string_view source) {
  const auto [host, port] = partialSource(source);
  const PeerOps ops = peerOps(r);
  std::optional<xfer::SecCfg> sec;
  // The first known peer with the same host supplies the security settings; the port is not
  // compared. Without a match, or if the peers cannot be read, the endpoint goes out with sec
  // empty.
  if (auto peers = r.Peers().KnownPeers(0)) {
    for (const repo::PeerInfo& p : *peers) {
      if (p.Host != host) continue;
      sec = ops.SecFor(r, p);
      break;
    }
  }
  return ops.FetchBlob(r, hash, {xfer::Endpoint{.Host = host, .Port = port, .Sec = sec}}, kMemberFetch);
}

// Judges by what an earlier run of this shape produced. Groups grow in proportion when there are
// more members now than then, but are not scaled down: 1,000,000 groups from 10 members become
// 2,500,000 for 25. At 256 bytes for each group and thread, 8 threads need 5.12 GB, which fits in
// 60 percent of 16 GiB.
bool observedGroupsFit(repo::Repo& r, const std::string& shape, std::int64_t members, int threads,
                       std::int64_t memBytes) {
  const auto samples = loadSelf(r.Root());
  auto it = samples.find(shape);
  if (it == samples.end() || it->second.g <= 0 || it->second.gm <= 0) return false;
  const selfSample& s = it->second;
  const std::int64_t ttl = rateTTL().count();
  if (ttl > 0 && detail::ratesNow(*detail::ratesClock(r)) - s.t > ttl) return false;
  std::int64_t groups = s.g;
  if (members > s.gm) groups = s.g * members / s.gm;
  return groups * std::max(threads, 1) * 256 < memBytes * 60 / 100;
}

bool partialFitsAtFullThreads(repo::Repo& r, const std::string& shape, const std::vector<sync::ViewSpec>& views) {
  const std::int64_t mem = base::PhysicalMemoryBytes();
  if (mem <= 0) return false;
  std::vector<std::string> local;
  std::int64_t members = 0;
  for (const sync::ViewSpec& v : views) {
    for (const std::string& h : v.Hashes) {
      ++members;
      if (r.BlobPath(h) && r.HasBlob(h)) local.push_back(r.BlobPathEnsured(h));
    }
  }
  const std::int64_t rows = mergeRows(local).n;
  if (rows <= 0) return false;
  const std::int64_t procs = logicalProcessors();
  // Rows alone may settle it, at 1.25 bytes for each row and thread: a billion rows on 8
  // processors come to 10 GB, just under 60 percent of 16 GiB. Beyond that the learned group count
  // decides.
  if (rows * procs * 10 / 8 < mem * 60 / 100) return true;
  return observedGroupsFit(r, shape, members, static_cast<int>(procs), mem);
}

// DuckDB writes HUGEINT to Parquet as DOUBLE, which would round large sums, so those columns are
// cast to DECIMAL(38,0). REPLACE keeps the column's name and place. A value of 39 digits makes the
// cast fail, and the partial with it.
std::string widenHugeintCols(const nlohmann::json& rows, std::string_view query) {
  std::vector<std::string> items;
  if (rows.is_array()) {
    for (const json& row : rows) {
      auto type = row.find("column_type");
      auto name = row.find("column_name");
      if (type == row.end() || !type->is_string() || *type != "HUGEINT" || name == row.end() || !name->is_string()) {
        continue;
      }
      const std::string col = SqlIdent(name->get<std::string>());
      items.push_back(fmt::format("CAST({0} AS DECIMAL(38,0)) AS {0}", col));
    }
  }
  if (items.empty()) return std::string(query);
  return fmt::format("SELECT * REPLACE ({}) FROM ({})", fmt::join(items, ", "), query);
}

std::int64_t inRowsOf(const nlohmann::json& rows) {
  if (!rows.is_array()) return 0;
  for (const json& row : rows) {
    auto n = row.find("__in_rows");
    if (n == row.end()) continue;
    return detail::jsonCount(*n).value_or(0);
  }
  return 0;
}

base::Result<typedPartial> widenHugeints(DuckSession& session, std::string_view query,
                                         const std::vector<std::string>& files) {
  // DESCRIBE binds the query without running it, and parquet_file_metadata reads footers rather
  // than rows, so one cheap statement gives both the types and the input rows.
  const std::string describe =
      files.empty() ? fmt::format("DESCRIBE ({})", query)
                    : fmt::format("SELECT d.*, (SELECT sum(num_rows) FROM parquet_file_metadata([{}])) AS __in_rows "
                                  "FROM (DESCRIBE ({})) d",
                                  SqlFileList(files), query);
  auto rows = session.JSON(describe);
  if (!rows) return base::Wrapf(rows.error(), "typing the partial");
  // The count column is the description's, not the partial's.
  json cols = json::array();
  for (const json& row : *rows) {
    json c = row;
    c.erase("__in_rows");
    cols.push_back(std::move(c));
  }
  return typedPartial{.query = widenHugeintCols(cols, query), .inRows = inRowsOf(*rows)};
}

base::Result<partialOut> RunPartialToFile(repo::Repo& r, const std::vector<sync::ViewSpec>& views,
                                          const std::string& sql, const std::string& out, bool sandbox, int threads,
                                          const viewTypes& emptyTypes) {
  const std::string runner = DuckdbBinary();
  std::error_code ec;
  const std::string spill = fs::absolute(fs::path(r.Root()) / "tmp", ec).lexically_normal().string();
  if (auto made = base::MkdirAll(spill, 0755); !made) return base::Errorf("partial spill dir: {}", made.error().Text());
  const std::string shape = shapeKey(sql);
  std::vector<std::string> setup = {"SET preserve_insertion_order=false;",
                                    fmt::format("SET temp_directory={};", SqlLiteral(spill))};
  // The cap is applied only if the caller asked for one, ThreadCapStmt gives none, and the
  // estimates do not show that the full thread count fits.
  if (threads > 0 && ThreadCapStmt().empty() && !partialFitsAtFullThreads(r, shape, views)) {
    setup.push_back(fmt::format("SET threads={};", threads));
  }
  // This may download members, so it runs before the slot is taken and the clock starts: waiting
  // on a peer neither holds a slot nor lengthens the recorded time.
  auto built = buildViews(r, views, emptyTypes);
  if (!built) return std::unexpected(built.error());
  setup.insert(setup.end(), built->stmts.begin(), built->stmts.end());
  if (sandbox) {
    std::vector<std::string> folders = sandboxFolders(r);
    folders.push_back(fs::absolute(fs::path(out).parent_path(), ec).lexically_normal().string());
    for (std::string& s : sandboxStmts(std::move(folders), spill)) setup.push_back(std::move(s));
  }

  const auto release = acquirePartialSlot();
  enterPartial();
  std::int64_t members = 0;
  for (const sync::ViewSpec& v : views) members += static_cast<std::int64_t>(v.Hashes.size());
  const auto start = std::chrono::steady_clock::now();
  // Stays 0 when the run fails early; observedGroupsFit passes over samples without groups.
  std::int64_t groups = 0;
  // Every way out records the sample before the count drops and the slot is
  // given back.
  struct leaving {
    std::function<void()> fn;
    ~leaving() { fn(); }
  } leave{[&] {
    if (members >= 1) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      recordSelf(r.Root(), shape, members, groups, secs, *detail::ratesClock(r));
    }
    leavePartial();
    // The session is declared after this guard and so destroyed before it: the database is done
    // with by the time the slot goes back.
    release();
  }};

  // The query is put in parentheses for DESCRIBE and COPY, where a trailing semicolon would be a
  // syntax error.
  const std::string query(base::TrimRight(base::TrimSpace(sql), ";"));
  // The typing, the write and the count share one database.
  DuckSession session(runner, setup);
  auto typed = widenHugeints(session, query, built->localFiles);
  if (!typed) return std::unexpected(typed.error());
  auto copied =
      session.Run(fmt::format("COPY ({}) TO {} (FORMAT parquet)", typed->query, SqlLiteral(out)), false, QueryTimeout());
  if (!copied) return std::unexpected(copied.error());
  if (!fs::exists(out, ec)) return base::Errorf("partial produced no output file");
  groups = mergeRows(session, {out}).n;
  return partialOut{.bytes = fileSize(out), .inRows = typed->inRows};
}

}  // namespace kestrune::lake
