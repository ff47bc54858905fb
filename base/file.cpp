/*
 * Reads, writes and replaces whole files and makes folders, turning errno into an Error that names
 * the step and the path. WriteFile and WriteFileSynced share writeWhole, which works in place;
 * WriteFileAtomic fills a neighbouring .tmp file and renames it only once everything before has
 * succeeded. CleanPath works on text alone and never touches the disk.
 */
#include "base/file.h"

#include "base/fd.h"
#include "base/os_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace base {

namespace {

// Reads errno, so it must run before any other call that could change it.
std::unexpected<Error> SysError(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  // The base:: is needed: in this unnamed namespace the plain name finds only the three-argument
  // function.
  if (!base::WriteAll(fd, data)) return SysError("write", path);
  return Ok();
}

Result<void> writeWhole(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  int fd = OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return SysError("open", path);
  auto r = WriteAll(fd, data, path);
  if (r && sync && SyncFd(fd) != 0) r = SysError("sync", path);
  // The descriptor is closed whatever happened, but a failing close is reported only when no
  // earlier step failed.
  if (::close(fd) != 0 && r) return SysError("close", path);
  return r;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> elems;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view el = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el != "..") {
      elems.push_back(el);
    } else if (!elems.empty() && elems.back() != "..") {
      // A ".." takes back the element before it: in "a/../.." the first one removes a.
      elems.pop_back();
    } else if (!rooted) {
      // Nothing is left to take back, so a relative path keeps its "..", and "a/../.." gives "..".
      // A rooted path drops it, as "/.." is "/".
      elems.push_back(el);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  // A rooted result holds at least "/", so only a relative path can come out empty.
  return out.empty() ? "." : out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = OpenFd(path, O_RDONLY);
  if (fd < 0) return SysError("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n < 0) {
      // Built before the close, which may overwrite errno.
      auto err = SysError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeWhole(path, data, mode, false);
}

Result<void> WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return writeWhole(path, data, mode, true);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Beside the target, so that the rename stays within one folder.
  const std::string tmp = path + ".tmp";
  int fd = OpenFd(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return SysError("open", tmp);
#ifdef _WIN32
  // Mode bits mean nothing there: a file for its owner alone gets an access
  // list that says so before any byte is in it.
  Result<void> r = (mode & 077) != 0 || RestrictToOwner(tmp) == 0 ? WriteAll(fd, data, tmp) : SysError("chmod", tmp);
#else
  // An existing .tmp keeps its old mode through O_CREAT; the target's must be ours.
  Result<void> r = ::fchmod(fd, mode) == 0 ? WriteAll(fd, data, tmp) : SysError("chmod", tmp);
#endif
  // Synced before the rename, so that path never names data that is not yet on disk.
  if (r && SyncFd(fd) != 0) r = SysError("sync", tmp);
  if (::close(fd) != 0 && r) r = SysError("close", tmp);
  if (r && RenameOver(tmp, path) != 0) r = SysError("rename", tmp);
  // Only the .tmp is removed; until the rename succeeds the target has not been touched.
  if (!r) RemoveFile(tmp);
  return r;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Errorf("mkdir: empty path");
  std::string cur;
  std::size_t pos = 0;
  while (pos <= path.size()) {
#ifdef _WIN32
    std::size_t next = path.find_first_of("/\\", pos);
#else
    std::size_t next = path.find('/', pos);
#endif
    if (next == std::string::npos) next = path.size();
    // Each round takes a longer prefix: "/a/b" gives "", which is skipped, then "/a" and "/a/b".
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    // A drive ("C:") is there without being made.
    if (MakeDir(cur, mode) != 0 && errno != EEXIST && KindOf(cur) != PathKind::kDir) return SysError("mkdir", cur);
  }
  // EEXIST is let through above even when a plain file has the name, so what is there is checked
  // last.
  const PathKind kind = KindOf(path);
  if (kind == PathKind::kMissing) return SysError("mkdir", path);
  if (kind != PathKind::kDir) return Errorf("mkdir {}: not a directory", path);
  return Ok();
}

// Anything at the path counts, a folder too.
bool FileExists(const std::string& path) { return KindOf(path) != PathKind::kMissing; }

}  // namespace base
