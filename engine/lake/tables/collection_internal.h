#pragma once
// The members of a document collection across its live versions: those of
// every version since the newest compacted one, which covers forked heads
// without merging them. What each manifest version lists is cached for the
// whole process.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct CollMembers {
  std::vector<std::string> Members{};
  std::string LatestHash{};  // the newest manifest version that contributed
};

// What one manifest version lists, as cached.
struct ManifestVersion {
  std::vector<std::string> Members{};
  bool Compacted = false;
  bool Skip = false;  // the version is no member list
};

// The collection's members, only those held here with held_only, fetching
// manifests not held when fetch is set; none for a collection without a
// readable version. Fails only when its versions cannot be listed.
base::Result<std::optional<CollMembers>> collectionMembers(repo::Repo& r, std::string_view name, bool held_only,
                                                           bool fetch);
// The same, naming in unheld each head whose manifest is not held here and
// could not be fetched ("<10 digits>… (why)").
base::Result<std::optional<CollMembers>> collectionMembers(repo::Repo& r, std::string_view name, bool held_only,
                                                           bool fetch, std::vector<std::string>* unheld);
// The listing a read or a write stands on, fetching what it lacks: refused
// when a head's manifest could not be had, for what it answers or commits
// would leave out the documents of that head.
base::Result<std::optional<CollMembers>> readableMembers(repo::Repo& r, std::string_view name, bool held_only);
// collectionMembers(r, name, false, true) as the list it keeps until the
// catalogue's next commit, shared by every caller of that generation; null
// for a collection without a readable version.
base::Result<std::shared_ptr<const CollMembers>> sharedMembers(repo::Repo& r, std::string_view name);

// The library's cached listing of a manifest version; none when not cached.
std::optional<ManifestVersion> manifestVersionCached(repo::Repo& r, std::string_view hash);
// The members of the cached listing of a manifest version, shared; null when
// not cached or the version is no member list.
std::shared_ptr<const std::vector<std::string>> manifestMembersCached(repo::Repo& r, std::string_view hash);
// Caches it, first emptying a cache that holds more than 16,383 entries.
void cacheManifestVersion(repo::Repo& r, std::string_view hash, std::vector<std::string> members, bool compacted,
                          bool skip);

}  // namespace kestrune::lake
