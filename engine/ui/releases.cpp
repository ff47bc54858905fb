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
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

bool Server::missedRecently(const std::string& hash) {
  std::lock_guard lock(manifest_miss_mu_);
  auto it = manifest_miss_.find(hash);
  const std::int64_t at = it == manifest_miss_.end() ? 0 : it->second;
  return unixNow() - at < kMissFor;
}

void Server::noteMiss(const std::string& hash) {
  std::lock_guard lock(manifest_miss_mu_);
  manifest_miss_[hash] = unixNow();
}

std::string Server::latestReleaseUncached() {
  repo::Repo& r = library();
  auto files = r.Catalog().FilesByTag(kReleaseTag);
  if (!files) return "";
  std::vector<std::string> manifests;
  for (const auto& f : *files) {
    if (f.Deleted) continue;
    std::string path = r.BlobPathEnsured(f.Hash);
    if (!r.HasBlob(f.Hash)) {
      if (!hooks_.FetchManifest || missedRecently(f.Hash)) continue;
      auto fetched = hooks_.FetchManifest(f.Hash);
      if (!fetched) {
        noteMiss(f.Hash);
        continue;
      }
      path = *fetched;
    }
    if (auto text = base::ReadFile(path)) manifests.push_back(std::move(*text));
  }
  return update::newestVersion(manifests, opts_.TrustedKeys);
}

std::string Server::latestRelease() {
  if (opts_.TrustedKeys.empty()) return "";
  const std::int64_t high = library().OpsHigh();
  {
    std::lock_guard lock(rel_mu_);
    if (rel_val_ && rel_high_ == high && clock_->Now() - rel_at_ < kReleaseFor) return *rel_val_;
  }
  std::string v = latestReleaseUncached();
  std::lock_guard lock(rel_mu_);
  rel_val_ = v;
  rel_high_ = high;
  rel_at_ = clock_->Now();
  return v;
}

void Server::updateSelf(Call& c) {
  const std::string msg = hooks_.UpdateSelf ? hooks_.UpdateSelf() : "auto-update is not wired on this node";
  sendJSON(c.ex, 200, nlohmann::json{{"msg", msg}});
}

}  // namespace kestrune::ui
