/*
 * Checks the file helpers against a temporary folder, looking at contents, permission bits and
 * leftover .tmp files, and CleanPath against a table of paths.
 */
#include "base/file.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/os_file.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // With no umask a file gets exactly the mode asked for; one of 022 would turn 0666 into 0644. It
  // belongs to the whole process, so TearDown puts it back.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits and drops the file type that st_mode also holds.
    return st.st_mode & 07777;
  }
  zelt::testkit::TempDir tmp_{"base-file"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.Path();
  mode_t old_umask_ = 0;
};

TEST_F(Files, AtomicWriteReplacesWholeAndSetsMode) {
  const std::string p = dir_ + "/config.json";
  // Longer than what follows, so that any old tail left behind would show.
  ASSERT_TRUE(WriteFile(p, "old contents that are longer", 0644));
  ASSERT_TRUE(WriteFileAtomic(p, "{}", 0600));
  EXPECT_EQ(*ReadFile(p), "{}");
#ifndef _WIN32  // mode bits mean nothing there
  EXPECT_EQ(Mode(p), 0600u);
#endif
  EXPECT_FALSE(FileExists(p + ".tmp"));
}

TEST_F(Files, AtomicWriteOverStaleTempTakesTheGivenMode) {
  const std::string p = dir_ + "/answers.json";
  // A leftover from an earlier write, with a wider mode that opening it again does not change.
  ASSERT_TRUE(WriteFile(p + ".tmp", "half", 0666));
  ASSERT_TRUE(WriteFileAtomic(p, "whole", 0600));
  EXPECT_EQ(*ReadFile(p), "whole");
#ifndef _WIN32
  EXPECT_EQ(Mode(p), 0600u);
#endif
}

TEST_F(Files, AtomicWriteFailureLeavesTargetAndNoTemp) {
  // A folder in the way makes the rename fail, even for root.
  const std::string p = dir_ + "/state";
  ASSERT_TRUE(MkdirAll(p + "/inside"));
  auto r = WriteFileAtomic(p, "new");
  ASSERT_FALSE(r);
  // The error names the rename, which shows that the steps before it passed.
  EXPECT_NE(r.error().Text().find("rename " + p + ".tmp"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(FileExists(p + "/inside"));
  EXPECT_FALSE(FileExists(p + ".tmp"));
}

TEST_F(Files, MkdirAllAndErrors) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
#ifndef _WIN32
  EXPECT_EQ(Mode(deep), 0700u);
#endif
  EXPECT_TRUE(MkdirAll(deep));  // already there
#ifdef _WIN32
  // Either separator, as the system's own paths have.
  std::string back = dir_ + "\\d\\e/f";
  ASSERT_TRUE(MkdirAll(back)) << back;
  EXPECT_EQ(KindOf(dir_ + "/d/e/f"), PathKind::kDir);
#endif
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x"));
  // Creating it finds the name taken, which MkdirAll accepts at first; its last check sees the
  // plain file.
  auto r = MkdirAll(dir_ + "/file");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not a directory"), std::string::npos);
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos);
}

TEST(CleanPath, IsLexicalAsGosPathClean) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/x", "/data/x"},
      {"/data//x/./y/../z/", "/data/x/z"},
      {"/data/x/", "/data/x"},
      {"/", "/"},
      {"//", "/"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"", "."},
      {".", "."},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/", "../../a"},
      {"a/b/../../../c", "../c"},
      {"/api//status", "/api/status"},
      {"/api/./x/../y", "/api/y"},
  };
  // The path is printed on a mismatch, as all cases share this one line.
  for (const auto& [path, want] : cases) EXPECT_EQ(CleanPath(path), want) << path;
}

}  // namespace
}  // namespace base
