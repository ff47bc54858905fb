// GET /api/status: who the node is and how much its library holds.

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "engine/lake/runner.h"
#include "engine/repo/listing.h"
#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"
#include "engine/ui/status_internal.h"

namespace kestrune::ui {

namespace fs = std::filesystem;

namespace {

constexpr auto kStatusCountsTTL = std::chrono::seconds(30);

std::string RunningProgram() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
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
  if (Repo == nullptr) throw std::logic_error("this API server has no library");
  return *Repo;
}

void Server::statusCounts(int& heads, int& versions, int& local) {
  std::lock_guard lock(statusMu);
  const auto now = std::chrono::steady_clock::now();
  if (statusAt == std::chrono::steady_clock::time_point{} || now - statusAt >= kStatusCountsTTL) {
    repo::Repo& r = library();
    statusHeads = statusVersions = statusLocal = 0;
    if (auto files = r.ListFiles(true)) {
      auto index = r.Listing();
      for (const auto& f : *files) {
        ++statusVersions;
        if (index && index->IsHead(f.Hash)) ++statusHeads;
        if (r.HasBlob(f.Hash)) ++statusLocal;
      }
    }
    statusOps = r.OpsHigh();
    statusAt = now;
  }
  heads = statusHeads;
  versions = statusVersions;
  local = statusLocal;
}

void Server::serveStatus(Call& c) {
  repo::Repo& r = library();
  int heads = 0, versions = 0, local = 0;
  statusCounts(heads, versions, local);
  const auto& cfg = r.Config();
  const std::string program = RunningProgram();
  auto peers = r.KnownPeers(0);
  nlohmann::json st = {
      {"dhtPort", nullptr},
      {"nodeName", cfg.NodeName},
      {"nodeId", cfg.NodeID},
      {"publicKey", cfg.PublicKey},
      {"library", cfg.Library},
      {"dir", fs::path(r.Root()).parent_path().string()},
      {"opsHigh", r.OpsHigh()},
      {"node", program},
      {"bin", program},
      {"duckdb", lake::DuckdbBinary()},
      // A password in the embedder's address stays on this machine.
      {"embedder", maskUserinfo(base::EnvString("LIRSO_EMBEDDER", ""))},
      {"embedModel", base::EnvString("LIRSO_EMBED_MODEL", "")},
      {"wirePort", WirePort},
      {"engineVersion", ""},
      {"seedOpen", SeedOpen},
      {"files", heads},
      {"versions", versions},
      {"localBytes", local},
      {"peers", peers ? static_cast<std::int64_t>(peers->size()) : 0},
  };
  sendJSON(c.ex, 200, st);
}

}  // namespace kestrune::ui
