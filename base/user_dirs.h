#pragma once
// The user's own folders as the system names them.

#include <string>

#include "base/error.h"

namespace base {

// The user's cache folder: on Windows the local application data folder
// (%LOCALAPPDATA%, through the known-folder API); elsewhere XDG_CACHE_HOME
// when it is set, else "$HOME/.cache". A failure when the system names none
// or names a relative path.
Result<std::string> UserCacheDir();

// The user's home folder: on Windows the profile folder (%USERPROFILE%,
// through the known-folder API); elsewhere $HOME. A failure when it is unset
// or empty.
Result<std::string> UserHomeDir();

}  // namespace base
