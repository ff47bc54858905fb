#pragma once
// An exclusive lock that other processes, and other descriptors of this one,
// wait for; held until its one owner goes.

#include <string>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace base {

class FileLock {
 public:
  // Waits for the lock of the file at path, made for its owner alone when missing.
  static Result<FileLock> OnFile(const std::string& path);
  // Waits for the lock of folder: the folder's own on POSIX; on Windows,
  // where a folder cannot be locked, that of the file ".lock" inside it.
  static Result<FileLock> OnFolder(const std::string& folder);
  FileLock(FileLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_.release()) {}
  FileLock& operator=(FileLock&& o) noexcept {
    path_ = std::move(o.path_);
    fd_.Reset(o.fd_.release());
    return *this;
  }

  // What is locked: the file, or the folder (its ".lock" on Windows).
  const std::string& Path() const { return path_; }

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  static Result<FileLock> Take(std::string path, int flags);

  std::string path_;
  Fd fd_;  // closing it lets the lock go
};

}  // namespace base
