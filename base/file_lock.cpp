/*
 * Opens a descriptor and waits for its lock in Take, which both public functions reach with their
 * own path and flags.
 */
#include "base/file_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "base/os_file.h"

namespace base {

Result<FileLock> FileLock::Take(std::string path, int flags) {
  Fd fd(OpenFd(path, flags, 0600));
  if (fd.get() < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  if (LockFd(fd.get()) != 0) return Errorf("lock {}: {}", path, std::strerror(errno));
  // The descriptor passes on still open, as closing it would drop the lock.
  return FileLock(std::move(path), fd.release());
}

Result<FileLock> FileLock::OnFile(const std::string& path) { return Take(path, O_RDWR | O_CREAT); }

Result<FileLock> FileLock::OnFolder(const std::string& folder) {
#ifdef _WIN32
  return OnFile(folder + "/.lock");
#else
  return Take(folder, O_RDONLY | O_DIRECTORY);
#endif
}

}  // namespace base
