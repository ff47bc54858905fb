#pragma once
// Child processes started without a shell, in their own process group. Both
// outputs are read as they come, so neither pipe can fill up and stall the
// child; standard input, when given, is written on its own task meanwhile.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct Command {
  std::string program{};            // a path; LookPath finds a bare name
  std::vector<std::string> args{};  // without the program itself
  std::string dir{};                // working folder of the child; empty: ours
  std::optional<std::string> input{};  // its standard input; none: /dev/null
};

// Takes one piece of an output as it is read; an error kills the child.
using OutputSink = std::function<Result<void>(std::string_view bytes)>;

struct Finished {
  std::string out;  // the whole standard output, unless a sink took it
  std::string err;  // the whole standard error, unless a sink took it
  // None on exit status 0; else "fork/exec <program>: <reason>", "exit status
  // 2", "signal: killed" or a sink's error.
  std::optional<Error> failure;
  bool killed = false;  // the group was killed: the context ended, Kill or a sink's error
};

class Process {
 public:
  // Starts cmd; "fork/exec <program>: <reason>" when it cannot.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);
  // Kills the group and reaps the child if Wait has not.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // SIGKILL to the whole group; safe from any task; does nothing once the
  // child is reaped, so a reused pid is never hit.
  void Kill();
  // Reads both outputs (into sinks when given, else into the result) until
  // the child has ended and both pipes are closed, then reaps it; when ctx
  // ends first the group is killed. Call once.
  Finished Wait(const Context& ctx, const OutputSink& out = {}, const OutputSink& err = {});

 private:
  struct Pipes;
  Process(pid_t pid, std::unique_ptr<Pipes> pipes);

  const pid_t pid_;
  std::unique_ptr<Pipes> pipes_;
  std::mutex mu_;  // guards reaped_ and killed_, so that Kill never signals a reaped child
  bool reaped_ = false;
  bool killed_ = false;  // Kill sent SIGKILL to the group
};

// Start and Wait, collecting both outputs.
Finished RunCommand(const Context& ctx, const Command& cmd);

// The executable file named name in an absolute folder of PATH; a name with a
// "/" is taken as it is. Relative PATH entries are skipped, so that a program
// is never picked up from the working folder.
Result<std::string> LookPath(std::string_view name);

}  // namespace base
