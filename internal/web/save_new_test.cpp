#include "internal/web/save_new.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/os_file.h"
#include "internal/web/testing/support.h"
#include "tests/support/temp_dir.h"

namespace zelt::web {
namespace {

using testing::NormalPath;
using zelt::testkit::TempDir;

TEST(SaveNew, NeverReplacesAFileThatIsThere) {
  TempDir dir;
  // A capture still being read by the model, and a second one in the same second.
  ASSERT_TRUE(base::WriteFile(dir.Join("screen_20240131_142502.jpg"), "first"));
  auto second = SaveNew(dir.Path(), "screen_20240131_142502", ".jpg", "second");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(NormalPath(*second), NormalPath(dir.Join("screen_20240131_142502-2.jpg")));
  auto third = SaveNew(dir.Path(), "screen_20240131_142502", ".jpg", "third");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(NormalPath(*third), NormalPath(dir.Join("screen_20240131_142502-3.jpg")));

  EXPECT_EQ(base::ReadFile(dir.Join("screen_20240131_142502.jpg")).value_or(""), "first");
  EXPECT_EQ(base::ReadFile(*second).value_or(""), "second");
  EXPECT_EQ(base::ReadFile(*third).value_or(""), "third");
}

TEST(SaveNew, CreatesForItsOwnerAloneAndReportsAMissingFolder) {
  TempDir dir;
  mode_t old = ::umask(0);  // the mode is the file's own, not the mask's doing
  auto saved = SaveNew(dir.Path(), "upload", ".png", "png bytes");
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(NormalPath(*saved), NormalPath(dir.Join("upload.png")));
#ifdef _WIN32
  // Mode bits mean nothing there: the file's access list grants its user alone.
  EXPECT_TRUE(base::OwnerAlone(*saved));
#else
  struct stat st{};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto missing = SaveNew(dir.Join("absent"), "upload", ".png", "x");
  ASSERT_FALSE(missing);
  const std::string path = base::Utf8Path(base::FsPath(dir.Join("absent")) / "upload.png");
  EXPECT_EQ(missing.error().Text(), "creating " + path + ": No such file or directory");
}

TEST(UploadStem, LocalTimeWithMilliseconds) {
  auto t = std::chrono::system_clock::from_time_t(1706711102) + std::chrono::milliseconds(7);
  std::tm tm = base::LocalTm(t);
  char want[64];
  std::strftime(want, sizeof want, "upload_%Y%m%d_%H%M%S.007", &tm);
  EXPECT_EQ(UploadStem(t), want);
  EXPECT_TRUE(std::regex_match(UploadStem(std::chrono::system_clock::now()),
                               std::regex(R"(upload_\d{8}_\d{6}\.\d{3})")));
}

}  // namespace
}  // namespace zelt::web
