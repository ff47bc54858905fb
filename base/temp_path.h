#pragma once
// A temporary file or folder, removed with all it holds when its one owner
// goes.

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class TempPath {
 public:
  TempPath() = default;
  // Takes over path (a file or folder, made or still to be made); "" owns nothing.
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  // A new folder, prefix followed by six random characters, under parent
  // (the system's temporary folder, from TMPDIR, when parent is "").
  static Result<TempPath> MakeDir(std::string_view prefix, std::string_view parent = "");
  ~TempPath() { Remove(); }
  TempPath(TempPath&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempPath& operator=(TempPath&& o) noexcept;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;

  const std::string& Path() const { return path_; }
  // The path of name inside the folder.
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Gives the path up: it is no longer removed.
  std::string Release();
  // Removes it now (what is not there is no failure); the object then owns nothing.
  void Remove();

 private:
  std::string path_;
};

}  // namespace base
