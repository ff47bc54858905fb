#pragma once
// The temporary files an import leaves beside the blobs while it copies.

#include <string>
#include <string_view>

#include "base/fd.h"

namespace kestrune::repo {

// An import copies into "<blobs>/.import.<12 hex>.tmp", locked while it runs.
inline constexpr std::string_view kImportPrefix = ".import";

// A temporary file that becomes a blob, locked (flock) from its creation
// until it is renamed into place or removed: a store opening meanwhile, in
// this process or another, sees the lock and leaves the file alone, while a
// killed import's file is unlocked and goes (RemoveStrayImports).
struct ImportTemp {
  std::string path;
  base::Fd fd;
};

// Removes the import temporaries in blobs_dir that no running import holds:
// the ones a killed process left. Best effort: what cannot be removed stays.
void RemoveStrayImports(const std::string& blobs_dir);

}  // namespace kestrune::repo
