#include "windows/cmd/zelt/autostart.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/temp_dir.h"
#include "windows/cmd/zelt/command_line.h"
#include "windows/cmd/zelt/testing/captured_file.h"
#ifndef _WIN32
#include "windows/internal/platform/linux/xdg_autostart.h"
#endif
#include "windows/internal/platform/sim/machine.h"

namespace zelt {
namespace {

using Words = std::vector<std::string>;

// The sign-in start of a simulated machine whose program is at exe.
struct Fixture {
  explicit Fixture(std::string exe) : machine(platform::SystemClock()) { machine.SetExecutablePath(std::move(exe)); }

  // Runs SetAutostart on the flags of args and keeps what it printed.
  base::Result<void> Run(std::string_view value, const Words& args) {
    CommandLine cl("zelt");
    EXPECT_TRUE(cl.Parse(args));
    testing::CapturedFile out;
    auto r = SetAutostart(value, cl.flags(), machine, machine, out.get());
    printed = out.Text();
    return r;
  }

  platform::sim::Machine machine;
  std::string printed;
};

TEST(AutostartCommandTest, ProgramThenTheGivenFlagsByName) {
  platform::sim::Machine m(platform::SystemClock());
  m.SetExecutablePath("/opt/my apps/zelt");
  CommandLine cl("zelt");
  ASSERT_TRUE(cl.Parse(Words{"-window", "two words", "-port", "9000", "-autostart", "on", "-poll=90s", "-watch",
                             "-change", "0.50", "-no-node=false", "-frame-dir", R"(D:\frames now\)"}));
  auto command = AutostartCommand(cl.flags(), m);
  ASSERT_TRUE(command) << command.error().Text();
  EXPECT_EQ(*command, R"("/opt/my apps/zelt" -change=0.5 -frame-dir="D:\frames now\\" -no-node=false -poll=1m30s )"
                      R"(-port=9000 -watch=true -window="two words")");

  m.SetExecutablePath("");
  command = AutostartCommand(cl.flags(), m);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().Text(), "finding this program: the program's path is not known");
}

TEST(SetAutostartTest, OnStoresTheCommandAndOffRemovesIt) {
  for (std::string_view on : {"on", "ON", " on ", "On\t"}) {
    SCOPED_TRACE(on);
    Fixture f("/usr/bin/zelt");
    ASSERT_TRUE(f.Run(on, Words{"-port", "9000", "-autostart", std::string(on)}));
    EXPECT_EQ(f.machine.StartValue("Zelt").value(), "/usr/bin/zelt -port=9000");
    EXPECT_EQ(f.printed,
              "✅ Zelt will start when you sign in, as:\n"
              "   /usr/bin/zelt -port=9000\n"
              "   Turn it off again with: zelt -autostart off\n");

    ASSERT_TRUE(f.Run("off", Words{"-autostart", "off"}));
    EXPECT_EQ(f.machine.StartValue("Zelt").value(), std::nullopt);
    EXPECT_EQ(f.printed, "✅ Zelt will no longer start when you sign in\n");

    ASSERT_TRUE(f.Run(" OFF", Words{}));
    EXPECT_EQ(f.printed, "✅ Zelt was not set to start at sign-in\n");
  }
}

TEST(SetAutostartTest, NeverStoresOrPrintsTheNodeKey) {
  Fixture f("/usr/bin/zelt");
  ASSERT_TRUE(f.Run("on", Words{"-ai-backend", "channel", "-ai-key", "s3cr3t-key", "-ai-url", "http://127.0.0.1:1"}));
  const std::string stored = f.machine.StartValue("Zelt").value().value();
  EXPECT_EQ(stored, "/usr/bin/zelt -ai-backend=channel -ai-url=http://127.0.0.1:1");
  EXPECT_EQ(f.printed.find("s3cr3t"), std::string::npos);
  EXPECT_NE(f.printed.find("⚠️  -ai-key is not stored with it"), std::string::npos) << f.printed;
}

#ifndef _WIN32
// On Windows the Run key's value is read back with reg (tests/e2e).
TEST(SetAutostartTest, WritesAndRemovesTheAutostartEntry) {
  testkit::TempDir tmp("zelt-autostart");
  const std::string entry = tmp.Join("autostart/Zelt.desktop");
  platform::x11::XdgAutostart xdg(tmp.Join("autostart"));
  Fixture f("/opt/my apps/zelt");
  CommandLine cl("zelt");
  ASSERT_TRUE(cl.Parse(Words{"-window", "two words", "-autostart", "on"}));
  std::FILE* out = std::fopen("/dev/null", "w");

  ASSERT_TRUE(SetAutostart("on", cl.flags(), xdg, f.machine, out));
  EXPECT_EQ(base::ReadFile(entry).value(),
            "[Desktop Entry]\nType=Application\nName=Zelt\nExec=\"/opt/my apps/zelt\" \"-window=two words\"\n");
  ASSERT_TRUE(SetAutostart("off", cl.flags(), xdg, f.machine, out));
  EXPECT_FALSE(base::FileExists(entry));
  EXPECT_TRUE(SetAutostart("off", cl.flags(), xdg, f.machine, out));

  std::fclose(out);
}
#endif

TEST(SetAutostartTest, Failures) {
  struct Case {
    std::string value;
    std::optional<platform::sim::Call> failing;
    std::string want_error;
  };
  const Case cases[] = {
      {"yes", std::nullopt, R"(-autostart wants "on" or "off", not "yes")"},
      {" yes ", std::nullopt, R"(-autostart wants "on" or "off", not " yes ")"},
      {"o n", std::nullopt, R"(-autostart wants "on" or "off", not "o n")"},
      {"on", platform::sim::Call::kSetStartValue, "registering to run at sign-in: access is denied"},
      {"on", platform::sim::Call::kExecutablePath, "finding this program: access is denied"},
      {"off", platform::sim::Call::kRemoveStartValue, "unregistering: access is denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Fixture f("/usr/bin/zelt");
    if (c.failing) f.machine.Fail(*c.failing, base::Error("access is denied"));
    auto r = f.Run(c.value, Words{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want_error);
    EXPECT_EQ(f.printed, "");
    EXPECT_EQ(f.machine.StartValue("Zelt").value(), std::nullopt);
  }
}

}  // namespace
}  // namespace zelt
