#pragma once
// Small-file helpers.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// A slash-separated path cleaned lexically, as Go's path.Clean: single
// slashes, no "." elements, each ".." taking the element before it (and none
// above the root), no trailing slash but the root's, "." for nothing left.
std::string CleanPath(std::string_view path);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Writes data in place (created with mode when new, truncated otherwise).
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// WriteFile, then the data synced to disk before it returns: for a file that
// something acknowledged will name once it is renamed into place.
Result<void> WriteFileSynced(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes data to path + ".tmp", syncs it and renames it over path, so a reader
// sees the old contents or the new, never a part.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates a folder and its parents; an existing folder is not an error.
Result<void> MkdirAll(const std::string& path, mode_t mode = 0755);

bool FileExists(const std::string& path);

}  // namespace base
