#include "base/process.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/signal.h"
#include "base/testing/finished.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using zelt::testkit::ScopedEnv;
using zelt::testkit::TempDir;
using zelt::testkit::WaitEnded;

// The shell is only the program under test here.
Command Sh(std::string script) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  return cmd;
}

using testing::FailureText;

// An output sink that keeps what it is given and tells when a line is in.
class Recorder {
 public:
  OutputSink Sink() {
    return [this](std::string_view piece) -> Result<void> {
      std::lock_guard lock(mu_);
      text_.append(piece);
      if (text_.find('\n') != std::string::npos) line_.Close();
      return {};
    };
  }
  bool WaitForLine() const { return line_.WaitFor(30s); }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
  Event line_;
};

TEST(Process, ExitStatusAndSignalTexts) {
  struct Case {
    std::string script;
    std::string want_failure;
  } cases[] = {
      {"exit 0", ""},
      {"exit 2", "exit status 2"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Finished f = RunCommand(Context(), Sh("echo out; echo err >&2; " + c.script));
    EXPECT_EQ(FailureText(f), c.want_failure);
    EXPECT_FALSE(f.killed);  // the child's own end, not ours
    EXPECT_EQ(f.out, "out\n");
    EXPECT_EQ(f.err, "err\n");
  }
}

TEST(Process, BothOutputsBeyondAPipeBufferAtOnce) {
  constexpr std::size_t kSize = 3'000'000;
  const Command cmd =
      Sh("head -c 3000000 /dev/zero | tr '\\0' e >&2 & head -c 3000000 /dev/zero | tr '\\0' o; wait");
  for (const bool sinks : {false, true}) {
    SCOPED_TRACE(sinks ? "sinks" : "collected");
    auto [ctx, cancel] = Context::WithTimeout(Context(), 60s);  // a stall ends as a kill, not a hang
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p) << p.error().Text();
    Recorder out, err;
    Finished f = sinks ? (*p)->Wait(ctx, out.Sink(), err.Sink()) : (*p)->Wait(ctx);
    ASSERT_FALSE(f.failure) << f.failure->Text();
    EXPECT_FALSE(f.killed);
    if (sinks) {
      EXPECT_TRUE(f.out.empty());
      EXPECT_TRUE(f.err.empty());
      f.out = out.Text();
      f.err = err.Text();
    }
    EXPECT_EQ(f.out, std::string(kSize, 'o'));
    EXPECT_EQ(f.err, std::string(kSize, 'e'));
  }
}

TEST(Process, InputReachesTheChildWhole) {
  std::string input(5 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 7 + i / 4096) % 256);
  Command cmd;
  cmd.program = "/bin/cat";
  cmd.input = input;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p) << p.error().Text();
  Recorder out;
  const Finished f = (*p)->Wait(Context(), out.Sink());
  ASSERT_FALSE(f.failure) << f.failure->Text();
  EXPECT_TRUE(f.out.empty());
  const std::string echoed = out.Text();
  ASSERT_EQ(echoed.size(), input.size());
  EXPECT_TRUE(echoed == input);
}

// Our process keeps SIGPIPE's default action: a stray one would end the test.
TEST(Process, ChildThatLeavesItsInputUnread) {
  for (const char* script : {"exit 0", "head -c 1000 >/dev/null"}) {
    SCOPED_TRACE(script);
    Command cmd = Sh(script);
    cmd.input = std::string(8 << 20, 'x');
    const Finished f = RunCommand(Context(), cmd);
    EXPECT_EQ(FailureText(f), "");
  }
}

TEST(Process, ContextEndKillsTheWholeGroup) {
  for (const bool at_deadline : {true, false}) {
    SCOPED_TRACE(at_deadline ? "deadline" : "cancel");
    auto [ctx, cancel] = at_deadline ? Context::WithTimeout(Context(), 300ms) : Context::WithCancel(Context());
    auto p = Process::Start(Sh("sleep 300 & echo $$ $!; wait"));
    ASSERT_TRUE(p) << p.error().Text();
    Recorder out;
    std::jthread canceller;
    if (!at_deadline) {
      canceller = std::jthread([&out, cancel = cancel] {
        if (out.WaitForLine()) cancel();
      });
    }
    const auto started = Context::Clock::now();
    const Finished f = (*p)->Wait(ctx, out.Sink());
    EXPECT_LT(Context::Clock::now() - started, 20s);
    EXPECT_TRUE(f.killed);
    EXPECT_EQ(FailureText(f), "signal: killed");

    pid_t shell = 0, sleeper = 0;
    std::istringstream(out.Text()) >> shell >> sleeper;
    ASSERT_GT(sleeper, 0) << out.Text();
    EXPECT_TRUE(WaitEnded(shell));
    EXPECT_TRUE(WaitEnded(sleeper));
  }
}

TEST(Process, KillFromAnotherTask) {
  auto p = Process::Start(Sh("echo ready; exec sleep 300"));
  ASSERT_TRUE(p) << p.error().Text();
  Process& proc = **p;
  Recorder out;
  std::jthread guard([&] {
    if (out.WaitForLine()) proc.Kill();
  });
  const Finished f = proc.Wait(Context(), out.Sink());
  EXPECT_TRUE(f.killed);
  EXPECT_EQ(FailureText(f), "signal: killed");
  EXPECT_EQ(out.Text(), "ready\n");
  guard.join();

  // Once reaped, the pid may belong to someone else: Kill leaves it alone.
  proc.Kill();
  EXPECT_EQ(FailureText(proc.Wait(Context())), "exec: Wait was already called");
}

TEST(Process, SinkErrorStopsTheChild) {
  struct Case {
    const char* script;
    bool on_err;
  } cases[] = {{"exec yes", false}, {"exec yes >&2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::Start(Sh(c.script));
    ASSERT_TRUE(p) << p.error().Text();
    int calls = 0;
    const OutputSink full = [&calls](std::string_view) -> Result<void> {
      ++calls;
      return Errorf("writing result: disk full");
    };
    const Finished f = c.on_err ? (*p)->Wait(Context(), {}, full) : (*p)->Wait(Context(), full);
    EXPECT_EQ(FailureText(f), "writing result: disk full");
    EXPECT_TRUE(f.killed);
    EXPECT_EQ(calls, 1);
  }
}

TEST(Process, DestructorReapsAChildNeverWaitedFor) {
  auto p = Process::Start(Sh("exec sleep 300"));
  ASSERT_TRUE(p) << p.error().Text();
  const pid_t pid = (*p)->Pid();
  p->reset();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, MissingProgram) {
  Command cmd;
  cmd.program = "/nonexistent/tool";
  auto p = Process::Start(cmd);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "fork/exec /nonexistent/tool: No such file or directory");
  EXPECT_EQ(FailureText(RunCommand(Context(), cmd)), "fork/exec /nonexistent/tool: No such file or directory");
}

TEST(LookPath, FindsOnlyExecutablesInAbsoluteFolders) {
  TempDir root;
  const std::string bin = root.Join("bin"), other = root.Join("other");
  for (const auto& dir : {bin, other, root.Join("rel"), bin + "/folder"}) ASSERT_TRUE(MkdirAll(dir));
  for (const auto& [path, mode] : std::initializer_list<std::pair<std::string, mode_t>>{
           {bin + "/tool", 0755},
           {bin + "/plain", 0644},
           {other + "/plain", 0755},
           {other + "/folder", 0755},
           {root.Join("rel/relative"), 0755},
           {root.Join("here"), 0755},
       }) {
    ASSERT_TRUE(WriteFile(path, "#!/bin/sh\n", mode));
  }
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.Path());

  struct Case {
    std::string path;
    std::string name;
    std::string want;  // the path found, or the error
  } cases[] = {
      {bin, "tool", bin + "/tool"},
      {"rel:" + other, "relative", "exec: \"relative\": executable file not found in $PATH"},
      {"::.:" + bin, "here", "exec: \"here\": executable file not found in $PATH"},
      {bin + ":" + other, "plain", other + "/plain"},    // not executable in bin
      {bin + ":" + other, "folder", other + "/folder"},  // a folder in bin
      {"", "tool", "exec: \"tool\": executable file not found in $PATH"},
      {bin, "rel/relative", "rel/relative"},  // a name with a slash is taken as it is
      {bin, bin + "/plain", "exec: \"" + bin + "/plain\": not an executable file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    ScopedEnv path("PATH", c.path);
    auto got = LookPath(c.name);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace base
