#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/needs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace zelt::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDirTest, GoesWithEverythingInIt) {
  std::string path;
  {
    TempDir dir("kit");
    path = dir.Path();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("kit-"));
    EXPECT_EQ(dir.Join("a/b"), path + "/a/b");
    fs::create_directories(dir.Join("a/b"));
    std::ofstream(dir.Join("a/b/file")) << "x";
    TempDir other("kit");
    EXPECT_NE(other.Path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(WaitUntilTest, SeesWhatAnotherThreadDoesAndGivesUpAtTheDeadline) {
  std::atomic<int> checks{0};
  std::atomic<bool> set{false};
  std::jthread setter([&] {
    while (checks.load() < 3) std::this_thread::yield();
    set = true;
  });
  EXPECT_TRUE(WaitUntil([&] {
    ++checks;
    return set.load();
  }, 60s));
  int tried = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++tried < 0; }, 20ms));
  EXPECT_GE(tried, 2) << "checked while waiting and once more at the deadline";
}

TEST(ScopedEnvTest, PutsBackWhatWasThere) {
  const std::string name = "ZELT_TESTKIT_SCOPED";
  ::unsetenv(name.c_str());
  {
    ScopedEnv set(name, "one");
    EXPECT_STREQ(::getenv(name.c_str()), "one");
    {
      ScopedEnv unset(name, std::nullopt);
      EXPECT_EQ(::getenv(name.c_str()), nullptr);
      ScopedEnv empty(name, "");
      EXPECT_STREQ(::getenv(name.c_str()), "");
    }
    EXPECT_STREQ(::getenv(name.c_str()), "one");
  }
  EXPECT_EQ(::getenv(name.c_str()), nullptr);
}

TEST(ScopedEnvTest, AZoneTakesEffectAtOnce) {
  const std::time_t t = 1782907200;
  auto offset = [&] {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  };
  ScopedEnv utc("TZ", "UTC0");
  EXPECT_EQ(offset(), 0);
  {
    ScopedEnv india("TZ", "IST-5:30");
    EXPECT_EQ(offset(), 19800);
  }
  EXPECT_EQ(offset(), 0);
}

TEST(ClosedPortTest, RefusesAConnection) {
  const std::uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
}

TEST(RunProgramTest, GivesStatusAndBothStreamsWithOnlyTheGivenVariables) {
  ScopedEnv outside("ZELT_TESTKIT_OUTSIDE", "leaked");
  auto r = RunProgram({"/bin/sh", "-c", "echo out $GIVEN $ZELT_TESTKIT_OUTSIDE; echo err >&2; exit 3"}, {{"GIVEN", "given"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out given\n");
  EXPECT_EQ(r.err, "err\n");

  EXPECT_EQ(RunProgram({"/nonexistent/program"}).status, 127);
  EXPECT_EQ(RunProgram({"/bin/sleep", "30"}, {}, 100ms).status, -1);
}

// A test that needs what is not here ends there, skipped or (under CI) failed.
void NeedsMissing() {
  ZELT_NEED(Package("zelt-nothing", "it is not here")) << "what for";
  ADD_FAILURE() << "went on past a missing need";
}

TEST(NeedTest, AMissingComponentSkipsAndUnderCIFails) {
  using Type = ::testing::TestPartResult::Type;
  const struct {
    std::optional<std::string> ci;
    Type want;
  } cases[] = {{std::nullopt, Type::kSkip},    {"", Type::kSkip},
               {"false", Type::kSkip},         {"0", Type::kSkip},
               {"true", Type::kFatalFailure},  {"1", Type::kFatalFailure},
               {"yes", Type::kFatalFailure}};
  for (const auto& c : cases) {
    const std::string name = c.ci.value_or("unset");
    ScopedEnv ci("CI", c.ci);
    ::testing::TestPartResultArray got;
    {
      ::testing::ScopedFakeTestPartResultReporter catcher(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &got);
      NeedsMissing();
    }
    ASSERT_EQ(got.size(), 1) << name;
    EXPECT_EQ(got.GetTestPartResult(0).type(), c.want) << name;
    EXPECT_STREQ(got.GetTestPartResult(0).message(),
                 "needs zelt-nothing (scripts/setup installs it): it is not here\nwhat for")
        << name;
  }
}

TEST(NeedTest, APresentComponentLetsTheTestGoOn) {
  ScopedEnv ci("CI", "true");
  bool went_on = false;
  [&] {
    ZELT_NEED(ProgramAt("/bin/sh", "dash"));
    went_on = true;
  }();
  EXPECT_TRUE(went_on);
}

TEST(NeedTest, ProbesSayWhatIsMissing) {
  TempDir dir("needs");
  std::filesystem::create_directories(dir.Join("node_modules/here"));
  std::ofstream(dir.Join("node_modules/here/package.json")) << "{}";
  const bool python = ::access("/usr/bin/python3", X_OK) == 0;
  const bool node = Node().Missing.empty();
  const struct {
    const char* name;
    bool applies;
    Need got;
    std::string want;  // empty: present
  } cases[] = {
      {"program", true, ProgramAt("/nonexistent/tool", "tool"), "needs tool (scripts/setup installs it): /nonexistent/tool is not installed"},
      {"program here", true, ProgramAt("/bin/sh", "dash"), ""},
      {"feature", true, Feature("a mount namespace", "unshare: not permitted"), "needs a mount namespace: unshare: not permitted"},
      {"module", python, Python3Module("zelt_no_such_module", "python3-nothing"),
       "needs python3-nothing (scripts/setup installs it): zelt_no_such_module cannot be imported under /usr/bin/python3"},
      {"module here", python, Python3Module("json", "python3"), ""},
      {"npm package", node, NodeModule(dir.Join("node_modules"), "gone"),
       "needs gone (npm) (scripts/setup installs it): gone is not installed under " + dir.Join("node_modules")},
      {"npm package here", node, NodeModule(dir.Join("node_modules"), "here"), ""},
  };
  for (const auto& c : cases) {
    if (!c.applies) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Missing.empty() ? "" : NeedText(c.got), c.want);
  }
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(NeedText(Node()), "needs nodejs (scripts/setup installs it): node is not on the PATH");
  EXPECT_EQ(NeedText(NodeModule(dir.Join("node_modules"), "here")), NeedText(Node()));
}

}  // namespace
}  // namespace zelt::testkit
