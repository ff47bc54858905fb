/*
 * Checks where the two folders come from: on Windows from the system whatever the environment
 * says, elsewhere from XDG_CACHE_HOME and HOME.
 */
#include "base/user_dirs.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/os_file.h"
#include "tests/support/scoped_env.h"

namespace base {
namespace {

using zelt::testkit::ScopedEnv;

#ifdef _WIN32

// The known folders, not the variables: a program started with a changed
// %LOCALAPPDATA% still finds the user's own folder, the one the system
// started it with.
TEST(UserDirs, KnownFoldersWhateverTheVariablesSay) {
  const struct {
    const char* variable;
    Result<std::string> (*dir)();
  } cases[] = {{"LOCALAPPDATA", UserCacheDir}, {"USERPROFILE", UserHomeDir}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // Read before the variable is changed below, because it is the answer expected afterwards.
    const std::string started_with = EnvString(c.variable, "");
    ASSERT_FALSE(started_with.empty());
    ScopedEnv moved(c.variable, "C:\\elsewhere");
    auto dir = c.dir();
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(FsPath(*dir), FsPath(started_with));
    EXPECT_EQ(KindOf(*dir), PathKind::kDir);
  }
}

#else

TEST(UserDirs, CacheAndHomeFromTheVariables) {
  // In the inputs nullopt stands for an unset variable and "" for one set to nothing; both have to
  // act alike. A relative XDG_CACHE_HOME is a failure and does not fall back to /h/.cache, and the
  // last row shows that the cache folder can be found without HOME.
  const struct {
    std::optional<std::string> xdg, home;
    std::string cache, home_dir;  // "" for a failure
  } cases[] = {
      {"/xdg/cache", "/h", "/xdg/cache", "/h"},
      {std::nullopt, "/h", "/h/.cache", "/h"},
      {"", "/h", "/h/.cache", "/h"},
      {"relative/cache", "/h", "", "/h"},
      {std::nullopt, "", "", ""},
      {std::nullopt, std::nullopt, "", ""},
      {"/xdg/cache", std::nullopt, "/xdg/cache", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " " + c.home.value_or("<unset>"));
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    // A successful call returns no empty path, so "" can stand for a failure.
    EXPECT_EQ(UserCacheDir().value_or(""), c.cache);
    EXPECT_EQ(UserHomeDir().value_or(""), c.home_dir);
  }
}

#endif

}  // namespace
}  // namespace base
