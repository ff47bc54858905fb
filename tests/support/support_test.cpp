#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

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

}  // namespace
}  // namespace zelt::testkit
