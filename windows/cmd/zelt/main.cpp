// The zelt executable.

#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/stop_request.h"
#include "windows/cmd/zelt/autostart.h"
#include "windows/cmd/zelt/command_line.h"
#include "windows/cmd/zelt/folders.h"
#include "windows/cmd/zelt/startup.h"
#include "windows/cmd/zelt/target.h"
#include "windows/internal/platform/platform.h"
#include "windows/internal/platform/program.h"

namespace {

void PrintTo(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C and a termination request end the program the same orderly way.
  base::BlockStopSignals();

  zelt::platform::UseUtf8Console();

  zelt::CommandLine cl(argc > 0 ? argv[0] : "zelt");
  const std::vector<std::string> args = zelt::platform::ProgramArgs(argc, argv);
  if (auto parsed = cl.Parse(args); !parsed) {
    if (parsed.error().Is(zelt::kErrHelp)) {
      PrintTo(stderr, cl.flags().Usage());
      return 0;
    }
    PrintTo(stderr, parsed.error().Text() + "\n" + cl.flags().Usage());
    return 2;
  }
  const zelt::Options& opts = cl.options();

  auto platform = zelt::platform::Open();
  if (!platform) base::Log().Fatal(platform.error());

  if (opts.list_displays) {
    if (auto r = zelt::ListDisplays(*platform->screen, stdout); !r) base::Log().Fatal(r.error());
    return 0;
  }
  if (!opts.autostart.empty()) {
    if (auto r = zelt::SetAutostart(opts.autostart, cl.flags(), *platform->sign_in, *platform->shell, stdout); !r)
      base::Log().Fatal(r.error());
    return 0;
  }

  auto startup = zelt::Prepare(opts, *platform->shell);
  if (!startup) base::Log().Fatal(startup.error());

  PrintTo(stdout, "🖥️  Zelt for Windows\n===================\n");

  return zelt::Run(opts, *startup, *platform);
}
