#pragma once
// Blob collection: the blob files that nothing in the catalogue names, counted
// and, when asked, removed.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct GCReport {
  std::int64_t Walked = 0;
  std::int64_t Live = 0;  // named by a live hash, or a download in progress
  std::int64_t Orphans = 0;
  std::int64_t OrphanBytes = 0;
  std::int64_t Removed = 0;
  std::int64_t ManifestMembers = 0;   // hashes the manifests made live
  std::vector<std::string> Samples{};  // up to five orphans' first 12 characters, sorted
  base::Result<void> Err;
};

// Walks the blob folder; a file not named by a live hash is an orphan, except
// a partial download changed within the last 600 s. With remove, deletes each
// orphan, a partial download's recorded pieces first; "removing <12>: …"
// stops the walk.
GCReport GCBlobs(repo::Repo& r, bool remove);

}  // namespace kestrune::lake
