#include "tests/support/temp_dir.h"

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

bool SamePath(const std::string& a, const std::string& b) {
  return base::FsPath(a).lexically_normal() == base::FsPath(b).lexically_normal();
}

}  // namespace zelt::testkit
