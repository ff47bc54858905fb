#include "base/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/temp_path.h"

namespace base {
namespace {

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempPath::MakeDir("os-file-");
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    dir_ = std::move(*d);
  }
  std::string Put(std::string_view name, std::string_view data) {
    const std::string path = dir_.Join(name);
    Fd fd(OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC));
    EXPECT_GE(fd.get(), 0) << path;
    EXPECT_TRUE(WriteAll(fd.get(), data));
    return path;
  }
  static std::string Read(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ReadSome(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  TempPath dir_;
};

// A descriptor in text mode would turn "\n" into "\r\n" on the way out and
// "\r\n" into "\n" and stop at ^Z on the way in.
TEST_F(OsFileTest, BytesComeBackAsWritten) {
  const std::string cases[] = {"\n", "\r", "\r\n", "\n\r", "\r\r\n\n", "a\x1a" "b", std::string("\0\r\n\0", 4),
                               "line\r\nline\nline\r"};
  for (const auto& data : cases) {
    const std::string path = Put("blob", data);
    auto back = ReadFile(path);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, data);
    Fd fd(OpenFd(path, O_RDONLY));
    char c = 0;
    ASSERT_EQ(PreadSome(fd.get(), &c, 1, static_cast<off_t>(data.size() - 1)), 1);
    EXPECT_EQ(c, data.back());
  }
}

TEST_F(OsFileTest, ErrorsSayWhat) {
  struct Case {
    const char* what;
    int (*call)(const std::string& dir);
    int err;
  };
  const Case cases[] = {
      {"open of a missing file", [](const std::string& d) { return OpenFd(d + "/missing", O_RDONLY); }, ENOENT},
      {"exclusive create of an existing file",
       [](const std::string& d) { return OpenFd(d + "/there", O_WRONLY | O_CREAT | O_EXCL); }, EEXIST},
      {"folder that is there", [](const std::string& d) { return MakeDir(d + "/sub"); }, EEXIST},
      {"replace of a missing file", [](const std::string& d) { return RenameOver(d + "/missing", d + "/there"); },
       ENOENT},
      {"removal of a missing file", [](const std::string& d) { return RemoveFile(d + "/missing"); }, ENOENT},
      {"folder opened to write as a file", [](const std::string& d) { return OpenFd(d + "/sub", O_WRONLY); },
       EISDIR},
      {"folder opened to replace as a file",
       [](const std::string& d) { return OpenFd(d + "/sub", O_WRONLY | O_CREAT | O_TRUNC); }, EISDIR},
  };
  Put("there", "x");
  ASSERT_EQ(MakeDir(dir_.Join("sub")), 0);
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(dir_.Path()), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
}

// Linux opens a folder for reading and fails the read; Windows fails the
// open. Either way a folder read as a file says EISDIR.
TEST_F(OsFileTest, AFolderReadAsAFileIsADirectory) {
  ASSERT_EQ(MakeDir(dir_.Join("sub")), 0);
  auto read = ReadFile(dir_.Join("sub"));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Text().ends_with(std::strerror(EISDIR))) << read.error().Text();
}

// Tests compare times to the tick: a whole second, a tenth of a microsecond
// (Windows' tick), and times before 1970 and after 2038.
TEST_F(OsFileTest, ModificationTimesKeepTheSystemsPrecision) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  const system_clock::time_point cases[] = {
      system_clock::time_point(1'700'000'000s),
      system_clock::time_point(1'700'000'000s + 123'456'700ns),
      system_clock::time_point(1'700'000'000s + 100ns),
      system_clock::time_point(-86'400s * 365 + 500'000'000ns),
      system_clock::time_point(4'102'444'800s + 999'999'900ns),
  };
  const std::string file = Put("stamped", "x");
  ASSERT_EQ(MakeDir(dir_.Join("folder")), 0);
  for (const auto& at : cases) {
    SCOPED_TRACE(at.time_since_epoch().count());
    for (const std::string& path : {file, dir_.Join("folder")}) {
      ASSERT_EQ(SetModTime(path, at), 0) << path << " " << errno;
      system_clock::time_point back{};
      ASSERT_EQ(ModTimeAt(path, back), 0) << path;
      EXPECT_EQ(back, at) << path;
    }
    Fd fd(OpenFd(file, O_RDONLY));
    system_clock::time_point held{};
    ASSERT_EQ(ModTimeOf(fd.get(), held), 0);
    EXPECT_EQ(held, at);
  }
  system_clock::time_point none{};
  errno = 0;
  EXPECT_EQ(ModTimeAt(dir_.Join("missing"), none), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(SetModTime(dir_.Join("missing"), cases[0]), -1);
}

TEST_F(OsFileTest, ReplaceTakesThePlaceOfTheOld) {
  const std::string to = Put("target", "old");
  // Held open by a reader, as a blob being served is while a new one replaces it.
  Fd reader(OpenFd(to, O_RDONLY));
  ASSERT_GE(reader.get(), 0);
  const std::string from = Put("target.tmp", "new");
  ASSERT_EQ(RenameOver(from, to), 0) << errno;
  EXPECT_EQ(ReadFile(to).value_or(""), "new");
  EXPECT_EQ(KindOf(from), PathKind::kMissing);
  EXPECT_EQ(Read(reader.get()), "old");
  // And onto nothing.
  ASSERT_EQ(RenameOver(Put("again.tmp", "fresh"), dir_.Join("fresh")), 0);
  EXPECT_EQ(ReadFile(dir_.Join("fresh")).value_or(""), "fresh");
}

TEST_F(OsFileTest, HardLinkIsASecondName) {
  const std::string a = Put("a", "shared");
  const std::string b = dir_.Join("b");
  ASSERT_EQ(HardLink(a, b), 0) << errno;
  ASSERT_EQ(RemoveFile(a), 0);
  EXPECT_EQ(ReadFile(b).value_or(""), "shared");
}

// A key file is for its owner alone: mode bits on POSIX, the access list on
// Windows, where mode bits mean nothing.
TEST_F(OsFileTest, OwnerAloneForSecrets) {
  const std::string key = Put("node.key", "secret");
  const std::string folder = dir_.Join("keys");
  ASSERT_EQ(MakeDir(folder), 0);
  ASSERT_TRUE(WriteFileAtomic(dir_.Join("state.json"), "{}", 0600));
  for (const std::string& path : {key, folder}) {
    ASSERT_EQ(RestrictToOwner(path), 0) << path << " " << errno;
  }
  for (const std::string& path : {key, folder, dir_.Join("state.json")}) {
#ifdef _WIN32
    EXPECT_TRUE(OwnerAlone(path)) << path;
#else
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
#endif
  }
#ifdef _WIN32
  EXPECT_FALSE(OwnerAlone(Put("plain", "x")));  // a file left as made inherits its folder's list
#endif
}

// A secret is for its owner alone from the moment it exists, whichever
// writer makes it.
TEST_F(OsFileTest, FilesMadeForTheOwnerAloneAreBornThatWay) {
  const struct {
    const char* name;
    Result<void> (*write)(const std::string&, std::string_view, mode_t);
  } writers[] = {{"in place", WriteFile}, {"synced", WriteFileSynced}, {"atomic", WriteFileAtomic}};
  for (const auto& w : writers) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
      SCOPED_TRACE(std::string(w.name) + " " + std::to_string(mode));
      const std::string path = dir_.Join(std::string(w.name) + std::to_string(mode));
      ASSERT_TRUE(w.write(path, "secret", mode));
#ifdef _WIN32
      EXPECT_EQ(OwnerAlone(path), mode == 0600);
#else
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ((st.st_mode & 077) == 0, mode == 0600);
#endif
    }
  }
  Fd fd(OpenFd(dir_.Join("exclusive"), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_GE(fd.get(), 0);
#ifdef _WIN32
  EXPECT_TRUE(OwnerAlone(dir_.Join("exclusive")));
#endif
}

TEST(SameFileName, AsTheFileSystemComparesNames) {
#ifdef _WIN32
  constexpr bool kFolds = true;  // ordinal, without case
#else
  constexpr bool kFolds = false;
#endif
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"uploads", "uploads", true},
      {"Uploads", "uploads", kFolds},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", kFolds},  // ÉTÉ and été
      {"C:/Data/x", "c:/data/X", kFolds},
      {"uploads", "uploads2", false},
      {"uploads", "", false},
      {"", "", true},
      {"stra\xc3\x9f" "e", "strasse", false},  // ordinal: no expansion of ß
  };
  for (const auto& c : cases) EXPECT_EQ(SameFileName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(OsFileTest, NamesAreUtf8) {
  const std::string names[] = {"J\xc3\xbcrgen.txt", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x93\x81"};
  for (const auto& name : names) {
    const std::string path = Put(name, name);
    EXPECT_EQ(KindOf(path), PathKind::kFile) << name;
    EXPECT_EQ(ReadFile(path).value_or(""), name);
    // What the system lists is the same name.
    bool seen = false;
    for (const auto& e : std::filesystem::directory_iterator(FsPath(dir_.Path()))) {
      seen = seen || Utf8Path(e.path().filename()) == name;
    }
    EXPECT_TRUE(seen) << name;
    const std::string sub = dir_.Join(name + "-dir");
    ASSERT_EQ(MakeDir(sub), 0) << name;
    EXPECT_EQ(KindOf(sub), PathKind::kDir) << name;
  }
}

}  // namespace
}  // namespace base
