#include "engine/lake/tables/gc.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "engine/lake/tables/gc_internal.h"
#include "engine/lake/tables/table_manifest.h"
#include "engine/lake/tables/table_manifest_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kManifestCap = 1 << 20;

// The hash whose partial download the name is ("<hash>.part", and its
// ".reverse" form); empty for any other name.
std::string partialOf(const std::string& name) {
  const auto dot = name.find('.');
  if (dot != 64 || !name.substr(dot).starts_with(".part")) return {};
  return name.substr(0, dot);
}

bool changedRecently(const fs::directory_entry& e) {
  std::error_code ec;
  const auto at = e.last_write_time(ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - at < std::chrono::seconds(kLivePartialSecs);
}

}  // namespace

base::Result<std::pair<std::set<std::string>, std::int64_t>> liveHashes(repo::Repo& r) {
  auto files = r.Catalog().ListFiles(true);
  if (!files) return std::unexpected(files.error());
  std::set<std::string> live;
  for (const repo::FileRec& f : *files) live.insert(f.Hash);
  std::int64_t added = 0;
  for (const repo::FileRec& f : *files) {
    if (!r.HasBlob(f.Hash) || (f.Length > kManifestCap && f.Mime != "application/json")) continue;
    auto bytes = r.ReadBlob(f.Hash);
    if (!bytes) continue;
    auto m = ParseManifest(*bytes);
    if (!m) continue;
    for (const std::string& h : m->Members) added += live.insert(h).second ? 1 : 0;
  }
  return std::pair{std::move(live), added};
}

GCReport GCBlobs(repo::Repo& r, bool remove) {
  auto live = liveHashes(r);
  if (!live) return {.Err = std::unexpected(live.error())};
  GCReport out{.ManifestMembers = live->second, .Err = base::Ok()};
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(r.Root()) / repo::kBlobsDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    const std::string file = it->path().filename().string();
    const std::string name = it->path().parent_path().filename().string() + file;
    ++out.Walked;
    const std::string partial = partialOf(name);
    // Partial downloads and the store's own temporary files (an import, an
    // atomic write) are someone's work in progress while they still change.
    const bool in_flight = !partial.empty() || file.ends_with(".tmp");
    if (live->first.contains(name) || (in_flight && changedRecently(*it))) {
      ++out.Live;
      continue;
    }
    const auto size = it->file_size(fec);
    ++out.Orphans;
    out.OrphanBytes += fec ? 0 : static_cast<std::int64_t>(size);
    if (out.Samples.size() < 5) out.Samples.push_back(name.substr(0, 12));
    if (!remove) continue;
    // Rows left without their file would make the next fetch adopt whatever
    // file it finds there as the finished blob.
    if (!partial.empty()) {
      if (auto del = r.DB().Exec("DELETE FROM partial_pieces WHERE hash = ?", partial); !del) {
        out.Err = base::Wrapf(del.error(), "removing {}", name.substr(0, 12));
        return out;
      }
    }
    if (!fs::remove(it->path(), fec) && fec) {
      out.Err = base::Errorf("removing {}: {}", name.substr(0, 12), fec.message());
      return out;
    }
    ++out.Removed;
  }
  std::sort(out.Samples.begin(), out.Samples.end());
  return out;
}

}  // namespace kestrune::lake
