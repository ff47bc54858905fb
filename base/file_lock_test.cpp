/*
 * Probes each lock through a second descriptor, which must be refused while the owner lives and
 * succeed after it goes.
 */
#include "base/file_lock.h"

#include <cerrno>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/os_file.h"
#include "base/temp_path.h"

namespace base {
namespace {

TEST(FileLock, HeldUntilItsOwnerGoes) {
  auto dir = TempPath::MakeDir("file-lock-test-");
  ASSERT_TRUE(dir) << dir.error().Message();
  const struct {
    const char* what;
    Result<FileLock> (*take)(const std::string&);
    std::string path;
  } cases[] = {
      {"file", &FileLock::OnFile, dir->Join("port.lock")},
      {"folder", &FileLock::OnFolder, dir->Path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Outlives the block below, so that the same path can be opened again once the lock is gone.
    std::string locked;
    {
      auto lock = c.take(c.path);
      ASSERT_TRUE(lock) << lock.error().Message();
      // A move keeps it held.
      FileLock held = std::move(*lock);
      locked = held.Path();
      Fd other(OpenFd(locked, O_RDONLY));
      ASSERT_GE(other.get(), 0) << locked;
      // The probe must not wait: a blocking lock here would hang on the one this test holds.
      EXPECT_NE(TryLockFd(other.get()), 0);
      EXPECT_EQ(errno, EWOULDBLOCK);
    }
    Fd other(OpenFd(locked, O_RDONLY));
    ASSERT_GE(other.get(), 0) << locked;
    EXPECT_EQ(TryLockFd(other.get()), 0);
  }
  EXPECT_FALSE(FileLock::OnFolder(dir->Join("missing")));
  // The parent folder is missing, so the file cannot be created.
  EXPECT_FALSE(FileLock::OnFile(dir->Join("missing/port.lock")));
}

}  // namespace
}  // namespace base
