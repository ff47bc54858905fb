#pragma once
// Child processes started without a shell, in their own process group, and
// bound to a context: when it ends, the whole group is killed.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelt::ai {

struct Command {
  std::string program;            // a path; use lookPath for a bare name
  std::vector<std::string> args;  // without the program itself
  std::string dir;                // working folder of the child
};

struct Finished {
  std::string out;                   // the whole standard output
  std::string err;                   // the whole standard error
  std::optional<base::Error> failure;  // could not start, non-zero exit ("exit status 2") or a signal
  bool killed = false;               // ctx ended first and the group was killed
};

// Runs cmd to its end with standard input from /dev/null, reading both
// outputs as they come so that neither pipe can fill up and stall the child.
Finished runCommand(const base::Context& ctx, const Command& cmd);

// The executable file named name in an absolute folder of PATH; a name with a
// "/" is taken as it is. Relative PATH entries are skipped, so that a program
// is never picked up from the working folder.
base::Result<std::string> lookPath(std::string_view name);

}  // namespace zelt::ai
