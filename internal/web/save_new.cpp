#include "internal/web/save_new.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/os_file.h"

namespace zelt::web {
namespace {

constexpr int kMaxTries = 10000;

base::Result<void> WriteAll(int fd, std::string_view data) {
  if (!base::WriteAll(fd, data)) return base::Errorf("{}", std::strerror(errno));
  return base::Ok();
}

}  // namespace

base::Result<std::string> SaveNew(const std::string& dir, std::string_view stem, std::string_view ext,
                                  std::string_view data) {
  for (int n = 1; n <= kMaxTries; ++n) {
    std::string name = n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{}-{}{}", stem, n, ext);
    std::string path = base::Utf8Path(base::FsPath(dir) / base::FsPath(name));
    int fd = base::OpenFd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Errorf("creating {}: {}", path, std::strerror(errno));
    }
    auto written = WriteAll(fd, data);
    bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      base::RemoveFile(path);
      return base::Errorf("writing {}: {}", path, written ? std::strerror(errno) : written.error().Text());
    }
    return path;
  }
  return base::Errorf("creating {}{} in {}: every name is taken", stem, ext, dir);
}

std::string UploadStem(base::Time t) {
  std::tm tm = base::LocalTm(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("upload_{:04}{:02}{:02}_{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace zelt::web
