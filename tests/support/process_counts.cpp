#include "tests/support/process_counts.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace zelt::testkit {

#ifdef _WIN32

int OpenHandleCount() {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

int ThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snap);
  return n;
}

#else

namespace {

// The entries of a /proc folder besides "." and "..", not counting the
// descriptor that reads it.
int CountEntries(const char* dir, bool own_fd) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return own_fd ? n - 1 : n;
}

}  // namespace

int OpenHandleCount() { return CountEntries("/proc/self/fd", true); }

int ThreadCount() { return CountEntries("/proc/self/task", false); }

#endif

}  // namespace zelt::testkit
