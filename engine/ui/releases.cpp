// The newest release held in the library, the manifest-miss memory, and
// POST /api/update-self.

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"
#include "engine/update/update.h"

namespace kestrune::ui {

namespace {

constexpr auto kReleaseFor = std::chrono::seconds(60);
constexpr std::int64_t kMissFor = 300;  // seconds
constexpr std::string_view kReleaseTag = "lirso-release";

}  // namespace

std::int64_t Server::unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
}

bool Server::missedRecently(const std::string& hash) {
  std::lock_guard lock(manifestMissMu);
  auto it = manifestMiss.find(hash);
  const std::int64_t at = it == manifestMiss.end() ? 0 : it->second;
  return unixNow() - at < kMissFor;
}

void Server::noteMiss(const std::string& hash) {
  std::lock_guard lock(manifestMissMu);
  manifestMiss[hash] = unixNow();
}

std::string Server::latestReleaseUncached() {
  repo::Repo& r = library();
  auto files = r.FilesByTag(kReleaseTag);
  if (!files) return "";
  std::vector<std::string> manifests;
  for (const auto& f : *files) {
    if (f.Deleted) continue;
    std::string path = r.BlobPathEnsured(f.Hash);
    if (!r.HasBlob(f.Hash)) {
      if (!FetchManifest || missedRecently(f.Hash)) continue;
      auto fetched = FetchManifest(f.Hash);
      if (!fetched) {
        noteMiss(f.Hash);
        continue;
      }
      path = *fetched;
    }
    if (auto text = base::ReadFile(path)) manifests.push_back(std::move(*text));
  }
  return update::newestVersion(manifests, TrustedKeys);
}

std::string Server::latestRelease() {
  if (TrustedKeys.empty()) return "";
  const std::int64_t high = library().OpsHigh();
  {
    std::lock_guard lock(relMu);
    if (relVal && relHigh == high && clock->Now() - relAt < kReleaseFor) return *relVal;
  }
  std::string v = latestReleaseUncached();
  std::lock_guard lock(relMu);
  relVal = v;
  relHigh = high;
  relAt = clock->Now();
  return v;
}

void Server::updateSelf(Call& c) {
  const std::string msg = UpdateSelf ? UpdateSelf() : "auto-update is not wired on this node";
  sendJSON(c.ex, 200, nlohmann::json{{"msg", msg}});
}

}  // namespace kestrune::ui
