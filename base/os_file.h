#pragma once
// Files opened, replaced, linked and looked at the same way on every system.
// Paths are UTF-8 everywhere (wide calls on Windows). Descriptors are binary
// (a Windows one in text mode rewrites CR/LF in blobs, keys and databases),
// never inherited by a child, and on Windows shared for delete, so that a
// file replaced or removed while open can still be read to its end.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// open(2) with flags from <fcntl.h> (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
// O_TRUNC, O_EXCL, O_APPEND): a descriptor, or -1 with errno set.
int OpenFd(const std::string& path, int flags, mode_t mode = 0644);

// Renames from over to, replacing to when it exists, in one step (Windows'
// rename refuses an existing target): 0, or -1 with errno set.
int RenameOver(const std::string& from, const std::string& to);

// Removes a file: 0, or -1 with errno set.
int RemoveFile(const std::string& path);

// A second name for an existing file: 0, or -1 with errno set.
int HardLink(const std::string& existing, const std::string& link);

// Flushes what was written through fd to the disk: 0, or -1 with errno set.
int SyncFd(int fd);

// An exclusive lock on fd's whole file, taken without waiting and held until
// fd is closed (flock on POSIX, LockFileEx on Windows): 0, or -1 with errno
// EWOULDBLOCK when another descriptor holds it.
int TryLockFd(int fd);
// The same lock, waiting while another holds it: 0, or -1 with errno set.
int LockFd(int fd);

// Whether path names, without following a link there, the regular file fd
// is open on.
bool IsFileAt(int fd, const std::string& path);

// One folder, without its parents: 0, or -1 with errno set (EEXIST when it is there).
int MakeDir(const std::string& path, mode_t mode = 0755);

// std::filesystem paths from and to UTF-8 (their narrow forms are the ANSI
// code page on Windows).
std::filesystem::path FsPath(std::string_view utf8);
std::string Utf8Path(const std::filesystem::path& path);

// Leaves path readable and writable by its owner alone: mode 0600 (0700 for
// a folder) on POSIX; on Windows, where mode bits mean nothing, an access
// list that grants the current user and no one else, inheriting nothing.
// 0, or -1 with errno set.
int RestrictToOwner(const std::string& path);

#ifdef _WIN32
// Whether path's access list grants the current user alone (and grants it
// full control), as RestrictToOwner leaves it; a grant to the system itself,
// which reads every file anyway, is allowed beside it.
bool OwnerAlone(const std::string& path);
#endif

// The last modification of fd's file, to the system's own precision:
// nanoseconds on Linux, 100 ns ticks on Windows (whose stat gives whole
// seconds). 0, or -1 with errno set.
int ModTimeOf(int fd, std::chrono::system_clock::time_point& out);
// The same for the file or folder at path.
int ModTimeAt(const std::string& path, std::chrono::system_clock::time_point& out);
// Sets path's last modification (and last access) to at, to that precision:
// 0, or -1 with errno set.
int SetModTime(const std::string& path, std::chrono::system_clock::time_point at);

enum class PathKind { kMissing, kFile, kDir };
PathKind KindOf(const std::string& path);

}  // namespace base
