/*
 * Asks the operating system for the host name, free disk space, physical memory and the running
 * program's path, with one set of functions for Windows and another that relies on /proc. The two
 * texts report failure through Result, while the sizes use plain numbers: -1 for disk space and 0
 * for memory. ParseMemTotal sits outside the platform branches, so it is compiled on both.
 */
#include "base/host.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#else
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/file.h"
#endif

#include "base/env.h"
#include "base/host_internal.h"
#include "base/utf8.h"

namespace base {

namespace detail {

// Takes the first line that starts with the label and reads its second field as KiB: "MemTotal:
// 16384 kB" gives 16777216. A missing or unusable number gives 0.
std::int64_t ParseMemTotal(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const auto eol = meminfo.find('\n');
    const std::string_view line = meminfo.substr(0, eol);
    meminfo = eol == std::string_view::npos ? std::string_view{} : meminfo.substr(eol + 1);
    if (!line.starts_with("MemTotal:")) continue;
    const auto fields = Fields(line);
    if (fields.size() < 2) return 0;
    const auto kib = Atoi(fields[1]);
    // The upper bound keeps the multiplication by 1024 from overflowing.
    if (!kib || *kib < 0 || *kib > std::numeric_limits<std::int64_t>::max() / 1024) return 0;
    return *kib * 1024;
  }
  return 0;
}

}  // namespace detail

#ifdef _WIN32

Result<std::string> HostName() {
  wchar_t buf[256];
  // Counted in characters, not bytes; on success the call replaces it with the length without the
  // terminator.
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n) || n == 0) {
    return Errorf("cannot read the host name");
  }
  return Narrow(std::wstring_view(buf, n));
}

std::int64_t FreeDiskBytes(const std::string& path) {
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(Wide(path).c_str(), &avail, nullptr, nullptr)) return -1;
  // GetDiskFreeSpaceEx answers for the volume of the nearest folder there is.
  if (GetFileAttributesW(Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) return -1;
  return static_cast<std::int64_t>(avail.QuadPart);
}

std::int64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX st{};
  // Windows requires the size to be set before the call, which fails otherwise.
  st.dwLength = sizeof st;
  if (!GlobalMemoryStatusEx(&st)) return 0;
  return static_cast<std::int64_t>(st.ullTotalPhys);
}

Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Errorf("cannot read this program's path");
    // A length equal to the buffer's means the path was cut, so the buffer doubles and the call is
    // repeated.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

#else

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, since a truncated name may come without a
  // terminator.
  if (gethostname(buf, sizeof buf - 1) != 0) return Errorf("cannot read the host name");
  return std::string(buf);
}

std::int64_t FreeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; widening both
  // first keeps the product in 64 bits.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::int64_t PhysicalMemoryBytes() {
  const auto text = ReadFile("/proc/meminfo");
  return text ? detail::ParseMemTotal(*text) : 0;
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Errorf("reading /proc/self/exe: {}", std::strerror(errno));
    // readlink adds no terminator and cuts silently, so a completely filled buffer is treated as
    // too small.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

#endif

}  // namespace base
