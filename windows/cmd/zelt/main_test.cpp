// Runs the built zelt program as a user would: flags, environment, exit
// status and what it prints.


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"
#include "windows/cmd/zelt/target.h"
#include "windows/internal/platform/linux/x11_desktop.h"
#include "windows/internal/platform/testing/xvfb.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

class ZeltProgramTest : public ::testing::Test {
 protected:
  testkit::RunResult Run(const Words& args) {
    Words argv{ZELT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::RunProgram(argv, env_, std::chrono::seconds(60));
  }

  testkit::TempDir tmp_{"zelt-program"};
  const std::string home_ = tmp_.Path();
  Env env_{{"HOME", home_}, {"XDG_CACHE_HOME", home_ + "/cache"}, {"ZELT_PLATFORM", "sim"}};
};

constexpr std::string_view kSimDisplays =
    "Displays, left to right:\n"
    "  -monitor 1    1920x1080  at 0,0   \\\\.\\DISPLAY1  (primary, and what -monitor 0 means)\n";

// A logger line: the time of day, a blank and the message.
::testing::AssertionResult LoggedLine(const std::string& err, const std::string& message) {
  static const std::regex kStamp("^[0-9]{2}:[0-9]{2}:[0-9]{2} ");
  if (!std::regex_search(err, kStamp)) return ::testing::AssertionFailure() << "no time of day in: " << err;
  if (err.substr(9) != message + "\n") return ::testing::AssertionFailure() << "got: " << err;
  return ::testing::AssertionSuccess();
}

TEST_F(ZeltProgramTest, ListsTheDisplaysAndExits) {
  for (const Words& args : {Words{"-list-displays"}, Words{"--list-displays=true", "-autostart", "on"}}) {
    SCOPED_TRACE(args.size());
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSimDisplays);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ZeltProgramTest, ListsTheDisplaysOfAnXServer) {
  ZELT_NEED(platform::x11::Xvfb::Needed());
  auto server = platform::x11::Xvfb::Start({800, 600});
  ASSERT_TRUE(server) << server.error().Text();
  std::string want;
  {
    auto x = platform::x11::X11Desktop::Open((*server)->display());
    ASSERT_TRUE(x) << x.error().Text();
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    ASSERT_TRUE(ListDisplays(**x, out));
    std::fclose(out);
    want.assign(buf, len);
    std::free(buf);
  }
  EXPECT_NE(want.find("  -monitor 1     800x600   at 0,0   "), std::string::npos) << want;

  env_["ZELT_PLATFORM"] = "x11";
  env_["DISPLAY"] = (*server)->display();
  auto r = Run({"-list-displays"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

TEST_F(ZeltProgramTest, FailuresBeforeStartingEndWithTheirMessage) {
  struct Case {
    Words args;
    int want_status;
    std::string want_logged;
  };
  const Case cases[] = {
      {{"-region", "10,20,300"}, 1, R"(❌ -region wants x,y,width,height, not "10,20,300")"},
      {{"-region", "x,20,300,200"}, 1, R"(❌ -region: "x" is not a number)"},
      {{"-region", "10,20,0,200"}, 1, "❌ -region: width and height must be positive"},
      {{"-window", "Quiz"}, 1, R"(❌ Could not start capturing: no visible window has "Quiz" in its title)"},
      {{"-monitor", "3"}, 1, "❌ Could not start capturing: display 3 does not exist; there are 1"},
      {{"-config", "/"}, 1, ""},
      {{"-autostart", "yes"}, 1, R"(❌ -autostart wants "on" or "off", not "yes")"},
  };
  // A model that can be built, so that start-up gets as far as the capture.
  env_["ANTHROPIC_API_KEY"] = "test-key";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.want_status);
    if (c.want_logged.empty()) {
      EXPECT_TRUE(r.err.find("❌ loading config: ") != std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(LoggedLine(r.err, c.want_logged));
    }
  }

  env_["ZELT_PLATFORM"] = "amiga";
  auto r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find(R"(❌ ZELT_PLATFORM "amiga": no such platform)") != std::string::npos) << r.err;
}

TEST_F(ZeltProgramTest, ABadCommandLinePrintsTheUsage) {
  auto bad = Run({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of " ZELT_BINARY ":\n  -ai-agent string\n"))
      << bad.err;

  auto help = Run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of " ZELT_BINARY ":\n")) << help.err;
  EXPECT_NE(help.err.find("  -port int\n    \tPort for the dashboard (default 8080)\n"), std::string::npos);

  auto value = Run({"-still", "many"});
  EXPECT_EQ(value.status, 2);
  EXPECT_TRUE(value.err.starts_with("invalid value \"many\" for flag -still: parse error\nUsage of ")) << value.err;
}

TEST_F(ZeltProgramTest, WithoutAnyModelTheStartFailsAfterTryingEachBackend) {
  // No API key, no claude on the path, no node to reach.
  fs::create_directories(home_ + "/bin");
  env_["PATH"] = home_ + "/bin";
  auto r = Run({"-region", "0, 0, 640, 480", "-console"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("🖥️  Zelt for Windows\n===================\n")) << r.out;
  for (const char* backend : {"channel", "cli", "api"})
    EXPECT_NE(r.out.find(std::string("ℹ️  Not using the ") + backend + " backend ("), std::string::npos) << r.out;
  auto channel = r.out.find("ℹ️  Not using the channel backend (");
  ASSERT_NE(channel, std::string::npos);
  auto reason = r.out.substr(channel + std::string_view("ℹ️  Not using the channel backend (").size());
  reason = reason.substr(0, reason.find(")\n"));
  EXPECT_TRUE(LoggedLine(r.err, "❌ Could not reach the model: " + reason)) << r.err;
  EXPECT_EQ(r.out.find("AI client initialized"), std::string::npos);
}

TEST_F(ZeltProgramTest, AutostartOnTheSimulatedMachineReportsTheCommand) {
  auto r = Run({"-port", "9000", "-window", "two words", "-ai-key", "hush", "-autostart", "ON"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("✅ Zelt will start when you sign in, as:\n   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" -port=9000 -window=\"two words\"\n   Turn it off again with: zelt -autostart off\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("hush"), std::string::npos);
  EXPECT_EQ(r.err.find("hush"), std::string::npos);

  auto off = Run({"-autostart", "off"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "✅ Zelt was not set to start at sign-in\n");
}

}  // namespace
}  // namespace zelt
