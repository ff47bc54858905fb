// Child processes on both systems, the child being this test program itself
// in one of a few small roles, so that no shell or system tool is needed.
#include "base/process.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "base/host.h"
#include "base/signal.h"
#include "base/testing/finished.h"
#include "base/wide.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRole = "ZELT_PROCESS_TEST_ROLE";

[[noreturn]] void PlayRole(std::string_view role) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (role.starts_with("exit:")) {
    std::fputs("out\n", stdout);
    std::fputs("err\n", stderr);
    std::fflush(nullptr);
    std::_Exit(std::atoi(std::string(role.substr(5)).c_str()));
  }
  if (role == "cat") {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) std::fwrite(buf, 1, n, stdout);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (role == "big") {
    const std::string o(64 << 10, 'o'), e(64 << 10, 'e');
    for (int i = 0; i < 40; ++i) {
      std::fwrite(o.data(), 1, o.size(), stdout);
      std::fwrite(e.data(), 1, e.size(), stderr);
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (role == "chatty") {
    for (;;) std::fputs("y\n", stdout);
  }
  // "hang"
  std::fputs("ready\n", stdout);
  std::fflush(nullptr);
  for (;;) std::this_thread::sleep_for(1h);
}

// Started as a test's child, this program plays its role before any test runs.
[[maybe_unused]] const bool kChild = [] {
  if (const char* role = std::getenv(kRole)) PlayRole(role);
  return false;
}();

void SetRole(const std::string& role) {
#ifdef _WIN32
  _putenv_s(kRole, role.c_str());
#else
  ::setenv(kRole, role.c_str(), 1);
#endif
}

class ProcessSelfTest : public ::testing::Test {
 protected:
  ~ProcessSelfTest() override {
#ifdef _WIN32
    _putenv_s(kRole, "");
#else
    ::unsetenv(kRole);
#endif
  }
  static Command As(const std::string& role, std::optional<std::string> input = std::nullopt) {
    SetRole(role);
    Command cmd;
    cmd.program = ExecutablePath().value_or("");
    cmd.input = std::move(input);
    return cmd;
  }
};

using testing::FailureText;

TEST_F(ProcessSelfTest, OutcomesOfAChild) {
  // Every CR/LF combination and a ^Z: a pipe in text mode would change them.
  std::string bytes;
  for (int i = 0; i < (1 << 20); ++i) bytes += "\r\n\x1a\n\r\0"[(i * 7 + i / 13) % 6];
  struct Case {
    std::string role;
    std::optional<std::string> input;
    std::string failure, out, err;
  };
  const Case cases[] = {
      {"exit:0", std::nullopt, "", "out\n", "err\n"},
      {"exit:3", std::nullopt, "exit status 3", "out\n", "err\n"},
      {"cat", bytes, "", bytes, ""},
      {"cat", std::nullopt, "", "", ""},  // nothing to read: the end at once
      {"big", std::nullopt, "", std::string(40 * (64 << 10), 'o'), std::string(40 * (64 << 10), 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    auto [ctx, cancel] = Context::WithTimeout(Context(), 60s);  // a stall ends as a kill, not a hang
    const Finished f = RunCommand(ctx, As(c.role, c.input));
    EXPECT_EQ(FailureText(f), c.failure);
    EXPECT_FALSE(f.killed);
    EXPECT_TRUE(f.out == c.out) << f.out.size() << " bytes of " << c.out.size();
    EXPECT_EQ(f.err, c.err);
  }
}

TEST_F(ProcessSelfTest, EndsThatWeMake) {
  struct Case {
    const char* what;
    std::string role;
    std::string failure;
  };
  const Case cases[] = {
      {"deadline", "hang", "signal: killed"},
      {"kill", "hang", "signal: killed"},
      {"sink error", "chatty", "writing result: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ctx, cancel] = c.what == std::string("deadline") ? Context::WithTimeout(Context(), 500ms)
                                                           : Context::WithTimeout(Context(), 60s);
    auto p = Process::Start(As(c.role));
    ASSERT_TRUE(p) << p.error().Text();
    Process& proc = **p;
    Event ready;
    int calls = 0;
    const OutputSink sink = [&](std::string_view) -> Result<void> {
      ++calls;
      ready.Close();
      if (c.role == "chatty") return Errorf("writing result: disk full");
      return {};
    };
    std::jthread killer;
    if (c.what == std::string("kill")) {
      killer = std::jthread([&] {
        if (ready.WaitFor(30s)) proc.Kill();
      });
    }
    const Finished f = proc.Wait(ctx, sink);
    EXPECT_TRUE(f.killed);
    EXPECT_EQ(FailureText(f), c.failure);
    // A deadline may come before the child has said anything.
    if (c.role == "chatty") {
      EXPECT_EQ(calls, 1);
    }
  }
}

TEST_F(ProcessSelfTest, MissingProgram) {
  Command cmd;
#ifdef _WIN32
  cmd.program = "C:\\nonexistent\\tool.exe";
#else
  cmd.program = "/nonexistent/tool";
#endif
  auto p = Process::Start(cmd);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "fork/exec " + cmd.program + ": No such file or directory");
}

}  // namespace
}  // namespace base
