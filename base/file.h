#pragma once
// Small-file helpers.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Writes data in place (created with mode when new, truncated otherwise).
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes data to path + ".tmp", syncs it and renames it over path, so a reader
// sees the old contents or the new, never a part.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates a folder and its parents; an existing folder is not an error.
Result<void> MkdirAll(const std::string& path, mode_t mode = 0755);

bool FileExists(const std::string& path);

}  // namespace base
