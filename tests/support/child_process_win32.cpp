// The child runner on Windows, as far as it goes so far: RunProgram over
// base::Process, for children that take this process's environment.
#include "tests/support/child_process.h"

#include "base/context.h"
#include "base/process.h"

namespace zelt::testkit {

RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds deadline) {
  RunResult r;
  if (argv.empty()) return r;
  if (!env.empty()) {
    r.err = "RunProgram: a child environment of its own is not supported on Windows yet";
    return r;
  }
  base::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), deadline);
  base::Finished f = base::RunCommand(ctx, cmd);
  r.out = std::move(f.out);
  r.err = std::move(f.err);
  if (f.killed) return r;
  if (!f.failure) {
    r.status = 0;
  } else if (const std::string t = f.failure->Text(); t.starts_with("exit status ")) {
    r.status = std::stoi(t.substr(12));
  } else {
    r.err += t;
  }
  return r;
}

}  // namespace zelt::testkit
