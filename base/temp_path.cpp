#include "base/temp_path.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace base {

Result<TempPath> TempPath::MakeDir(std::string_view prefix, std::string_view parent) {
  std::string in(parent);
  if (in.empty()) {
    std::error_code ec;
    in = std::filesystem::temp_directory_path(ec).string();
    if (ec || in.empty()) in = "/tmp";
  }
  std::string tmpl = in + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Errorf("making a temporary folder {}: {}", tmpl, std::strerror(errno));
  }
  return TempPath(std::move(tmpl));
}

TempPath& TempPath::operator=(TempPath&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

std::string TempPath::Release() { return std::exchange(path_, {}); }

void TempPath::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace base
