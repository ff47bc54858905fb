/*
 * Checks the memory parser against fixed texts and the other host facts against whatever machine
 * runs the tests, where just loose bounds such as "more than 0" can hold. The parser is reached
 * through the internal header, so its cases need no real /proc/meminfo. The disk test makes its
 * own temporary folder and asks about paths in it.
 */
#include "base/host.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/host_internal.h"
#include "base/os_file.h"
#include "base/temp_path.h"

namespace base {
namespace {

constexpr std::int64_t kKiB = 1024;

// A kB counts 1024 bytes, so 2048 kB gives 2097152; the 17-digit size times 1024 passes the 64-bit
// range and gives 0.
TEST(Host, ParseMemTotal) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"MemTotal:       16318412 kB\nMemFree:         1234 kB\n", 16318412 * kKiB},
      {"MemFree:         1234 kB\nMemTotal: 2048 kB", 2048 * kKiB},
      {"MemFree:         1234 kB\n", 0},
      {"MemTotal:\n", 0},
      {"MemTotal: lots kB\n", 0},
      {"MemTotal: -5 kB\n", 0},
      {"MemTotal: 99999999999999999 kB\n", 0},  // no 64-bit size
      {" MemTotal: 2048 kB\n", 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::ParseMemTotal(text), want) << text;
}

TEST(Host, FactsOfThisMachine) {
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);

  EXPECT_GT(PhysicalMemoryBytes(), 0);

  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(KindOf(*exe), PathKind::kFile) << *exe;
  // The path without folder and extension must be base_test, so renaming the test program breaks
  // this check.
  EXPECT_TRUE(FsPath(*exe).stem() == "base_test") << *exe;
}

TEST(Host, FreeDiskBytes) {
  auto dir = TempPath::MakeDir("host-test-");
  ASSERT_TRUE(dir) << dir.error().Message();
  // A name with letters outside ASCII reaches the system whole.
  const std::string inner = dir->Join("d\xc3\xa9j\xc3\xa0");
  ASSERT_EQ(MakeDir(inner), 0);
  const struct {
    std::string path;
    bool free;
  } cases[] = {
      {dir->Path(), true},
      {inner, true},
      {dir->Join("no/such/folder"), false},
  };
  for (const auto& c : cases) {
    const std::int64_t got = FreeDiskBytes(c.path);
    if (c.free) {
      EXPECT_GT(got, 0) << c.path;
    } else {
      EXPECT_EQ(got, -1) << c.path;
    }
  }
}

}  // namespace
}  // namespace base
