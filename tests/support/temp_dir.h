#pragma once
// For tests and benchmarks: a folder of their own under the system's
// temporary folder.

#include <string>
#include <string_view>

namespace zelt::testkit {

// A new folder under TMPDIR (else /tmp), removed with everything in it when
// the object goes.
class TempDir {
 public:
  // The folder's name begins with prefix. Throws std::system_error when the
  // folder cannot be made.
  explicit TempDir(std::string_view prefix = "zelt-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of name inside the folder.
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace zelt::testkit
