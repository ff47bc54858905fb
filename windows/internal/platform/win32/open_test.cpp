#include "windows/internal/platform/platform.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "windows/internal/platform/win32/uia_walker.h"

namespace zelt::platform {
namespace {

TEST(PlatformOpenWin32Test, WindowsChoosesTheWin32BackendUnlessToldOtherwise) {
  struct Case {
    std::optional<std::string> env;  // nullopt: unset
    std::string want_name;           // empty: fails with want_error
    std::string want_error;
  };
  const Case cases[] = {
      {std::nullopt, "win32", ""},
      {"", "win32", ""},
      {"win32", "win32", ""},
      {"sim", "sim", ""},
      {"x11", "", R"(ZELT_PLATFORM "x11": that platform is not built into this program (built: sim, win32))"},
      {"Win32", "", R"(ZELT_PLATFORM "Win32": no such platform; choose sim or win32 or x11 (built: sim, win32))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    testkit::ScopedEnv env("ZELT_PLATFORM", c.env);
    auto p = Open();
    if (c.want_name.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->name, c.want_name);
    EXPECT_TRUE(p->screen && p->desktop && p->input && p->pages && p->tray && p->power && p->sign_in && p->shell &&
                p->clock);
  }
}

TEST(PlatformOpenWin32Test, TheBackendsFoldersAreTheSystems) {
  auto p = Open("win32");
  ASSERT_TRUE(p) << p.error().Text();
  auto exe = p->shell->ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_TRUE(exe->ends_with("zelt_platform_win32_test.exe")) << *exe;
  auto displays = p->screen->Displays();
  ASSERT_TRUE(displays) << displays.error().Text();
  EXPECT_FALSE(displays->empty());
  EXPECT_NE(dynamic_cast<win32::UiaPageReader*>(p->pages.get()), nullptr);
}

}  // namespace
}  // namespace zelt::platform
