/*
 * Checks that two files made from the same prefix and suffix get different names and usable
 * descriptors, and that a missing directory is reported as an error.
 */
#include "base/unique_file.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/temp_path.h"

namespace base {
namespace {

TEST(UniqueFileTest, NamesNeverClashAndTheFileIsOpen) {
  auto dir = TempPath::MakeDir("unique-file-");
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  std::string first, second;
  Fd a(CreateUniqueFile(dir->Join("part-"), ".tmp", first));
  Fd b(CreateUniqueFile(dir->Join("part-"), ".tmp", second));
  ASSERT_GE(a.get(), 0) << errno;
  ASSERT_GE(b.get(), 0) << errno;
  EXPECT_NE(first, second);
  // The random part differs on each run, so only its length of six is compared.
  EXPECT_EQ(first.size(), dir->Join("part-XXXXXX.tmp").size());
  EXPECT_TRUE(first.ends_with(".tmp"));
  ASSERT_TRUE(WriteAll(a.get(), "held"));
  EXPECT_EQ(ReadFile(first).value_or(""), "held");
  std::string nowhere;
  // A missing directory gives ENOENT, which ends the search on the first try.
  EXPECT_EQ(CreateUniqueFile(dir->Join("missing/part-"), "", nowhere), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace base
