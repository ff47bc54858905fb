// GET /api/status: who the node is and how much its library holds.

#include <filesystem>
#include <stdexcept>

#include "base/env.h"
#include "base/gojson.h"
#include "base/host.h"
#include "engine/lake/tables/runner.h"
#include "engine/repo/listing.h"
#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"
#include "engine/ui/status_internal.h"
#include "engine/util/sqlite.h"

namespace kestrune::ui {

namespace fs = std::filesystem;

namespace {

constexpr auto kStatusCountsTTL = std::chrono::seconds(30);

// The program cannot change while it runs; one read of the link serves all.
const std::string& RunningProgram() {
  static const std::string program = base::ExecutablePath().value_or("");
  return program;
}

struct Fresh {
  std::int64_t opsHigh = 0;
  std::int64_t peers = 0;
};

// The operation-log height and the number of known peers, both read fresh, in
// one statement: one connection and one read transaction a request instead of
// two, and a count instead of every peer's row.
Fresh FreshFacts(repo::Repo& r) {
  auto row = r.DB().QueryRow(
      "SELECT COALESCE((SELECT MAX(rowid) FROM ops), 0), (SELECT COUNT(*) FROM known_peers)");
  if (!row) return {};
  return {.opsHigh = row->Int(0), .peers = row->Int(1)};
}

}  // namespace

std::string maskUserinfo(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto end = std::min(url.size(), url.find_first_of("/?#", start));
  const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

repo::Repo& Server::library() const {
  if (opts_.Repo == nullptr) throw std::logic_error("this API server has no library");
  return *opts_.Repo;
}

bool Server::statusCountsFresh() const {
  // A listing under way means the counts are being made: not quick.
  std::unique_lock lock(status_mu_, std::try_to_lock);
  return lock.owns_lock() && status_at_ != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() - status_at_ < kStatusCountsTTL;
}

void Server::statusCounts(int& heads, int& versions, int& local) {
  std::lock_guard lock(status_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (status_at_ == std::chrono::steady_clock::time_point{} || now - status_at_ >= kStatusCountsTTL) {
    repo::Repo& r = library();
    status_heads_ = status_versions_ = status_local_ = 0;
    if (auto files = r.Catalog().ListFiles(true)) {
      auto index = r.Catalog().Listing();
      for (const auto& f : *files) {
        ++status_versions_;
        if (index && index->IsHead(f.Hash)) ++status_heads_;
        if (r.HasBlob(f.Hash)) ++status_local_;
      }
    }
    status_ops_ = r.OpsHigh();
    status_at_ = now;
  }
  heads = status_heads_;
  versions = status_versions_;
  local = status_local_;
}

std::string statusBody(const StatusFacts& f) {
  std::string out;
  out.reserve(512 + 2 * f.program.size() + f.dir.size() + f.embedder.size() + f.embedModel.size());
  char sep = '{';
  auto key = [&](std::string_view k) {
    out += sep;
    out += '"';
    out += k;
    out += "\":";
    sep = ',';
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    out += base::GoJSONString(v);
  };
  auto number = [&](std::string_view k, std::int64_t v) {
    key(k);
    out += std::to_string(v);
  };
  // In ascending byte order of the keys, as the JSON writer orders a map.
  text("bin", f.program);
  key("dhtPort");
  out += "null";
  text("dir", f.dir);
  text("duckdb", f.duckdb);
  text("embedModel", f.embedModel);
  text("embedder", f.embedder);
  text("engineVersion", "");
  number("files", f.files);
  text("library", f.library);
  number("localBytes", f.localBytes);
  text("node", f.program);
  text("nodeId", f.nodeId);
  text("nodeName", f.nodeName);
  number("opsHigh", f.opsHigh);
  number("peers", f.peers);
  text("publicKey", f.publicKey);
  key("seedOpen");
  out += f.seedOpen ? "true" : "false";
  number("versions", f.versions);
  number("wirePort", f.wirePort);
  out += '}';
  return out;
}

void Server::serveStatus(Call& c) {
  repo::Repo& r = library();
  int heads = 0, versions = 0, local = 0;
  statusCounts(heads, versions, local);
  const auto& cfg = r.Config();
  const Fresh fresh = FreshFacts(r);
  const std::string dir = fs::path(r.Root()).parent_path().string();
  const std::string duckdb = lake::DuckdbBinary();
  // A password in the embedder's address stays on this machine.
  const std::string embedder = maskUserinfo(base::EnvString("LIRSO_EMBEDDER", ""));
  const std::string embedModel = base::EnvString("LIRSO_EMBED_MODEL", "");
  c.ex.Reply(jsonBytesReply(200, statusBody({.nodeName = cfg.NodeName,
                                             .nodeId = cfg.NodeID,
                                             .publicKey = cfg.PublicKey,
                                             .library = cfg.Library,
                                             .dir = dir,
                                             .program = RunningProgram(),
                                             .duckdb = duckdb,
                                             .embedder = embedder,
                                             .embedModel = embedModel,
                                             .opsHigh = fresh.opsHigh,
                                             .wirePort = opts_.WirePort,
                                             .files = heads,
                                             .versions = versions,
                                             .localBytes = local,
                                             .peers = fresh.peers,
                                             .seedOpen = opts_.SeedOpen})));
}

}  // namespace kestrune::ui
