/*
 * Wraps the system's read and write calls in loops that callers can use without handling
 * interrupted or short transfers. ReadFull is built on ReadSome, while WriteAll and PwriteAll cut
 * the written part off their view until it is empty. The Windows branch supplies its own pwrite
 * and PreadSome over the native handle, so the loops below it are the same on both platforms.
 * Descriptors are borrowed: nothing here closes one.
 */
#include "base/fd.h"

#include <cerrno>
#include <cstdint>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace base {

namespace {

// A write of nothing would be retried for ever.
bool Failed(ssize_t n) {
  // A call that returns 0 need not set errno, so it is set here for callers that report it.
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

#ifdef _WIN32
// The CRT has no pread or pwrite; an overlapped offset does the same, though
// unlike them it moves the descriptor's position, which no caller relies on.
namespace {

OVERLAPPED overlappedAt(off_t at) {
  OVERLAPPED ov{};
  // The 64-bit offset goes in as two halves: 5 GiB is 0x140000000, so Offset is 0x40000000 and
  // OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
  return ov;
}

// At most 1 GiB a call, well inside a DWORD.
DWORD capped(std::size_t n) { return n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n); }

ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t at) {
  OVERLAPPED ov = overlappedAt(at);
  DWORD put = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buf, capped(n), &put, &ov)) {
    errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  // May be less than n because of the cap; PwriteAll goes on from there.
  return static_cast<ssize_t>(put);
}

}  // namespace

ssize_t PreadSome(int fd, void* buf, std::size_t n, off_t at) {
  OVERLAPPED ov = overlappedAt(at);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buf, capped(n), &got, &ov)) {
    // Reading at the end is an error to Windows but a count of 0 to callers, as with pread.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

#else
ssize_t PreadSome(int fd, void* buf, std::size_t n, off_t at) {
  ssize_t got;
  while ((got = ::pread(fd, buf, n, at)) < 0 && errno == EINTR) {
  }
  return got;
}

#endif

ssize_t ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ReadSome(fd, p + got, n - got);
    // Bytes read before the error are in buf, but their count is lost to the caller.
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // Must come before Failed, which takes every negative count for a failure.
    if (n < 0 && errno == EINTR) continue;
    if (Failed(n)) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PwriteAll(int fd, std::string_view data, off_t at) {
  while (!data.empty()) {
    const ssize_t n = pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (Failed(n)) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    // The offset moves with the view, or the rest would overwrite the part just written.
    at += n;
  }
  return true;
}

}  // namespace base
