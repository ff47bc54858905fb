#include "tests/support/temp_dir.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace zelt::testkit {

TempDir::TempDir(std::string_view prefix) {
  auto made = base::TempPath::MakeDir(std::string(prefix) + "-");
  if (!made) throw std::runtime_error(made.error().Text());
  dir_ = std::move(*made);
}

}  // namespace zelt::testkit
