#include "tests/support/process_counts.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>
#else
#include <dirent.h>
#endif

namespace zelt::testkit {

#ifdef _WIN32

namespace {

// The system's list of every process's handles, as NtQuerySystemInformation
// gives it for SystemExtendedHandleInformation.
struct HandleEntry {
  void* Object;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR HandleValue;
  ULONG GrantedAccess;
  USHORT CreatorBackTraceIndex;
  USHORT ObjectTypeIndex;
  ULONG HandleAttributes;
  ULONG Reserved;
};
struct HandleList {
  ULONG_PTR NumberOfHandles;
  ULONG_PTR Reserved;
  HandleEntry Handles[1];
};
constexpr int kSystemExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// This process's handles counted in that list: wine's GetProcessHandleCount
// says 0 whatever is open.
int CountInSystemList() {
  using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ULONG need = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &need);
    if (status == kInfoLengthMismatch && buf.size() < (1u << 28)) {
      buf.resize(std::max<std::size_t>(buf.size() * 2, need));
      continue;
    }
    if (status < 0) return -1;
    break;
  }
  const auto* list = reinterpret_cast<const HandleList*>(buf.data());
  const ULONG_PTR self = GetCurrentProcessId();
  int n = 0;
  for (ULONG_PTR i = 0; i < list->NumberOfHandles; ++i) {
    if (list->Handles[i].UniqueProcessId == self) ++n;
  }
  return n;
}

}  // namespace

int OpenHandleCount() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return static_cast<int>(n);
  return CountInSystemList();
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
