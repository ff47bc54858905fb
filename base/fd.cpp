#include "base/fd.h"

#include <cerrno>

namespace base {

namespace {

// A write of nothing would be retried for ever.
bool Failed(ssize_t n) {
  if (n == 0) errno = EIO;
  return n <= 0;
}

}  // namespace

ssize_t ReadSome(int fd, void* buf, std::size_t n) {
  ssize_t got;
  while ((got = ::read(fd, buf, n)) < 0 && errno == EINTR) {
  }
  return got;
}

ssize_t PreadSome(int fd, void* buf, std::size_t n, off_t at) {
  ssize_t got;
  while ((got = ::pread(fd, buf, n, at)) < 0 && errno == EINTR) {
  }
  return got;
}

ssize_t ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ReadSome(fd, p + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (Failed(n)) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PwriteAll(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (Failed(n)) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

}  // namespace base
