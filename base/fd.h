#pragma once
// A file descriptor owned by one object and closed when it goes, and the
// read and write loops every descriptor shares.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One read of up to n bytes, tried again when a signal interrupts it: the
// count (0 at the end of input), or -1 with errno set.
ssize_t ReadSome(int fd, void* buf, std::size_t n);
// ReadSome at offset at, with pread.
ssize_t PreadSome(int fd, void* buf, std::size_t n, off_t at);
// Reads until n bytes are in or the input ends: the count, or -1 with errno set.
ssize_t ReadFull(int fd, void* buf, std::size_t n);
// Writes all of data, going on after short and interrupted writes: false
// with errno set when a write fails (EIO for one that took nothing).
bool WriteAll(int fd, std::string_view data);
// WriteAll at offset at, with pwrite.
bool PwriteAll(int fd, std::string_view data, off_t at);

}  // namespace base
