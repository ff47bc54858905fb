#pragma once
// For tests and benchmarks: a folder of their own under the system's
// temporary folder.

#include <string>
#include <string_view>

#include "base/temp_path.h"

namespace zelt::testkit {

// A new folder under TMPDIR (else /tmp), removed with everything in it when
// the object goes.
class TempDir {
 public:
  // The folder's name begins with prefix. Throws std::runtime_error when the
  // folder cannot be made.
  explicit TempDir(std::string_view prefix = "zelt-test");

  const std::string& Path() const { return dir_.Path(); }
  // The path of name inside the folder.
  std::string Join(std::string_view name) const { return dir_.Join(name); }

 private:
  base::TempPath dir_;
};

// Whether a and b name the same place as the system reads paths (Windows
// takes either separator, and Join gives "C:\\...\\Temp/x").
bool SamePath(const std::string& a, const std::string& b);

// Whether path is for its owner alone, as secrets are kept: mode 0600 (0700
// for a folder) on POSIX; on Windows, where mode bits mean nothing, an
// access list for the user alone.
bool OwnerOnly(const std::string& path);

}  // namespace zelt::testkit
