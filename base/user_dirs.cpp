/*
 * Finds the user's cache and home folders, through the known-folder API on Windows and from
 * environment variables elsewhere, and returns an error when there is no name to give.
 */
#include "base/user_dirs.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>

#include "base/wide.h"
#else
#include "base/env.h"
#endif

namespace base {

#ifdef _WIN32

namespace {

Result<std::string> KnownFolder(const KNOWNFOLDERID& id, const char* what) {
  wchar_t* path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr) && path != nullptr) out = Narrow(path);
  // The buffer has to be freed whether or not the call succeeded, and CoTaskMemFree accepts null,
  // so this stands before the error returns and after the text is taken into out.
  CoTaskMemFree(path);
  if (FAILED(hr)) return Errorf("finding the {} folder: error 0x{:08x}", what, static_cast<unsigned>(hr));
  if (out.empty()) return Errorf("finding the {} folder: the system names none", what);
  return out;
}

}  // namespace

Result<std::string> UserCacheDir() { return KnownFolder(FOLDERID_LocalAppData, "local application data"); }

Result<std::string> UserHomeDir() { return KnownFolder(FOLDERID_Profile, "profile"); }

#else

Result<std::string> UserCacheDir() {
  // An empty variable counts as unset. HOME is looked at only in that case, so an absolute
  // XDG_CACHE_HOME works without it.
  const std::string xdg = EnvString("XDG_CACHE_HOME", "");
  if (xdg.empty()) {
    auto home = UserHomeDir();
    if (!home) return Errorf("neither $XDG_CACHE_HOME nor $HOME are defined");
    return *home + "/.cache";
  }
  if (!xdg.starts_with('/')) return Errorf("path in $XDG_CACHE_HOME is relative");
  return xdg;
}

Result<std::string> UserHomeDir() {
  std::string home = EnvString("HOME", "");
  if (home.empty()) return Errorf("$HOME is not defined");
  return home;
}

#endif

}  // namespace base
