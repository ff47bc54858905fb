/*
 * Answers a prompt by running the `claude` program once and taking its standard output as the
 * reply. cliCommand looks the program up and builds the arguments, then complete picks the folder,
 * runs the process under the caller's context and turns the outcome into a Completion. Failures
 * travel in the Completion's err rather than as a separate result, and token counts stay unset, so
 * the caller sees the usage as unmeasured.
 */
#include "internal/ai/cli_backend_internal.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/os_file.h"
#include "base/temp_path.h"

namespace zelt::ai {

namespace {

constexpr std::string_view kProgram = "claude";
constexpr std::string_view kDownloadPage = "https://docs.anthropic.com/en/docs/claude-code/setup";

// Counts one call even when the tool never started, for instance when the image path did not
// resolve.
Completion Failed(const base::Error& why, std::string_view stderr_text) {
  Completion c;
  c.usage.Calls = 1;
  c.err = base::Error(fmt::format("claude CLI failed: {}\nStderr: {}", why.Text(), stderr_text));
  return c;
}

}  // namespace

base::Result<std::unique_ptr<backend>> newCLIBackend(const Config&) {
  if (!base::LookPath(kProgram)) {
    return base::Errorf("claude CLI not found in PATH. Please install Claude Code: {}", kDownloadPage);
  }
  return std::make_unique<cliBackend>();
}

std::vector<std::string> modelArgs(std::string_view model) {
  if (model.empty()) return {};
  return {"--model", std::string(model)};
}

base::Result<base::Command> cliCommand(std::string_view prompt, std::string_view image_path, std::string_view model) {
  auto program = base::LookPath(kProgram);
  if (!program) return std::unexpected(program.error());
  base::Command cmd;
  cmd.program = std::move(*program);
  if (image_path.empty()) {
    cmd.args = {"-p", std::string(prompt)};
  } else {
    std::error_code ec;
    const auto image = std::filesystem::absolute(base::FsPath(image_path), ec);
    if (ec) return base::Wrapf(base::Error(ec.message()), "resolving image path");
    cmd.dir = base::Utf8Path(image.parent_path());
    cmd.args = {"-p", fmt::format("Read the image at {}\n\n{}", image_path, prompt), "--add-dir", cmd.dir,
                "--allowedTools", "Read"};
  }
  for (auto& a : modelArgs(model)) cmd.args.push_back(std::move(a));
  return cmd;
}

Completion cliBackend::complete(const base::Context& ctx, std::string_view prompt, std::string_view image_path,
                                std::string_view model) {
  auto cmd = cliCommand(prompt, image_path, model);
  if (!cmd) return Failed(cmd.error(), "");
  // Declared outside the branch so that the folder outlives the run; it is removed when complete
  // returns.
  base::TempPath scratch;
  if (cmd->dir.empty()) {
    auto made = base::TempPath::MakeDir("zelt-claude-");
    if (!made) return Failed(base::Error("making a folder to run in: " + made.error().Text()), "");
    scratch = std::move(*made);
    cmd->dir = scratch.Path();
  }

  base::Finished run = base::RunCommand(ctx, *cmd);
  if (run.failure) {
    // Checked ahead of the tool's own failure: a run ended by its context should report the
    // context's error, not the exit state the kill left behind.
    if (ctx.Done()) {
      Completion c;
      c.usage.Calls = 1;
      c.err = ctx.Err();
      return c;
    }
    return Failed(*run.failure, run.err);
  }
  Completion c;
  c.usage.Calls = 1;
  c.text = std::move(run.out);
  return c;
}

}  // namespace zelt::ai
