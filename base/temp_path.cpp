/*
 * Makes freshly named folders and deletes what a TempPath owns. An empty path_ means that nothing
 * is owned, so a second Remove does nothing.
 */
#include "base/temp_path.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "base/os_file.h"

namespace base {

Result<TempPath> TempPath::MakeDir(std::string_view prefix, std::string_view parent) {
  std::string in(parent);
  if (in.empty()) {
    std::error_code ec;
    in = Utf8Path(std::filesystem::temp_directory_path(ec));
    if (ec || in.empty()) in = "/tmp";
    // Windows' answer ends in a separator.
    while (in.size() > 1 && (in.back() == '/' || in.back() == '\\')) in.pop_back();
  }
  // mkdtemp's way, which Windows lacks: a random name, made only when new.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string path;
  for (int tries = 0; tries < 100; ++tries) {
    path = in + "/" + std::string(prefix);
    // sizeof counts the terminating zero, hence the - 1.
    for (int i = 0; i < 6; ++i) path += kChars[rd() % (sizeof kChars - 1)];
    if (base::MakeDir(path, 0700) == 0) return TempPath(std::move(path));
    // Only a name already taken is worth another draw; other errors end the tries.
    if (errno != EEXIST) break;
  }
  return Errorf("making a temporary folder {}: {}", path, std::strerror(errno));
}

TempPath& TempPath::operator=(TempPath&& o) noexcept {
  if (this != &o) {
    // The path held so far would otherwise be forgotten and stay on disk.
    Remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

std::string TempPath::Release() { return std::exchange(path_, {}); }

void TempPath::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // Filesystem errors land in ec instead of being thrown, since the destructor and the noexcept
  // assignment come through here. The path is given up even then.
  std::filesystem::remove_all(FsPath(path_), ec);
  path_.clear();
}

}  // namespace base
