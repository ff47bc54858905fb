#include "engine/lake/delta_manifest.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/lake/collection_internal.h"
#include "engine/lake/delta_manifest_internal.h"
#include "engine/lake/policydoc.h"
#include "engine/lake/policydoc_internal.h"
#include "engine/lake/state_internal.h"
#include "engine/lake/table_names.h"
#include "engine/lake/views.h"
#include "engine/lake/views_internal.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kFresh = std::chrono::milliseconds(250);

struct rawManifestEntry {
  std::string head;
  Clock::time_point at;
  std::shared_ptr<const json> raw;
  std::vector<std::string> members;
};

// The library's newest manifests by collection, each for the head it was read at.
struct RawManifests {
  explicit RawManifests(State&) {}
  std::mutex mu;  // guards byName
  std::map<std::string, rawManifestEntry, std::less<>> byName;
};

std::string headOf(repo::Repo& r, const std::string& name) {
  auto head = r.ResolveRef(name);
  return head ? *head : std::string();
}

// The fresh entry of (r, name) for head; none when it is stale or missing.
std::optional<rawManifestEntry> freshEntry(repo::Repo& r, const std::string& name, const std::string& head) {
  if (head.empty()) return std::nullopt;
  auto st = StateOf(r);
  auto& cache = st->Part<RawManifests>();
  std::lock_guard lk(cache.mu);
  auto it = cache.byName.find(name);
  if (it == cache.byName.end() || it->second.head != head || Clock::now() - it->second.at >= kFresh) return std::nullopt;
  return it->second;
}

}  // namespace

std::shared_ptr<const json> latestManifestRaw(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  const std::string head = headOf(r, name);
  if (auto e = freshEntry(r, name, head)) return e->raw;
  auto cm = collectionMembers(r, name, false, true);
  if (!cm || !*cm) return nullptr;
  auto bytes = r.ReadBlob((*cm)->LatestHash);
  if (!bytes) return nullptr;
  auto raw = std::make_shared<const json>(json::parse(*bytes, nullptr, false));
  if (!raw->is_object()) return nullptr;
  if (!head.empty()) {
    auto st = StateOf(r);
    auto& cache = st->Part<RawManifests>();
    std::lock_guard lk(cache.mu);
    cache.byName.insert_or_assign(name, rawManifestEntry{head, Clock::now(), raw, std::move((*cm)->Members)});
  }
  return raw;
}

std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  if (auto e = freshEntry(r, name, headOf(r, name))) return e->members;
  auto cm = collectionMembers(r, name, false, true);
  if (!cm || !*cm) return {};
  return std::move((*cm)->Members);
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

}  // namespace kestrune::lake
