/*
 * Gives file work one POSIX-style face on Windows and on POSIX: calls with an int result return -1
 * with errno set on failure, and the yes-or-no questions answer false. On Windows, OpenFd wraps a
 * system handle in a C library descriptor, and the calls that take an fd get the handle back from
 * it. Files are opened there with delete sharing, which is what lets RenameOver replace a file
 * that someone still reads. A lock belongs to the open file and not to its name, so a caller can
 * ask IsFileAt whether the name still leads to the file it locked.
 */
#include "base/os_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/wide.h"
#else
#include <sys/file.h>
#endif

namespace base {

// The char8_t string tells the path its input is UTF-8. A plain char string would be read in the
// system's narrow encoding on Windows and spoil names outside ASCII.
std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The way back from FsPath. A u8string does not convert to std::string, so the bytes are copied
// over unchanged.
std::string Utf8Path(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

#ifdef _WIN32

namespace {

// Returns -1 in every case, so a caller can fail with "return SetErrno(...)". The Windows code
// must be fetched before any other system call can replace it; one that is not listed becomes EIO.
int SetErrno(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_NOT_SAME_DEVICE:
      errno = EXDEV;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    default:
      errno = EIO;
  }
  return -1;
}

// The current user's SID, in buf.
PSID CurrentUser(std::vector<char>& buf) {
  // The SID returned points into buf, so buf must outlive it and must not be resized meanwhile.
  // Null means the token could not be opened or read.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  // This first call has no buffer and is expected to fail; it is made for the size it reports.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buf.resize(size);
  const bool ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size) != 0;
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid : nullptr;
}

// A security descriptor whose protected access list grants the current user
// everything and no one else anything.
class OwnerOnly {
 public:
  // The object must outlive each use of sd(): the descriptor only points at acl_, which the
  // destructor frees. That is also why copying is deleted. The user's SID may go with user_buf,
  // because SetEntriesInAclW copies it into the new list.
  OwnerOnly() {
    std::vector<char> user_buf;
    PSID user = CurrentUser(user_buf);
    if (user == nullptr) {
      err_ = GetLastError();
      return;
    }
    EXPLICIT_ACCESSW ea{};
    ea.grfAccessPermissions = FILE_ALL_ACCESS;
    ea.grfAccessMode = SET_ACCESS;
    // Put on a folder, the grant passes on to the files and folders made inside it.
    ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
    ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user);
    if ((err_ = SetEntriesInAclW(1, &ea, nullptr, &acl_)) != ERROR_SUCCESS) return;
    InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
    // TRUE says that a list is present, FALSE that it is not a default one.
    SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE);
    // Protected: nothing comes in from the folder above.
    SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  // acl_ is still null when the constructor gave up early, and LocalFree accepts null.
  ~OwnerOnly() { LocalFree(acl_); }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // ERROR_SUCCESS, or why it could not be made.
  DWORD err() const { return err_; }
  SECURITY_DESCRIPTOR* sd() { return &sd_; }

 private:
  DWORD err_ = ERROR_SUCCESS;
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR sd_{};
};

}  // namespace

// Translates POSIX flags and mode into CreateFileW's access, disposition and attributes, then
// hands the handle to the C library. The descriptor owns the handle from then on, and closing it
// closes both.
int OpenFd(const std::string& path, int flags, mode_t mode) {
  DWORD access = 0;
  // O_RDONLY has no bit of its own, so reading is the default case.
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ;
  }
  // With append access but no general write access, the system itself puts each write at the end
  // of the file, even when several writers have it open.
  if (flags & O_APPEND) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA;
  DWORD disposition = OPEN_EXISTING;
  // The strictest pair is tested first: O_CREAT with O_EXCL must fail on an existing file, so
  // O_TRUNC has nothing to add there. O_EXCL without O_CREAT has no effect.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  // A new file for its owner alone (a key, a secret's state) is made with an
  // access list that says so, as mode 0600 does on POSIX: no moment exists
  // in which another account could open it.
  std::optional<OwnerOnly> owner_only;
  // 0600 & 077 is 0, so the file is for its owner alone; 0644 & 077 is 044, so it takes its
  // folder's default list. The descriptor counts only when the file is created: an existing one
  // keeps its list, and RestrictToOwner is the call that changes it.
  if ((flags & O_CREAT) && (mode & 077) == 0) {
    if (owner_only.emplace().err() != ERROR_SUCCESS) return SetErrno(owner_only->err());
    sa.lpSecurityDescriptor = owner_only->sd();
  }
  // Of the mode's other bits only the owner's write bit matters: 0400 makes a read-only file.
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  const std::wstring wpath = Wide(path);
  // Sharing all three ways copies POSIX, where an open file can still be read, written, renamed or
  // deleted by others.
  HANDLE h = CreateFileW(wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         disposition, attrs, nullptr);
  // Saved now, because GetFileAttributesW below may overwrite it.
  const DWORD err = GetLastError();
  if (h == INVALID_HANDLE_VALUE) {
    // A folder refuses to open as a file with "access denied"; POSIX says EISDIR.
    if (const DWORD a = GetFileAttributesW(wpath.c_str());
        err == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = EISDIR;
      return -1;
    }
    return SetErrno(err);
  }
  // Binary mode keeps the C library from translating line ends and from taking Ctrl-Z for the end
  // of the file.
  int crt = _O_BINARY | _O_NOINHERIT;
  if ((flags & (O_WRONLY | O_RDWR)) == 0) crt |= _O_RDONLY;
  if (flags & O_APPEND) crt |= _O_APPEND;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    // When no descriptor could be made, the handle still belongs to this function.
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

// A rename that replaces a target still open elsewhere (shared for delete):
// the name moves at once and the old file lives on for its readers.
bool PosixRename(const std::wstring& from, const std::wstring& to) {
  // Renaming through a handle needs DELETE access to the source, not the right to read or write
  // it.
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // FILE_RENAME_INFO already holds one wchar_t of the name, so the sum leaves room for a closing
  // zero, which the zeroed buffer supplies. FileNameLength counts bytes without that zero: a name
  // of 10 units gives 20.
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
  std::vector<char> buf(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, to.c_str(), to.size() * sizeof(wchar_t));
  // FileRenameInfoEx, which MinGW's headers name only for a later target.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const bool ok = SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(bytes)) != 0;
  CloseHandle(h);
  return ok;
}

// Tries up to three ways, each only when the one before failed: a plain replacing move, the
// POSIX-style rename, and moving the old target aside.
int RenameOver(const std::string& from, const std::string& to) {
  const std::wstring wfrom = Wide(from), wto = Wide(to);
  // A folder is never replaced, as rename(2) never replaces one with a file.
  if (const DWORD attrs = GetFileAttributesW(wto.c_str());
      attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return -1;
  }
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  const DWORD err = GetLastError();
  // Access denied is what a target that is still open gives; another error would not be cured by
  // the other ways, so it is reported at once.
  if (err != ERROR_ACCESS_DENIED) return SetErrno(err);
  if (PosixRename(wfrom, wto)) return 0;
  // A system without that rename: the open target moves aside first (its
  // readers keep it), which leaves the name empty for a moment.
  std::wstring aside;
  // Tries up to 100 names built from the tick count plus i, going on only while the name is taken.
  // Failures here report err, the reason the first move failed.
  for (int i = 0; i < 100 && aside.empty(); ++i) {
    std::wstring name = wto + L".old" + std::to_wstring(GetTickCount64() + i);
    // No replace flag, so an unrelated file that already has this name is left alone.
    if (MoveFileExW(wto.c_str(), name.c_str(), 0)) aside = std::move(name);
    else if (GetLastError() != ERROR_ALREADY_EXISTS) return SetErrno(err);
  }
  if (aside.empty()) return SetErrno(err);
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Kept before the old target is moved back to its name, as that move may set an error of its
    // own.
    const DWORD again = GetLastError();
    MoveFileExW(aside.c_str(), wto.c_str(), 0);
    return SetErrno(again);
  }
  // A reader that shared the file for delete keeps it until it closes its handle, so the data may
  // outlast this call.
  DeleteFileW(aside.c_str());
  return 0;
}

int RemoveFile(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) return SetErrno(GetLastError());
  return 0;
}

int HardLink(const std::string& existing, const std::string& link) {
  // CreateHardLinkW takes the new name first, the reverse of this function's order. A link name
  // already in use gives EEXIST.
  if (!CreateHardLinkW(Wide(link).c_str(), Wide(existing).c_str(), nullptr)) return SetErrno(GetLastError());
  return 0;
}

// Changes a file or folder that already exists. Handles opened before keep the access they were
// given.
int RestrictToOwner(const std::string& path) {
  OwnerOnly owner_only;
  if (owner_only.err() != ERROR_SUCCESS) return SetErrno(owner_only.err());
  // SetFileSecurityW rather than SetNamedSecurityInfoW, whose protected list
  // wine widens with grants of its own.
  if (!SetFileSecurityW(Wide(path).c_str(), DACL_SECURITY_INFORMATION, owner_only.sd())) {
    return SetErrno(GetLastError());
  }
  return 0;
}

// Reads the access list back and answers true only if the user has a grant and no plain allow
// entry names an account other than the user or the system. Whatever can't be read counts as
// false.
bool OwnerAlone(const std::string& path) {
  std::vector<char> user_buf;
  PSID user = CurrentUser(user_buf);
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = Wide(path);
  if (user == nullptr || GetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, &acl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  // A missing list lets everyone in, so alone starts false for it. An empty list lets no one in:
  // alone stays true, but granted stays false, and the answer is false.
  bool alone = acl != nullptr, granted = false;
  for (WORD i = 0; alone && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) {
      alone = false;
      break;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // a deny takes nothing from the user
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID lies inside the entry itself, starting at SidStart.
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // The system itself reads every file whatever the list says; wine names it in every list.
    if (IsWellKnownSid(sid, WinLocalSystemSid)) continue;
    // The first entry for someone else sets alone to false, and the loop condition then ends the
    // walk.
    alone = EqualSid(sid, user);
    granted = granted || (alone && (allowed->Mask & (FILE_ALL_ACCESS | GENERIC_ALL)) != 0);
  }
  // acl points into sd, so this one call frees both, and only after the last entry has been looked
  // at.
  LocalFree(sd);
  return alone && granted;
}

int SyncFd(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // FlushFileBuffers needs a handle opened for writing, so a read-only descriptor fails here with
  // EACCES.
  if (!FlushFileBuffers(h)) return SetErrno(GetLastError());
  return 0;
}

namespace {

// Shared by TryLockFd and LockFd, which differ only in whether a held lock fails at once or is
// waited for. Unlike flock, a Windows lock is enforced: while it is held, other handles can't read
// or write the locked range.
int LockWhole(int fd, DWORD flags) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // The zeroed offset together with the largest length covers the whole file, including what is
  // added later.
  OVERLAPPED at{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &at)) return 0;
  const DWORD err = GetLastError();
  // Has to come before SetErrno, which would turn a lock violation into EACCES; flock's answer for
  // a lock held elsewhere is EWOULDBLOCK.
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
    errno = EWOULDBLOCK;
    return -1;
  }
  return SetErrno(err);
}

}  // namespace

int TryLockFd(int fd) { return LockWhole(fd, LOCKFILE_FAIL_IMMEDIATELY); }

int LockFd(int fd) { return LockWhole(fd, 0); }

// Tells whether path still names the very file that fd has open. It no longer does once the file
// has been renamed, or deleted and made again, even with equal contents.
bool IsFileAt(int fd, const std::string& path) {
  HANDLE held = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (held == INVALID_HANDLE_VALUE) return false;
  // Asking for no access is enough to read the file's identity. The two flags open a folder, and a
  // link itself rather than its target, so that the attribute test below can turn both down.
  HANDLE named = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  // Volume serial number and file index together stand for one file, as device and inode do on
  // POSIX.
  const bool same = GetFileInformationByHandle(held, &a) && GetFileInformationByHandle(named, &b) &&
                    (b.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

// The mode is not used here: the folder takes its access list from its parent, and RestrictToOwner
// can narrow it afterwards.
int MakeDir(const std::string& path, mode_t) {
  if (!CreateDirectoryW(Wide(path).c_str(), nullptr)) return SetErrno(GetLastError());
  return 0;
}

namespace {

// FILETIME counts 100 ns ticks from 1601-01-01 UTC.
constexpr std::int64_t kTicksTo1970 = 116444736000000000;
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

std::chrono::system_clock::time_point FromFiletime(const FILETIME& ft) {
  // The two halves are joined before the subtraction. 116444736010000000 ticks less kTicksTo1970
  // leaves 10,000,000, which is one second after 1970 began.
  const std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                       ft.dwLowDateTime);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks - kTicksTo1970)));
}

FILETIME ToFiletime(std::chrono::system_clock::time_point at) {
  // floor rounds down to a whole tick on both sides of 1970, where a plain cast would round
  // earlier times up towards it.
  const auto ticks = static_cast<std::uint64_t>(
      std::chrono::floor<Ticks>(at.time_since_epoch()).count() + kTicksTo1970);
  return FILETIME{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

// out is written only on success, here and in ModTimeAt.
int ModTimeOf(int fd, std::chrono::system_clock::time_point& out) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  FILETIME written{};
  if (!GetFileTime(h, nullptr, nullptr, &written)) return SetErrno(GetLastError());
  out = FromFiletime(written);
  return 0;
}

int ModTimeAt(const std::string& path, std::chrono::system_clock::time_point& out) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return SetErrno(GetLastError());
  out = FromFiletime(data.ftLastWriteTime);
  return 0;
}

int SetModTime(const std::string& path, std::chrono::system_clock::time_point at) {
  // Asks only for the right to write attributes; the backup flag is what lets a folder be opened
  // too.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SetErrno(GetLastError());
  const FILETIME ft = ToFiletime(at);
  // Sets access and write time alike; the null leaves the creation time as it is.
  const bool ok = SetFileTime(h, nullptr, &ft, &ft) != 0;
  // Read before CloseHandle can change it; it is used only when ok is false.
  const DWORD err = GetLastError();
  CloseHandle(h);
  return ok ? 0 : SetErrno(err);
}

PathKind KindOf(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(Wide(path).c_str());
  // Any failure counts as missing, including a path that may not be looked at.
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kDir : PathKind::kFile;
}

#else

int OpenFd(const std::string& path, int flags, mode_t mode) {
  int fd;
  // A signal can interrupt an open that has to wait, so it is tried again. O_CLOEXEC keeps the
  // descriptor out of programs started later.
  while ((fd = ::open(path.c_str(), flags | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
  }
  return fd;
}

// rename(2) switches the name in one step: others find the old file or the new one, never a gap.
int RenameOver(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()); }

int HardLink(const std::string& existing, const std::string& link) { return ::link(existing.c_str(), link.c_str()); }

// Covers the file's data and its own metadata, not the folder entry that names it.
int SyncFd(int fd) { return ::fsync(fd); }

int RestrictToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // A folder needs the execute bit to be entered, hence 0700 for it and 0600 for the rest. stat
  // and chmod both follow a symbolic link, so they act on the same target.
  return ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600);
}

// flock ties the lock to the open file, so two separate OpenFd calls on one path compete even
// within one process. A lock held elsewhere gives EWOULDBLOCK.
int TryLockFd(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

int LockFd(int fd) {
  int rc;
  // A signal during the wait ends flock with EINTR, which is no answer about the lock, so the wait
  // starts again.
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return rc;
}

bool IsFileAt(int fd, const std::string& path) {
  struct stat held {}, named {};
  // lstat looks at a symbolic link itself, whose inode is not the held file's, so a link to that
  // file does not count as the file.
  return ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::lstat(path.c_str(), &named) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// The process's umask takes bits away from mode: 0777 under a umask of 022 makes 0755.
int MakeDir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }

namespace {

std::chrono::system_clock::time_point FromTimespec(const timespec& ts) {
  // tv_nsec counts forward even before 1970, so adding is right there too: -1 s and 750,000,000 ns
  // make -0.25 s.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

int ModTimeOf(int fd, std::chrono::system_clock::time_point& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  out = FromTimespec(st.st_mtim);
  return 0;
}

int ModTimeAt(const std::string& path, std::chrono::system_clock::time_point& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  out = FromTimespec(st.st_mtim);
  return 0;
}

int SetModTime(const std::string& path, std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  // utimensat wants nanoseconds from 0 to 999,999,999. For -0.25 s, floor gives -1 s and
  // 750,000,000 ns; a cast towards zero would give 0 s and -250,000,000 ns, which is refused.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((since - secs).count())};
  // The first entry is the access time, the second the modification time; both get the same value.
  const timespec times[2] = {ts, ts};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

PathKind KindOf(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone is kMissing, and a link to a folder is
  // kDir.
  if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kDir : PathKind::kFile;
}

#endif

}  // namespace base
