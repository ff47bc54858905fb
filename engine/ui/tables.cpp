// The table family: the queryable tables and collections, SQL over them
// (here, or spread over the peers that hold the data), the query log and the
// offloading of a table's older member copies.

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/utf8.h"
#include "engine/lake/tables/catalog.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/lake/tables/gc.h"
#include "engine/lake/tables/offload.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/sql.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/reads_internal.h"
#include "engine/ui/server.h"
#include "engine/ui/tables_internal.h"

namespace kestrune::ui {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxRows = 500;
constexpr std::int64_t kDocRows = 200;
constexpr int kDefaultQueries = 200;
constexpr std::int64_t kDefaultKeep = 30;
constexpr std::string_view kNoParticipant = "no reachable participant holding it";
constexpr auto kScatterPause = std::chrono::seconds(2);

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json schemaJSON(const std::vector<repo::SchemaCol>& cols) {
  if (cols.empty()) return nullptr;
  json out = json::array();
  for (const auto& c : cols) out.push_back({{"name", c.Name}, {"type", c.Type}});
  return out;
}

struct CollSums {
  std::int64_t local = 0;
  std::int64_t localBytes = 0;
  std::int64_t bytes = 0;
};

}  // namespace

// What the route appends starts on a line of its own, so that a trailing
// "--" comment of the query cannot swallow it.
std::string localSqlText(std::string_view query) {
  return fmt::format("SELECT * FROM ({}\n) LIMIT {}", base::TrimRight(base::TrimSpace(query), ";"), kMaxRows);
}

std::string scatterSqlText(std::string_view query) {
  static const RE2 ownLimit(R"((?is)\blimit\s+\d+(\s+offset\s+\d+)?\s*$)");
  std::string q(base::TrimRight(base::TrimSpace(query), "; \t\n"));
  if (!RE2::PartialMatch(q, ownLimit)) q += fmt::format("\nLIMIT {}", kMaxRows);
  return q;
}

std::string firstLines(std::string_view message) {
  std::string out;
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t nl = message.find('\n', start);
    if (i > 0) out += ' ';
    if (nl == std::string_view::npos) {
      out += message.substr(start);
      break;
    }
    out += message.substr(start, nl - start);
    start = nl + 1;
  }
  return out;
}

std::string missingTable(std::string_view message) {
  static const RE2 re(R"re(Table with name "?([A-Za-z0-9_.]+)"? does not exist)re");
  std::string name;
  if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), re, &name)) return {};
  return name;
}

void Server::serveTables(Call& c) {
  repo::Repo& lib = library();
  json tables = json::array();
  std::map<std::string, CollSums> sums;
  auto listed = lake::LocalTables(lib);
  if (listed) {
    for (const lake::Table& t : *listed) {
      if (t.Name.ends_with(".collection") || !t.Alias.empty()) continue;
      json row = {{"name", t.Name},
                  {"view", lake::ViewNameOf(t.Name)},
                  {"database", repo::DatabaseOf(t.Name)},
                  {"members", t.Manifest.Members.size()},
                  {"schema", schemaJSON(t.Manifest.Schema)}};
      if (!t.Union.empty()) {
        row["union"] = t.Union;
        row["stripes"] = t.Stripes;
      }
      if (std::string parent = lake::StripeOf(t.Name); !parent.empty()) row["stripeOf"] = parent;
      tables.push_back(std::move(row));
    }
    for (const lake::Table& t : *listed) {
      if (!t.Name.ends_with(".collection")) continue;
      CollSums& s = sums[collectionNamed(t.Name)];
      for (const std::string& m : t.Manifest.Members) {
        auto rec = lib.Catalog().FileRecord(m);
        const std::int64_t len = rec ? rec->Length : 0;
        s.bytes += len;
        if (lib.HasBlob(m)) {
          ++s.local;
          s.localBytes += len;
        }
      }
    }
  }
  for (const lake::OversizedTable& o : lake::OversizedTables(lib)) {
    tables.push_back({{"name", o.Name},
                      {"view", lake::ViewNameOf(o.Name)},
                      {"database", repo::DatabaseOf(o.Name)},
                      {"members", 0},
                      {"oversized", true},
                      {"manifestBytes", o.Bytes}});
  }
  json colls = json::array();
  if (auto cs = lake::ListCollections(lib)) {
    for (const lake::CollInfo& ci : *cs) {
      if (isReserved(ci.Name)) continue;
      const CollSums s = sums.contains(ci.Name) ? sums[ci.Name] : CollSums{};
      colls.push_back({{"name", ci.Name},
                       {"members", ci.Members},
                       {"indexes", ci.Indexes.empty() ? json::array() : json(ci.Indexes)},
                       {"local", s.local},
                       {"localBytes", s.localBytes},
                       {"bytes", s.bytes},
                       {"database", repo::DatabaseOf(ci.Name)}});
    }
  }
  sendJSON(c.ex, 200, json{{"tables", tables}, {"collections", colls}, {"duckdb", !lake::DuckdbBinary().empty()}});
}

void Server::sqlDocs(Call& c, const std::string& collection, const json& filter) {
  auto found = lake::DocFind(library(), collection, filter, kDocRows);
  auto rowsOf = [](const std::vector<std::string>& docs) {
    json rows = json::array();
    for (const auto& d : docs) rows.push_back({{"doc", d}});
    return rows;
  };
  if (found) return sendJSON(c.ex, 200, json{{"rows", rowsOf(*found)}, {"columns", {"doc"}}});
  if (!needsEveryMember(found.error()) || !hooks_.RemoteDocFind) {
    return sendJSON(c.ex, 200, json{{"error", found.error().Text()}});
  }
  auto remote = hooks_.RemoteDocFind(collection, filter, kDocRows, false);
  if (!remote) {
    return sendJSON(c.ex, 200, json{{"error", found.error().Text() + "; remote: " + remote.error().Text()}});
  }
  std::vector<std::string> docs;
  const json list = json::parse(remote->documents, nullptr, false);
  if (list.is_array()) {
    for (const json& d : list) docs.push_back(d.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  sendJSON(c.ex, 200,
           json{{"rows", rowsOf(docs)},
                {"columns", {"doc"}},
                {"note", "answered by " + remote->node + " — this node holds a partial, offloaded copy"}});
}

void Server::serveSql(Call& c) {
  auto body = readJSON(c.req);
  if (!body) return sendJSON(c.ex, 400, json{{"error", body.error().Text()}});
  const json& b = *body;
  if (auto coll = b.find("collection"); coll != b.end() && coll->is_string()) {
    auto f = b.find("filter");
    return sqlDocs(c, coll->get<std::string>(), f != b.end() && f->is_object() ? *f : json(nullptr));
  }
  auto q = b.find("query");
  if (q == b.end() || !q->is_string() || q->get_ref<const std::string&>().empty()) {
    return sendJSON(c.ex, 400, json{{"error", "query required"}});
  }
  const std::string query = q->get<std::string>();
  repo::Repo& lib = library();
  auto f = b.find("format");
  if (f != b.end() && f->is_string() && f->get_ref<const std::string&>() == "parquet") {
    const auto t0 = std::chrono::steady_clock::now();
    std::string bytes;
    auto ran = lake::oneStatement(query);
    if (ran) {
      ran = lake::SqlRunParquetTo(lib, query, [&bytes](std::string_view piece) -> base::Result<void> {
        bytes.append(piece);
        return base::Ok();
      });
    }
    if (!ran) return sendJSON(c.ex, 200, json{{"error", ran.error().Text()}});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    base::http::Response r{.status = 200,
                           .headers = {{"Content-Type", "application/vnd.apache.parquet"},
                                       {"X-Query-Ms", std::to_string(ms.count())}},
                           .body = std::move(bytes)};
    return c.ex.Reply(std::move(r));
  }

  const std::int64_t started = nowMs();
  const auto t0 = std::chrono::steady_clock::now();
  bool scattered = false;
  std::vector<repo::QueryPart> parts;
  std::string note;
  auto scatter = [&]() {
    lake::ScatterEnv env{.Repo = &lib,
                   .Library = lib.Config().Library,
                   .Identity = {.NodeID = lib.Config().NodeID,
                                .NodeName = lib.Config().NodeName,
                                .KeyHolder = !lib.rawString("encryptionKey").empty()},
                   .Log = opts_.Log,
                   .OnParts = [&parts](const std::vector<repo::QueryPart>& p) { parts = p; }};
    const ScatterRunFunc run = hooks_.ScatterRun ? hooks_.ScatterRun : ScatterRunFunc(lake::ScatterRun);
    return run(env, scatterSqlText(query), "", true, false, false, {}, false, false);
  };

  // One statement, checked before any wrapping, so that nothing in the text
  // can close the wrapping SELECT and start a statement of its own.
  base::Result<std::string> result = std::unexpected(base::Error());
  if (auto one = lake::oneStatement(query); !one) {
    result = std::unexpected(one.error());
  } else if (auto s = b.find("scatter"); s != b.end() && s->is_boolean() && s->get<bool>()) {
    scattered = true;
    result = scatter();
  } else {
    result = lake::SqlRun(lib, localSqlText(query), true);
    const std::string table = result ? "" : missingTable(result.error().Text());
    if (!table.empty() && lake::TableExists(lib, table)) {
      const auto [held, total] = lake::MembersHeld(lib, table);
      auto again = scatter();
      if (!again && again.error().Text().find(kNoParticipant) != std::string::npos) {
        std::this_thread::sleep_for(kScatterPause);  // participants may still be announcing
        again = scatter();
      }
      if (!again) {
        result = base::Errorf(
            "{} is held partly here ({} of {} members; the rest are on other nodes) and scatter could not answer: {}",
            table, held, total, again.error().Text());
      } else {
        result = std::move(again);
        scattered = true;
        note = fmt::format("answered by scatter — this node holds {} of {} members of {}; the rest are on other nodes",
                           held, total, table);
      }
    }
  }

  json rows = json::array();
  if (result && !base::TrimSpace(*result).empty()) {
    json decoded = json::parse(*result, nullptr, false);
    if (!decoded.is_array()) {
      result = base::Errorf("unexpected query output: not a list of rows");
    } else {
      for (json& row : decoded) {
        if (rows.size() == kMaxRows) break;
        rows.push_back(std::move(row));
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  repo::QueryRecord rec{.Started = started,
                        .Secs = secs,
                        .SQL = query,
                        .Scattered = scattered,
                        .Participants = parts,
                        .Origin = "ui"};
  if (!result) {
    rec.Err = firstLines(result.error().Text());
    lib.QueryLog().LogQuery(rec);
    return sendJSON(c.ex, 200, json{{"error", rec.Err}});
  }
  rec.Rows = static_cast<std::int64_t>(rows.size());
  lib.QueryLog().LogQuery(rec);
  json out = {{"rows", rows}, {"columns", rows.empty() ? json::array() : json(sortedKeysOf(rows[0]))}};
  if (!note.empty()) out["note"] = note;
  sendJSON(c.ex, 200, out);
}

void Server::serveQueries(Call& c) {
  int limit = kDefaultQueries;
  const std::string& text = c.param("limit");
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size() && n >= 1) limit = n;
  auto recs = library().QueryLog().Queries(limit);
  if (!recs) return sendJSON(c.ex, 500, json{{"error", recs.error().Text()}});
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : *recs) list.push_back(r);
  sendJSON(c.ex, 200, nlohmann::ordered_json{{"keep", repo::QueryLogKeep()}, {"queries", std::move(list)}});
}

void Server::offloadTable(Call& c) {
  const json b = bodyObject(c);
  auto t = b.find("table");
  const std::string table = t != b.end() && t->is_string() ? std::string(base::TrimSpace(t->get<std::string>())) : "";
  if (table.empty()) return sendJSON(c.ex, 400, json{{"error", "table required"}});
  std::int64_t keep = kDefaultKeep;
  if (auto k = b.find("keep"); k != b.end() && k->is_number()) {
    const double d = k->get<double>();
    keep = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(d);
  }
  auto g = b.find("gc");
  const bool gc = g != b.end() && g->is_boolean() && g->get<bool>();

  withMaintenance(c, [&] {
    const lake::OffloadResult res = lake::Offload(library(), table, keep);
    if (!res.Err) return sendJSON(c.ex, 200, json{{"error", res.Err.error().Text()}});
    json out = {{"members", res.Members},
                {"kept", res.Kept},
                {"evicted", res.Evicted},
                {"unverified", res.Unverified},
                {"bytesFreed", res.BytesFreed}};
    if (gc) {
      const lake::GCReport rep = lake::GCBlobs(library(), true);
      if (rep.Err) {
        out["gcReclaimed"] = rep.Orphans;
        out["gcBytes"] = rep.OrphanBytes;
      }
    }
    sendJSON(c.ex, 200, out);
  });
}

void Server::withMaintenance(Call& c, const std::function<void()>& work) {
  std::int32_t idle = 0;
  if (!maintain_busy_.compare_exchange_strong(idle, 1)) {
    return sendJSON(c.ex, 200, json{{"error", "maintenance already running here; try again when it finishes"}});
  }
  struct Release {
    std::atomic<std::int32_t>& flag;
    ~Release() { flag.store(0); }
  } release{maintain_busy_};
  work();
}

}  // namespace kestrune::ui
