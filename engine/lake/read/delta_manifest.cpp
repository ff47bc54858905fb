#include "engine/lake/read/delta_manifest.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/commits_internal.h"
#include "engine/lake/read/hotasync_internal.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/policydoc_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/views.h"
#include "engine/lake/tables/views_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
struct rawManifestEntry {
  std::uint64_t commits = 0;  // the catalogue's commit count it was read at
  std::shared_ptr<const json> raw;
  std::vector<std::string> members;
  std::string sig;  // memberSig of members, made on first use
};

// The library's newest manifests by collection, each standing until the
// catalogue's next commit.
struct RawManifests {
  explicit RawManifests(State&) {}
  std::mutex mu;  // guards byName
  std::map<std::string, rawManifestEntry, std::less<>> byName;
};

// The entry of (r, name) read since the catalogue's last commit; none otherwise.
std::optional<rawManifestEntry> unchangedEntry(repo::Repo& r, const std::string& name, std::uint64_t commits) {
  auto st = StateOf(r);
  auto& cache = st->Part<RawManifests>();
  std::lock_guard lk(cache.mu);
  auto it = cache.byName.find(name);
  if (it == cache.byName.end() || it->second.commits != commits) return std::nullopt;
  return it->second;
}

}  // namespace

std::shared_ptr<const json> latestManifestRaw(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  // Taken before the catalogue is read: a commit after it shows as a new count.
  const std::uint64_t commits = catalogCommits(r);
  if (auto e = unchangedEntry(r, name, commits)) return e->raw;
  auto cm = collectionMembers(r, name, false, true);
  if (!cm || !*cm) return nullptr;
  auto bytes = r.ReadBlob((*cm)->LatestHash);
  if (!bytes) return nullptr;
  auto raw = std::make_shared<const json>(json::parse(*bytes, nullptr, false));
  if (!raw->is_object()) return nullptr;
  auto st = StateOf(r);
  auto& cache = st->Part<RawManifests>();
  std::lock_guard lk(cache.mu);
  cache.byName.insert_or_assign(
      name, rawManifestEntry{.commits = commits, .raw = raw, .members = std::move((*cm)->Members), .sig = {}});
  return raw;
}

std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  if (auto e = unchangedEntry(r, name, catalogCommits(r))) return e->members;
  auto cm = collectionMembers(r, name, false, true);
  if (!cm || !*cm) return {};
  return std::move((*cm)->Members);
}

std::string cachedCollectionSig(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  const std::uint64_t commits = catalogCommits(r);
  auto st = StateOf(r);
  auto& cache = st->Part<RawManifests>();
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard lk(cache.mu);
      auto it = cache.byName.find(name);
      if (it != cache.byName.end() && it->second.commits == commits) {
        if (it->second.sig.empty()) it->second.sig = memberSig(it->second.members);
        return it->second.sig;
      }
    }
    if (pass == 0 && !latestManifestRaw(r, collection)) break;
  }
  return memberSig(cachedCollectionMembers(r, collection));
}

std::vector<std::string> stringList(const json* raw, std::string_view key) {
  std::vector<std::string> out;
  if (raw == nullptr || !raw->is_object()) return out;
  auto it = raw->find(key);
  if (it == raw->end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> collectionIndexes(repo::Repo& r, std::string_view collection) {
  return stringList(latestManifestRaw(r, collection).get(), "indexes");
}
std::vector<std::string> collectionIxText(repo::Repo& r, std::string_view collection) {
  return stringList(latestManifestRaw(r, collection).get(), "ixText");
}
std::vector<std::string> collectionIxArr(repo::Repo& r, std::string_view collection) {
  return stringList(latestManifestRaw(r, collection).get(), "ixArr");
}
std::vector<std::string> collectionTextIndex(repo::Repo& r, std::string_view collection) {
  return stringList(latestManifestRaw(r, collection).get(), "textIndex");
}

base::Result<std::string> collKey(repo::Repo& r, std::string_view collection) {
  auto raw = latestManifestRaw(r, collection);
  if (!raw) return std::string();
  return ResolveDataKey(r, *raw, CollectionName(collection));
}

json collectionPolicy(repo::Repo& r, std::string_view collection, std::string_view key) {
  if (const PolicyLookup p = policyValue(r, collection, key); p.Found) return p.Value ? *p.Value : json();
  auto raw = latestManifestRaw(r, collection);
  if (!raw) return nullptr;
  auto it = raw->find(key);
  return it == raw->end() ? json() : *it;
}

const std::vector<std::string>& readMarkers() {
  static const std::vector<std::string> markers;
  return markers;
}

const std::vector<std::string>& writeMarkers() {
  static const std::vector<std::string> markers;
  return markers;
}

base::Result<void> checkMarkers(repo::Repo& r, std::string_view collection, const std::vector<std::string>& markers) {
  if (markers.empty()) return base::Ok();
  const auto raw = latestManifestRaw(r, collection);
  if (!raw) return base::Ok();
  for (const std::string& m : markers) {
    auto it = raw->find(m);
    if (it != raw->end() && !it->is_null() && *it != json(false)) {
      return base::Errorf(
          "collection {} uses {}, which this engine does not support yet; run this operation with an engine that does",
          base::Quote(collection), base::Quote(m));
    }
  }
  return base::Ok();
}

}  // namespace kestrune::lake
