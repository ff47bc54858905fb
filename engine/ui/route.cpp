// The node API's dispatch: the row of the route table that fits the request
// answers it.

#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/ui/call_internal.h"
#include "engine/ui/routes_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

using base::http::Response;

Call::Call(base::http::Exchange& inner)
    : ex(inner),
      req(inner.Req()),
      path(inner.Req().path),
      get(inner.Req().method == "GET"),
      post(inner.Req().method == "POST"),
      params(inner.Req().Params()) {}

void Call::Tracked::Reply(Response r) {
  replied_ = true;
  inner_.Reply(std::move(r));
}

base::http::StreamWriter& Call::Tracked::Stream() {
  if (!stream_) stream_ = &inner_.Stream();
  return *this;
}

base::Result<base::http::WebSocket*> Call::Tracked::AcceptWebSocket() {
  auto ws = inner_.AcceptWebSocket();
  if (ws) replied_ = true;
  return ws;
}

base::Result<void> Call::Tracked::WriteHead(int status, const base::http::Headers& headers) {
  streamed_ = true;
  return stream_->WriteHead(status, headers);
}

base::Result<void> Call::Tracked::Write(std::string_view data) {
  streamed_ = true;
  return stream_->Write(data);
}

const std::string& Call::param(const std::string& name) const {
  static const std::string kNone;
  auto it = params.find(name);
  return it == params.end() ? kNone : it->second;
}

void Call::Fail(std::string_view what, const base::Logf& log) {
  log("ui: a route failed: {}", what);
  const nlohmann::json body = {{"error", std::string(what)}};
  if (ex.Streamed()) {
    (void)ex.Write(jsonReply(500, body).body);
  } else if (!ex.Replied()) {
    ex.Reply(jsonReply(500, body));
  }
}

void notBuilt(Call& c) {
  sendJSON(c.ex, 501, nlohmann::json{{"error", c.req.method + " " + c.path + " is not built yet"}});
}

void notFound(Call& c, std::string_view message) {
  sendJSON(c.ex, 404, nlohmann::json{{"error", std::string(message)}});
}

namespace {

bool IsLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

}  // namespace

bool PathFits(std::string_view pattern, std::string_view path, std::string* caught) {
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  const auto open = pattern.find('{');
  if (open == std::string_view::npos) return pattern == path;
  const auto close = pattern.find('}', open);
  const std::string_view part = pattern.substr(open, close - open + 1);
  const std::string_view head = pattern.substr(0, open), tail = pattern.substr(close + 1);
  if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) return false;
  const std::string_view got = path.substr(head.size(), path.size() - head.size() - tail.size());
  const bool fits = part == "{hash}" ? got.size() == 64 && IsLowerHex(got) : got.find('/') == std::string_view::npos;
  if (fits && caught != nullptr) caught->assign(got);
  return fits;
}

std::span<const Route> RouteTable::Rows() {
  using S = Server;
  static constexpr Route kRows[] = {
      {"GET", "/", &S::servePage},
      {"GET", "/api/status", &S::serveStatus},
      {"GET", "/api/files", &S::serveFiles},
      {"GET", "/api/search", &S::serveSearch},
      {"GET", "/api/peers", &S::servePeers},
      {"GET", "/api/graph", &S::serveGraph},
      {"GET", "/api/file/{hash}", &S::serveFile},
      {"GET", "/api/preview/{hash}", &S::servePreview},
      {"GET", "/api/blob/{hash}", &S::serveBlob},
      {"GET", "/api/file/{hash}/torrent", &S::serveTorrent},
      {"POST", "/api/add", &S::addFile, kAddLimit, true},
      {"POST", "/api/file/{hash}/meta", &S::setMeta},
      {"POST", "/api/file/{hash}/tags", &S::setTags},
      {"POST", "/api/link", &S::linkFiles},
      {"POST", "/api/unlink", &S::linkFiles},
      {"POST", "/api/rename", &S::renameFile},
      {"POST", "/api/rm", &S::removeFile},
      {"POST", "/api/push", &S::startPush},
      {"POST", "/api/fetch", &S::startFetch},
      {"GET", "/api/jobs", &S::serveJobs},
      {"GET", "/api/transfers", &S::serveTransfers},

      {"GET", "/api/access", &S::accessStats},
      {"POST", "/api/access", &S::accessSave},
      {"POST", "/api/access/unban", &S::accessUnban},

      {"POST", "/api/channel/open", &S::channelOpen},
      {"POST", "/api/channel/close", &S::channelClose},
      {"POST", "/api/channel/send", &S::channelSend, kChannelSendLimit},
      {"GET", "/api/channel/file", &S::channelFile},
      {"GET", "/api/channel/wait", &S::channelWait},
      {"GET", "/api/channels", &S::channelList},

      {"GET", "/api/tables", &S::serveTables},
      {"POST", "/api/sql", &S::serveSql},
      {"GET", "/api/queries", &S::serveQueries},
      {"GET", "/api/sqlserve", &S::serveSqlServe},
      {"POST", "/api/table/offload", &S::offloadTable},
      {"POST", "/api/ingest", &S::ingest, kPutLimit, true},
      {"GET", "/api/ingest/offsets", &S::serveIngestOffsets},
      {"GET", "/api/kafka", &S::serveKafka},

      {"POST", "/api/doc/put", &S::docPut, kPutLimit},
      {"POST", "/api/doc/find", &S::docFind},
      {"POST", "/api/doc/count", &S::docCount},
      {"POST", "/api/doc/sample", &S::docSample},
      {"POST", "/api/doc/aggregate", &S::docAggregate},
      {"POST", "/api/doc/update", &S::docUpdate},
      {"POST", "/api/doc/delete", &S::docDelete},
      {"POST", "/api/doc/compact", &S::docCompact},
      {"POST", "/api/doc/createIndexes", &S::docCreateIndexes},
      {"POST", "/api/doc/listIndexes", &S::docListIndexes},
      {"POST", "/api/doc/dropIndex", &S::docDropIndex},
      {"POST", "/api/doc/remember", &S::docRemember},
      {"POST", "/api/doc/recall", &S::docRecall},
      {"POST", "/api/doc/links", &S::docLinks},
      {"GET", "/api/memory", &S::serveMemory},

      {"GET", "/api/filters", &S::serveFilters},
      {"POST", "/api/filters", &S::saveFilter},
      {"POST", "/api/filters/delete", &S::deleteFilter},
      {"GET", "/api/notebooks", &S::serveNotebooks},
      {"GET", "/api/notebook", &S::serveNotebook},
      {"POST", "/api/notebook", &S::saveNotebook},
      {"POST", "/api/notebook/delete", &S::deleteNotebook},
      {"POST", "/api/migrate/start", &S::serveMigrate},
      {"GET", "/api/migrate/list", &S::serveMigrate},
      {"GET", "/api/migrate/status", &S::serveMigrate},
      {"POST", "/api/update-self", &S::updateSelf},

      {"GET", "/api/store/tier", kNotBuilt},
      {"GET", "/api/store/roots", kNotBuilt},
      {"GET", "/api/store/graph", kNotBuilt},
      {"GET", "/api/store/manifests", kNotBuilt},
      {"POST", "/api/store/roots", kNotBuilt},
      {"POST", "/api/store/roots/share", kNotBuilt},
      {"POST", "/api/store/roots/delete", kNotBuilt},
      {"POST", "/api/store/analyze", kNotBuilt},
      {"POST", "/api/store/check", kNotBuilt},
      {"POST", "/api/store/query", kNotBuilt},
      {"POST", "/api/store/cancel", kNotBuilt},
      {"POST", "/api/store/rm", kNotBuilt},
      {"POST", "/api/store/cluster", kNotBuilt},
      {"POST", "/api/store/extract", kNotBuilt},
      {"POST", "/api/store/refresh", kNotBuilt},
      {"POST", "/api/store/copy", kNotBuilt},
      {"GET", "/pyodide/*", kNotBuilt},
      {"GET", "/api/python/views", kNotBuilt},
      {"GET", "/api/python/prelude", kNotBuilt},
      {"GET", "/api/python/status", kNotBuilt},
      {"POST", "/api/python/install", kNotBuilt},
      {"POST", "/api/run/python", kNotBuilt},
      {"POST", "/api/kernel/run", kNotBuilt},
      {"POST", "/api/kernel/interrupt", kNotBuilt},
      {"POST", "/api/kernel/restart", kNotBuilt},
      {"GET", "/api/kernel/output", kNotBuilt},
      {"GET", "/api/kernel/vars", kNotBuilt},
      {"GET", "/api/kernels", kNotBuilt},
      {"GET", "/api/log", kNotBuilt},
      {"GET", "/api/debug", kNotBuilt},
      {"GET", "/api/debug/stacks", kNotBuilt},
      {"POST", "/api/debug/embed", kNotBuilt},
      {"POST", "/api/debug/trace", kNotBuilt},
      {"POST", "/api/debug/gc", kNotBuilt},
      {"GET", "/api/libraries", &S::serveLibraries},
      {"GET", "/api/libraries/public", &S::servePublic},
      {"POST", "/api/libraries", &S::saveLibrary},
      {"POST", "/api/libraries/remove", &S::removeLibrary},
      {"POST", "/api/library/publish", &S::publishLibrary},
      {"POST", "/api/library/peek", &S::peekLibrary},
      {"POST", "/api/library/join", &S::joinLibrary},
      {"GET", "/api/pipeline/history", kNotBuilt},
      {"GET", "/api/pipelines", kNotBuilt},
      {"GET", "/api/pipeline/placement", kNotBuilt},
      {"POST", "/api/pipeline/control", kNotBuilt},
      {"GET", "/api/models", kNotBuilt},
      {"POST", "/api/update-peer", &S::updatePeer},
      {"POST", "/api/table/replicate", &S::replicateTable},
      {"GET", "/api/table/{name}/holders", &S::serveHolders},
      {"POST", "/api/table/holders/add", &S::addHolder},
      {"GET", "/api/reverse", &S::serveReverse},
      {"GET", "/api/utilization", kNotBuilt},
      {"GET", "/api/reachability", &S::serveReachability},
      {"GET", "/api/unreachable", &S::serveUnreachable},
      {"POST", "/api/invite", &S::serveInvite},
      {"POST", "/api/invite/accept", &S::acceptInvite},
      {"POST", "/api/join", &S::startJoin},
      {"POST", "/api/sync", &S::syncPeers},

      // Each family answers the rest of its prefix with its own 404.
      {"*", "/api/store*", &S::unknownStore},
      {"*", "/api/access*", &S::unknownAccess},
      {"*", "/api/channel*", &S::unknownChannel},
      {"*", "/api/log", &S::unknownDebug},
      {"*", "/api/debug*", &S::unknownDebug},
      {"*", "/api/librar*", &S::unknownLibrary},
  };
  return kRows;
}

namespace {

bool MethodFits(const Route& r, std::string_view method) { return r.Method == "*" || r.Method == method; }

struct Index {
  std::unordered_map<std::string_view, std::vector<const Route*>> exact;  // path -> rows, in table order
  std::vector<const Route*> shaped;                                        // parts or a prefix
};

const Index& TheIndex() {
  static const Index index = [] {
    Index ix;
    for (const Route& r : RouteTable::Rows()) {
      if (r.Path.ends_with('*') || r.Path.find('{') != std::string_view::npos) {
        ix.shaped.push_back(&r);
      } else {
        ix.exact[r.Path].push_back(&r);
      }
    }
    return ix;
  }();
  return index;
}

}  // namespace

const Route* FindRoute(std::string_view method, std::string_view path, std::string* caught) {
  const Index& ix = TheIndex();
  if (auto it = ix.exact.find(path); it != ix.exact.end()) {
    for (const Route* r : it->second) {
      if (MethodFits(*r, method)) return r;
    }
  }
  for (const Route* r : ix.shaped) {
    if (MethodFits(*r, method) && PathFits(r->Path, path, caught)) return r;
  }
  return nullptr;
}

void Server::dispatch(Call& c) {
  if (hooks_.FirstRouteForTest && hooks_.FirstRouteForTest(c.ex)) return;
  const Route* r = FindRoute(c.req.method, c.path, &c.caught);
  if (r == nullptr) return notFound(c, "no such endpoint");
  if (!r->Handler.Built()) return notBuilt(c);
  c.bodyLimit = r->BodyLimit;
  (this->*r->Handler.Get())(c);
}

void Server::unknownStore(Call& c) { notFound(c, "no such store endpoint"); }
void Server::unknownDebug(Call& c) { notFound(c, "unknown debug endpoint"); }
void Server::unknownLibrary(Call& c) { notFound(c, "no such endpoint"); }
void Server::serveTransfers(Call& c) { sendJSON(c.ex, 200, nlohmann::json::array()); }

}  // namespace kestrune::ui
