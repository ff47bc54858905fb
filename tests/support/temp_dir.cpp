#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "base/os_file.h"

namespace zelt::testkit {

TempDir::TempDir(std::string_view prefix) {
  auto made = base::TempPath::MakeDir(std::string(prefix) + "-");
  if (!made) throw std::runtime_error(made.error().Text());
  dir_ = std::move(*made);
}

bool OwnerOnly(const std::string& path) {
#ifdef _WIN32
  return base::OwnerAlone(path);
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 07777) == (S_ISDIR(st.st_mode) ? 0700u : 0600u);
#endif
}

bool SamePath(const std::string& a, const std::string& b) {
  return base::FsPath(a).lexically_normal() == base::FsPath(b).lexically_normal();
}

}  // namespace zelt::testkit
