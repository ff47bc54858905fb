// The node API's dispatch: the object-store and Python families first, then
// the fixed chain of route families, the first match answering.

#include <nlohmann/json.hpp>

#include "engine/ui/call_internal.h"
#include "engine/ui/patterns_internal.h"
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
  replied = true;
  inner_.Reply(std::move(r));
}

base::http::StreamWriter& Call::Tracked::Stream() {
  if (!stream_) stream_ = &inner_.Stream();
  return *this;
}

base::Result<base::http::WebSocket*> Call::Tracked::AcceptWebSocket() {
  auto ws = inner_.AcceptWebSocket();
  if (ws) replied = true;
  return ws;
}

base::Result<void> Call::Tracked::WriteHead(int status, const base::http::Headers& headers) {
  streamed = true;
  return stream_->WriteHead(status, headers);
}

base::Result<void> Call::Tracked::Write(std::string_view data) {
  streamed = true;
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
  if (ex.streamed) {
    (void)ex.Write(jsonReply(500, body).body);
  } else if (!ex.replied) {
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

bool OneOf(std::string_view path, std::initializer_list<std::string_view> paths) {
  for (auto p : paths) {
    if (path == p) return true;
  }
  return false;
}

bool Matches(const RE2& re, const std::string& path) { return RE2::FullMatch(path, re); }
// The route's one caught part (a file hash) into out.
bool Matches(const RE2& re, const std::string& path, std::string& out) { return RE2::FullMatch(path, re, &out); }

// Each family takes every path under its prefix and answers those it does not
// know itself.
void debugRoutes(Call& c) {
  if (c.get && OneOf(c.path, {"/api/log", "/api/debug", "/api/debug/stacks"})) return notBuilt(c);
  if (c.post && OneOf(c.path, {"/api/debug/embed", "/api/debug/trace", "/api/debug/gc"})) return notBuilt(c);
  notFound(c, "unknown debug endpoint");
}

void libraryRoutes(Call& c) {
  if (c.get && OneOf(c.path, {"/api/libraries", "/api/libraries/public"})) return notBuilt(c);
  if (c.post && OneOf(c.path, {"/api/libraries", "/api/libraries/remove", "/api/library/publish",
                                "/api/library/peek", "/api/library/join"})) {
    return notBuilt(c);
  }
  notFound(c, "no such endpoint");
}

}  // namespace

void Server::dispatch(Call& c) {
  if (testRoute && testRoute(c.ex)) return;
  if (storeRoute(c) || pythonRoute(c)) return;
  const std::string& p = c.path;
  const Patterns& re = patterns();
  const bool get = c.get, post = c.post;

  if (get && p == "/") return servePage(c);
  if (get && p == "/api/status") return serveStatus(c);
  if (get && p == "/api/files") return serveFiles(c);
  if (get && p == "/api/search") return serveSearch(c);
  if (get && p == "/api/peers") return servePeers(c);
  if (get && p == "/api/sqlserve") return serveSqlServe(c);
  if (get && p == "/api/pipeline/history") return notBuilt(c);
  if (p.starts_with("/api/access")) return handleAccess(c);
  if (p == "/api/log" || p.starts_with("/api/debug")) return debugRoutes(c);
  if (p.starts_with("/api/librar")) return libraryRoutes(c);
  if (get && p == "/api/models") return notBuilt(c);
  if (p.starts_with("/api/channel")) return channelRoutes(c);
  if ((get && OneOf(p, {"/api/pipelines", "/api/pipeline/placement"})) ||
      (post && p == "/api/pipeline/control")) {
    return notBuilt(c);
  }
  if (post && OneOf(p, {"/api/update-peer", "/api/table/replicate"})) return notBuilt(c);
  if (get && p == "/api/memory") return serveMemory(c);
  if (get && p == "/api/kafka") return serveKafka(c);
  if (post && p == "/api/update-self") return updateSelf(c);
  if (get && p == "/api/reverse") return notBuilt(c);
  if (get && p == "/api/queries") return serveQueries(c);
  if (get && p == "/api/utilization") return notBuilt(c);
  if (get && OneOf(p, {"/api/reachability", "/api/unreachable"})) return notBuilt(c);
  if (get && p == "/api/jobs") return serveJobs(c);
  if (post && p == "/api/invite") return serveInvite(c);
  if (post && p == "/api/invite/accept") return acceptInvite(c);
  if (post && p == "/api/join") return startJoin(c);
  if (post && p == "/api/sync") return notBuilt(c);
  if (get && p == "/api/transfers") return sendJSON(c.ex, 200, nlohmann::json::array());
  if (get && p == "/api/tables") return serveTables(c);
  if (post && p == "/api/sql") return serveSql(c);
  if (post && p == "/api/doc/find") return docFind(c);
  if (post && p == "/api/ingest") return ingest(c);
  if (get && p == "/api/ingest/offsets") return serveIngestOffsets(c);
  if (post && p == "/api/table/offload") return offloadTable(c);
  if (post && p == "/api/doc/compact") return docCompact(c);
  if (post && p == "/api/doc/put") return docPut(c);
  if (post && p == "/api/doc/remember") return docRemember(c);
  if (post && p == "/api/doc/recall") return docRecall(c);
  if (post && p == "/api/doc/links") return docLinks(c);
  if (post && p == "/api/doc/sample") return docSample(c);
  if (post && p == "/api/doc/count") return docCount(c);
  if (post && p == "/api/doc/delete") return docDelete(c);
  if (post && p == "/api/doc/aggregate") return docAggregate(c);
  if (post && p == "/api/doc/createIndexes") return docCreateIndexes(c);
  if (post && p == "/api/doc/listIndexes") return docListIndexes(c);
  if (post && p == "/api/doc/dropIndex") return docDropIndex(c);
  if (post && p == "/api/doc/update") return docUpdate(c);
  if ((post && p == "/api/migrate/start") || (get && OneOf(p, {"/api/migrate/list", "/api/migrate/status"}))) {
    return serveMigrate(c);
  }
  if (get && p == "/api/filters") return serveFilters(c);
  if (post && p == "/api/filters") return saveFilter(c);
  if (post && p == "/api/filters/delete") return deleteFilter(c);
  if (get && p == "/api/notebooks") return serveNotebooks(c);
  if (get && p == "/api/notebook") return serveNotebook(c);
  if (post && p == "/api/notebook") return saveNotebook(c);
  if (post && p == "/api/notebook/delete") return deleteNotebook(c);
  if ((post && OneOf(p, {"/api/run/python", "/api/kernel/run", "/api/kernel/interrupt", "/api/kernel/restart"})) ||
      (get && OneOf(p, {"/api/kernel/output", "/api/kernel/vars", "/api/kernels"}))) {
    return notBuilt(c);
  }
  std::string hash;
  if (get && p == "/api/graph") return serveGraph(c);
  if (get && Matches(re.fileRoute, p, hash)) return serveFile(c, hash);
  if (get && Matches(re.previewRoute, p, hash)) return servePreview(c, hash);
  if (get && Matches(re.blobRoute, p, hash)) return serveBlob(c, hash);
  if (post && p == "/api/add") return addFile(c);
  if ((get && Matches(re.tableHoldersRoute, p)) || (post && p == "/api/table/holders/add")) return notBuilt(c);
  if (get && Matches(re.torrentRoute, p, hash)) return serveTorrent(c, hash);
  if (post && Matches(re.metaRoute, p, hash)) return setMeta(c, hash);
  if (post && Matches(re.tagsRoute, p, hash)) return setTags(c, hash);
  if (!post) return notFound(c, "no such endpoint");
  if (p == "/api/link" || p == "/api/unlink") return linkFiles(c, p == "/api/link");
  if (p == "/api/rename") return renameFile(c);
  if (p == "/api/rm") return removeFile(c);
  if (p == "/api/push") return startPush(c);
  if (p == "/api/fetch") return startFetch(c);
  notFound(c, "no such endpoint");
}

}  // namespace kestrune::ui
