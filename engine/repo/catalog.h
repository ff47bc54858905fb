#pragma once
// Catalogue reads: the library's files, their names, tags, meta, relations,
// versions and holders, the references that name them and the catalogue's
// queries. Every read is a plain read of the catalogue and takes no lock.
// Owned by the store (Repo::Catalog); safe to use from several tasks at once.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/repo/records.h"
#include "engine/repo/replica_caches.h"

namespace kestrune::repo {

class Repo;
class ListingIndex;  // listing.h, which callers of Catalog::Listing include

class Catalog {
 public:
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The record of hash, removed files included; "unknown file <hash>".
  base::Result<FileRec> FileRecord(std::string_view hash);
  // The live tags in byte order; empty when the read fails.
  std::vector<std::string> GetTags(std::string_view hash);
  // The live meta entries (a NULL value reads as ""); none at all when the
  // read fails, so that a failure is not taken for a file without meta.
  std::optional<std::map<std::string, std::string>> GetMeta(std::string_view hash);
  // Whether no live "prev-version" relation points to hash; true when the
  // read fails.
  bool IsHead(std::string_view hash);
  // The hash a reference names: 64 hex digits a hash ("no file with hash
  // <ref>"), 6 to 63 a unique prefix ("ambiguous hash prefix <ref>"), else a
  // name's newest live head, else its newest live file ("no file matching
  // <quoted ref>"). Those failures are of kind kErrUnresolvedRef.
  base::Result<std::string> ResolveRef(std::string_view ref);
  // Every live file (all_versions) or live head, by name, then newest first.
  base::Result<std::vector<FileRec>> ListFiles(bool all_versions);
  // Every live file of exactly that name, newest first.
  base::Result<std::vector<FileRec>> ListFilesNamed(std::string_view name);
  // The distinct live names ending in ".collection" (any case), sorted, an
  // exact ".collection" suffix removed.
  base::Result<std::vector<std::string>> CollectionNames();


  // Live files matching every word of query (the last as a prefix), best
  // first, from the index's best 4 × limit hits (a limit below 1 is 50); with
  // a tag only files carrying it, without all_versions only heads.
  base::Result<std::vector<FileRec>> Search(std::string_view query, std::string_view tag,
                                            bool all_versions, int limit);
  // The live files carrying the live tag, by name.
  base::Result<std::vector<FileRec>> FilesByTag(std::string_view tag);
  // Every live meta entry, each value read as JSON where it is JSON.
  std::map<std::string, nlohmann::json> GetMetaTyped(std::string_view hash);
  // The live files (heads only unless all_versions) whose meta value at
  // key_path ("size.bytes") satisfies op with value (metaCompare).
  base::Result<std::vector<FileRec>> QueryMeta(std::string_view key_path, std::string_view op,
                                               std::string_view value, bool all_versions);
  // The live relations other than "prev-version": outgoing, then incoming.
  std::pair<std::vector<Relation>, std::vector<Relation>> RelationsOf(std::string_view hash);
  // A breadth-first walk over depth levels (at least 1), each file's outgoing
  // edges before its incoming.
  std::vector<RelEdge> Related(std::string_view hash, int depth);
  // The heads of hash's chain, then breadth first down "prev-version", each once.
  std::vector<VersionRec> Versions(std::string_view hash);
  // The other nodes recorded as holding the blob, newest holding first.
  std::vector<Holder> BlobHolders(std::string_view hash);
  // The other nodes holding each hash, 400 hashes a statement; a failed read
  // ends the work with what was gathered.
  std::map<std::string, std::vector<std::string>> HolderNodesOf(
      std::span<const std::string> hashes);
  // Tags, meta, holders, head flags and partial downloads of every file, in
  // five statements whatever the catalogue's size.
  base::Result<ListingIndex> Listing();
  // The live files whose blobs are held here, through the store's
  // BlobListCache; a failed read leaves the cache as it was.
  base::Result<BlobListCache::List> LocalBlobHashes();

 private:
  friend class Repo;
  friend class FileWriter;
  explicit Catalog(Repo& repo) : repo_(repo) {}

  // GetTags and GetMeta with their read failures.
  base::Result<std::vector<std::string>> readTags(std::string_view hash);
  base::Result<std::map<std::string, std::string>> readMeta(std::string_view hash);

  Repo& repo_;
};

}  // namespace kestrune::repo
