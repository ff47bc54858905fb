#pragma once
// Tests only: the join's fixed UDP port is one per machine, so the tests that
// take it, or look at who holds it, hold this lock while they run; test
// programs run side by side.

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/file_lock.h"
#include "base/os_file.h"

namespace kestrune::invite::testing {

class JoinPortLock {
 public:
  JoinPortLock() {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    const std::string dir = ec ? std::string("/tmp") : base::Utf8Path(tmp);
    if (auto taken = base::FileLock::OnFile(dir + "/zelt-join-udp-port.lock")) lock_.emplace(std::move(*taken));
  }

 private:
  std::optional<base::FileLock> lock_;
};

}  // namespace kestrune::invite::testing
