#pragma once
// The temporary files an import leaves beside the blobs while it copies.

#include <string>
#include <string_view>

namespace kestrune::repo {

// An import copies into "<blobs>/.import.<12 hex>.tmp", locked while it runs.
inline constexpr std::string_view kImportPrefix = ".import";

// Removes the import temporaries in blobs_dir that no running import holds:
// the ones a killed process left. Best effort: what cannot be removed stays.
void RemoveStrayImports(const std::string& blobs_dir);

}  // namespace kestrune::repo
