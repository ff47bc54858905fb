/*
 * Keeps each collection's newest manifest decoded in memory and answers questions about indexes,
 * keys, policies and markers from it. currentEntry decides freshness in two steps: at an unchanged
 * commit count the entry is used as it is; otherwise the listing is fetched again, and the
 * manifest is read and parsed only if its hash is new. The entries live in the library's State
 * under one mutex, which is not held while the catalogue or a blob is read. Manifests are handed
 * out as shared pointers to const, so a reader keeps its version when the entry is replaced.
 */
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
// All bits set, a count the catalogue won't reach, so an entry with it always fails the test for
// the current count.
constexpr std::uint64_t kNotRead = ~std::uint64_t{0};

// An entry with a real commit count has both raw and members set. One made by rememberManifest has
// kNotRead and no members, so members may be used only after the count has matched.
struct rawManifestEntry {
  std::uint64_t commits = kNotRead;  // the catalogue's commit count it was read at
  std::string hash;                  // the manifest version raw decodes
  std::shared_ptr<const json> raw;
  std::shared_ptr<const CollMembers> members;  // the listing it was read at
  std::string sig;  // memberSig of members, made on first use
};

// The library's newest manifests by collection, each standing until the
// catalogue's next commit, and after it while the listing's newest version
// is still the same.
struct RawManifests {
  explicit RawManifests(State&) {}
  std::mutex mu;  // guards byName
  // Keys are names as CollectionName gives them; each lookup must convert its name the same way or
  // it misses the entry.
  std::map<std::string, rawManifestEntry, std::less<>> byName;
};

// The entry of name read at this commit count, read now when it was not.
std::optional<rawManifestEntry> currentEntry(repo::Repo& r, const std::string& name) {
  // Taken before the catalogue is read: a commit after it shows as a new count.
  const std::uint64_t commits = catalogCommits(r);
  auto st = StateOf(r);
  auto& cache = st->Part<RawManifests>();
  {
    std::lock_guard lk(cache.mu);
    // The entry is returned as a copy, so the caller can use it after the lock is gone.
    if (auto it = cache.byName.find(name); it != cache.byName.end() && it->second.commits == commits) {
      return it->second;
    }
  }
  auto listed = sharedMembers(r, name);
  if (!listed || !*listed) return std::nullopt;
  const std::string& hash = (*listed)->LatestHash;
  {
    std::lock_guard lk(cache.mu);
    // A commit to some other collection raises the count but leaves this hash alone, so the
    // decoded manifest is kept and only the listing is renewed.
    if (auto it = cache.byName.find(name); it != cache.byName.end() && it->second.hash == hash && it->second.raw) {
      rawManifestEntry& e = it->second;
      // The signature belongs to one listing object, compared by pointer; with a new one it has to
      // be made again.
      if (e.members != *listed) e.sig.clear();
      // This is the count from before the listing was read. If a commit came in between, the
      // stored count is already old and the next call checks again.
      e.commits = commits;
      e.members = *listed;
      return e;
    }
  }
  // Several threads may get here at once and each read the blob; the last one to insert stays in
  // the cache.
  auto bytes = r.ReadBlob(hash);
  if (!bytes) return std::nullopt;
  auto raw = std::make_shared<const json>(json::parse(*bytes, nullptr, false));
  // Nothing is stored for a manifest that doesn't parse to an object, so the next call tries
  // again.
  if (!raw->is_object()) return std::nullopt;
  rawManifestEntry e{.commits = commits, .hash = hash, .raw = std::move(raw), .members = *listed, .sig = {}};
  std::lock_guard lk(cache.mu);
  cache.byName.insert_or_assign(name, e);
  return e;
}

}  // namespace

std::shared_ptr<const json> latestManifestRaw(repo::Repo& r, std::string_view collection) {
  auto e = currentEntry(r, CollectionName(collection));
  return e ? e->raw : nullptr;
}

// The hash names the exact version wanted, so no commit count is checked. A version read from its
// blob is not cached, since it may be older than the newest one the cache is for.
std::shared_ptr<const json> manifestRawOf(repo::Repo& r, std::string_view collection, std::string_view hash) {
  {
    auto st = StateOf(r);
    auto& cache = st->Part<RawManifests>();
    std::lock_guard lk(cache.mu);
    if (auto it = cache.byName.find(CollectionName(collection)); it != cache.byName.end() && it->second.hash == hash) {
      return it->second.raw;
    }
  }
  auto bytes = r.ReadBlob(hash);
  if (!bytes) return nullptr;
  auto raw = std::make_shared<const json>(json::parse(*bytes, nullptr, false));
  return raw->is_object() ? raw : nullptr;
}

// Spares the next reader the blob: the missing commit count sends currentEntry to the listing, and
// if the newest hash there is this one, raw is used as it is. If it is another, the entry is
// replaced.
void rememberManifest(repo::Repo& r, std::string_view collection, std::string_view hash,
                      std::shared_ptr<const json> raw) {
  if (!raw || !raw->is_object()) return;
  auto st = StateOf(r);
  auto& cache = st->Part<RawManifests>();
  std::lock_guard lk(cache.mu);
  cache.byName.insert_or_assign(CollectionName(collection),
                                rawManifestEntry{.hash = std::string(hash), .raw = std::move(raw), .members = {}, .sig = {}});
}

std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  const std::uint64_t commits = catalogCommits(r);
  {
    auto st = StateOf(r);
    auto& cache = st->Part<RawManifests>();
    std::lock_guard lk(cache.mu);
    // A match also proves that members is set, as entries without a listing hold kNotRead.
    if (auto it = cache.byName.find(name); it != cache.byName.end() && it->second.commits == commits) {
      return it->second.members->Members;
    }
  }
  // Asks for the listing directly and not through currentEntry, so the members are found even when
  // the manifest can't be read. A failed listing and an absent collection both give an empty list.
  auto listed = sharedMembers(r, name);
  if (!listed || !*listed) return {};
  return (*listed)->Members;
}

std::string cachedCollectionSig(repo::Repo& r, std::string_view collection) {
  const std::string name = CollectionName(collection);
  if (auto e = currentEntry(r, name)) {
    if (!e->sig.empty()) return e->sig;
    // Computed without the lock, from the copy's own listing.
    std::string sig = memberSig(e->members->Members);
    auto st = StateOf(r);
    auto& cache = st->Part<RawManifests>();
    std::lock_guard lk(cache.mu);
    // Another thread may have replaced the entry meanwhile; the signature is stored only if it
    // still describes that entry's listing.
    if (auto it = cache.byName.find(name); it != cache.byName.end() && it->second.members == e->members) {
      it->second.sig = sig;
    }
    return sig;
  }
  return memberSig(cachedCollectionMembers(r, collection));
}

// Takes a null pointer as an empty manifest, so callers can pass a failed lookup straight in.
// Elements that aren't strings are skipped.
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

// The temporary shared pointer lives until the call ends, and stringList copies the strings, so
// nothing points into the manifest afterwards.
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
  // A policy that was found wins even without a value: the result is then null, and the manifest
  // is not asked.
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
  // Ends before the manifest is looked up, so an empty marker list costs no read.
  if (markers.empty()) return base::Ok();
  const auto raw = latestManifestRaw(r, collection);
  if (!raw) return base::Ok();
  for (const std::string& m : markers) {
    auto it = raw->find(m);
    // A marker counts as used unless it is absent, null or false; 0 or an empty object would count
    // too. The error names the first one in the order of markers.
    if (it != raw->end() && !it->is_null() && *it != json(false)) {
      return base::Errorf(
          "collection {} uses {}, which this engine does not support yet; run this operation with an engine that does",
          base::Quote(collection), base::Quote(m));
    }
  }
  return base::Ok();
}

}  // namespace kestrune::lake
