// The child runner and the raw connection on both systems; the child is this
// test program itself in a small role, so that no shell or system tool is
// needed.
#include "tests/support/child_process.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <gtest/gtest.h>

#include "base/net/net.h"
#include "tests/support/raw_conn.h"
#include "tests/support/scoped_env.h"

namespace zelt::testkit {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildRole = "ZELT_CHILD_RUNNER_ROLE";

[[noreturn]] void PlayChildRole(std::string_view role) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (role == "print") {
    const char* given = std::getenv("ZELT_CHILD_GIVEN");
    const char* outside = std::getenv("ZELT_CHILD_OUTSIDE");
    std::printf("out %s %s\n", given ? given : "none", outside ? outside : "none");
    std::fputs("err\n", stderr);
    std::fflush(nullptr);
    std::_Exit(3);
  }
  // "hang"
  std::fputs("ready\n", stdout);
  std::fflush(nullptr);
  for (;;) std::this_thread::sleep_for(1h);
}

[[maybe_unused]] const bool kChildRunnerChild = [] {
  if (const char* role = std::getenv(kChildRole)) PlayChildRole(role);
  return false;
}();

TEST(ChildProcessTest, GivesStatusAndBothStreamsWithOnlyTheGivenVariables) {
  ScopedEnv outside("ZELT_CHILD_OUTSIDE", "leaked");
  const auto r = RunProgram({ThisProgram()}, {{kChildRole, "print"}, {"ZELT_CHILD_GIVEN", "given"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out given none\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcessTest, AProgramThatCannotStartOrDoesNotEndInTime) {
  EXPECT_EQ(RunProgram({"/nonexistent/program"}).status, 127);
  EXPECT_EQ(RunProgram({ThisProgram()}, {{kChildRole, "hang"}}, 100ms).status, -1);
}

TEST(ChildProcessTest, AKilledChildHasEndedAndGivesNoStatus) {
  ChildProcess child(ThisProgram(), {}, {{kChildRole, "hang"}});
  ASSERT_TRUE(child.WaitForOutput("ready\n", 60s)) << child.Err();
  const pid_t pid = child.Pid();
  EXPECT_FALSE(WaitEnded(pid, 10ms));
  child.Signal(SIGKILL);
  EXPECT_TRUE(WaitEnded(pid, 30s));
  EXPECT_EQ(child.Wait(30s), -1);
  EXPECT_EQ(child.Out(), "ready\n");
}

TEST(RawConnTest, SendsAsWrittenAndReadsTheReplyToTheEnd) {
  auto ln = base::net::Listen(0);
  ASSERT_TRUE(ln) << ln.error().Text();
  const int port = (*ln)->Port();
  std::string request;
  std::jthread server([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    // Everything up to the client's end of sending.
    char buf[256];
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      request.append(buf, *n);
    }
    (void)(*c)->Write("HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\n\r\nbody\r\n");
    (void)(*c)->Close();
  });
  RawConn conn(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("GET /a%2f..//b HTTP/1.1\r\nHost: elsewhere\r\n\r\n"));
  conn.ShutdownWrite();
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n"));
  EXPECT_TRUE(conn.WaitClosed());
  server.join();
  EXPECT_EQ(request, "GET /a%2f..//b HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
  EXPECT_EQ(conn.Take(12), "HTTP/1.1 201");
}

TEST(RawConnTest, ExchangeSplitsTheReply) {
  auto ln = base::net::Listen(0);
  ASSERT_TRUE(ln) << ln.error().Text();
  std::jthread server([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    char buf[256];
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(buf);
      if (!n) return;
      got.append(buf, *n);
    }
    (void)(*c)->Write("HTTP/1.1 404 Not Found\r\nx-thing: yes\r\n\r\nno such page");
    (void)(*c)->Close();
  });
  const RawReply r = RawExchange(static_cast<std::uint16_t>((*ln)->Port()), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("X-Thing"), "yes");
  EXPECT_EQ(r.Header("missing"), "");
  EXPECT_EQ(r.body, "no such page");
}

}  // namespace
}  // namespace zelt::testkit
