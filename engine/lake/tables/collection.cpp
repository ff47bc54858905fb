#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/commits_internal.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/tables/manifest_fetch_internal.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

constexpr std::size_t kVersionCacheMax = 16383;

using MemberList = std::shared_ptr<const std::vector<std::string>>;

// What one manifest version lists, its members shared by every listing.
struct SharedVersion {
  MemberList Members;
  bool Compacted = false;
  bool Skip = false;
};

// What the library's manifest versions list, by manifest hash.
struct Versions {
  explicit Versions(State&) {}
  std::mutex mu;  // guards byHash
  std::map<std::string, SharedVersion, std::less<>> byHash;
};

std::optional<SharedVersion> versionCached(repo::Repo& r, std::string_view hash) {
  auto st = StateOf(r);
  auto& v = st->Part<Versions>();
  std::lock_guard lk(v.mu);
  auto it = v.byHash.find(hash);
  if (it == v.byHash.end()) return std::nullopt;
  return it->second;
}

SharedVersion cacheVersion(repo::Repo& r, std::string_view hash, std::vector<std::string> members, bool compacted,
                           bool skip) {
  SharedVersion made{.Members = std::make_shared<const std::vector<std::string>>(std::move(members)),
                     .Compacted = compacted,
                     .Skip = skip};
  auto st = StateOf(r);
  auto& v = st->Part<Versions>();
  std::lock_guard lk(v.mu);
  if (v.byHash.size() > kVersionCacheMax) v.byHash.clear();
  v.byHash.insert_or_assign(std::string(hash), made);
  return made;
}

// The full member listings (all members, fetching allowed) by collection,
// each for the catalogue's commit count it was made at: a listing stands
// until the next commit, for the manifests it read are immutable and were
// all held.
struct Listings {
  explicit Listings(State&) {}
  struct Entry {
    std::uint64_t commits = 0;
    std::shared_ptr<const CollMembers> members;  // null: no readable version
  };
  std::mutex mu;  // guards byName
  std::map<std::string, Entry, std::less<>> byName;
};

struct Version {
  std::string Hash;
  std::int64_t Ts = 0;
  MemberList Members;
  bool Compacted = false;
};

// What a manifest blob lists; a skip entry for a stripe marker or members
// that are no list; none when it cannot be read or is no JSON object.
std::optional<SharedVersion> readVersion(repo::Repo& r, std::string_view hash) {
  auto bytes = r.ReadBlob(hash);
  if (!bytes) return std::nullopt;
  const json j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::vector<std::string> listed;
  bool compacted = false, skip = false;
  const auto members = j.find("members");
  if (j.contains("lirsoStripe") || members == j.end() || !members->is_array()) {
    skip = true;
  } else {
    for (const json& m : *members) {
      if (m.is_string()) listed.push_back(m.get<std::string>());
    }
    const auto c = j.find("compacted");
    compacted = c != j.end() && c->is_boolean() && c->get<bool>();
  }
  return cacheVersion(r, hash, std::move(listed), compacted, skip);
}

class Walk {
 public:
  Walk(repo::Repo& r, bool fetch) : r_(r), fetch_(fetch) {}

  // Reads every version in order; heads_only skips fetching those that are no head.
  void Pass(const std::vector<repo::FileRec>& recs, bool heads_only) {
    for (const repo::FileRec& f : recs) {
      if (auto v = read(f, heads_only)) found_.push_back(std::move(*v));
    }
  }
  std::vector<Version>& Found() { return found_; }
  std::vector<std::string>& Unheld() { return unheld_; }
  // Whether every record was read from a manifest held here.
  bool Whole() const { return whole_; }

 private:
  std::optional<Version> read(const repo::FileRec& f, bool heads_only) {
    if (!r_.HasBlob(f.Hash)) {
      whole_ = false;
      // A version passed over for not being a head is no miss: the second pass may fetch it.
      if (f.Length > detail::kListingCap || !fetch_ || compacted_ || (heads_only && !r_.Catalog().IsHead(f.Hash))) {
        return std::nullopt;
      }
      std::string why;
      if (missedManifest(r_, f.Hash)) {
        why = manifestMissWhy(r_, f.Hash);
      } else if (auto got = fetchManifest(r_, f.Hash); !got) {
        why = got.error().Text();
      }
      if (!why.empty()) {
        if (heads_only) unheld_.push_back(fmt::format("{}… ({})", f.Hash.substr(0, 10), why));
        return std::nullopt;
      }
    }
    auto v = versionCached(r_, f.Hash);
    if (!v) v = readVersion(r_, f.Hash);
    if (!v) whole_ = false;
    if (!v || v->Skip) return std::nullopt;
    if (v->Compacted) compacted_ = true;
    return Version{.Hash = f.Hash, .Ts = f.Ts, .Members = std::move(v->Members), .Compacted = v->Compacted};
  }

  repo::Repo& r_;
  const bool fetch_;
  bool compacted_ = false;  // a compacted version was read
  bool whole_ = true;
  std::vector<Version> found_;
  std::vector<std::string> unheld_;  // heads whose manifest could not be had, each with why
};

}  // namespace

std::optional<ManifestVersion> manifestVersionCached(repo::Repo& r, std::string_view hash) {
  auto v = versionCached(r, hash);
  if (!v) return std::nullopt;
  return ManifestVersion{.Members = *v->Members, .Compacted = v->Compacted, .Skip = v->Skip};
}

std::shared_ptr<const std::vector<std::string>> manifestMembersCached(repo::Repo& r, std::string_view hash) {
  auto v = versionCached(r, hash);
  if (!v || v->Skip) return nullptr;
  return v->Members;
}

void cacheManifestVersion(repo::Repo& r, std::string_view hash, std::vector<std::string> members, bool compacted,
                          bool skip) {
  cacheVersion(r, hash, std::move(members), compacted, skip);
}

base::Result<std::optional<CollMembers>> collectionMembers(repo::Repo& r, std::string_view name, bool held_only,
                                                           bool fetch) {
  return collectionMembers(r, name, held_only, fetch, nullptr);
}

base::Result<std::optional<CollMembers>> readableMembers(repo::Repo& r, std::string_view name, bool held_only) {
  std::vector<std::string> unheld;
  auto cm = collectionMembers(r, name, held_only, true, &unheld);
  if (!cm || unheld.empty()) return cm;
  return base::Errorf("collection {}: the manifest of head {} is not held here and could not be fetched, and a "
                      "read or write without it would leave that head's documents out",
                      base::Quote(CollectionName(name)), fmt::join(unheld, ", "));
}

namespace {

// The listing, kept in the library's listings when keep is set and every
// version was read.
base::Result<std::shared_ptr<const CollMembers>> listMembers(repo::Repo& r, const std::string& catalogName,
                                                             bool held_only, bool fetch,
                                                             std::vector<std::string>* unheld) {
  // Only the listing that does not depend on which members are held is kept.
  const bool keep = !held_only && fetch;
  const std::uint64_t commits = catalogCommits(r);
  auto st = StateOf(r);
  auto& kept = st->Part<Listings>();
  if (keep) {
    std::lock_guard lk(kept.mu);
    if (auto it = kept.byName.find(catalogName); it != kept.byName.end() && it->second.commits == commits) {
      if (unheld) unheld->clear();
      return it->second.members;
    }
  }
  auto recs = r.Catalog().ListFilesNamed(catalogName);
  if (!recs) return std::unexpected(recs.error());
  Walk walk(r, fetch);
  walk.Pass(*recs, true);
  if (unheld) *unheld = walk.Unheld();
  if (walk.Found().empty() && fetch) walk.Pass(*recs, false);
  const std::vector<Version>& found = walk.Found();
  const auto remember = [&](std::shared_ptr<const CollMembers> m) {
    if (keep && walk.Whole()) {
      std::lock_guard lk(kept.mu);
      kept.byName.insert_or_assign(catalogName, Listings::Entry{.commits = commits, .members = m});
    }
    return m;
  };
  if (found.empty()) return remember(nullptr);

  std::int64_t since = std::numeric_limits<std::int64_t>::min();
  for (const Version& v : found) {
    if (v.Compacted) since = std::max(since, v.Ts);
  }
  auto out = std::make_shared<CollMembers>();
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  std::set<std::string_view> taken;
  for (const Version& v : found) {
    if (v.Ts < since) continue;
    for (const std::string& m : *v.Members) {
      if (taken.contains(m) || (held_only && !r.HasBlob(m))) continue;
      taken.insert(m);
      out->Members.push_back(m);
    }
    if (v.Ts > latest) {
      latest = v.Ts;
      out->LatestHash = v.Hash;
    }
  }
  return remember(std::move(out));
}

}  // namespace

base::Result<std::shared_ptr<const CollMembers>> sharedMembers(repo::Repo& r, std::string_view name) {
  return listMembers(r, CollectionName(name), false, true, nullptr);
}

base::Result<std::optional<CollMembers>> collectionMembers(repo::Repo& r, std::string_view name, bool held_only,
                                                           bool fetch, std::vector<std::string>* unheld) {
  auto listed = listMembers(r, CollectionName(name), held_only, fetch, unheld);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return std::optional<CollMembers>();
  return std::optional<CollMembers>(**listed);
}

}  // namespace kestrune::lake
