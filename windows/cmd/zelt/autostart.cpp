#include "windows/cmd/zelt/autostart.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/console.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "windows/internal/platform/command_line.h"

namespace zelt {
namespace {

// Flags that never go into the stored command: -autostart itself, and the
// node key, which is a secret.
bool Stored(std::string_view name) { return name != "autostart" && name != "ai-key"; }

void Print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace


base::Result<std::string> AutostartCommand(const FlagSet& flags, platform::Shell& shell) {
  auto exe = shell.ExecutablePath();
  if (!exe) return base::Wrapf(exe.error(), "finding this program");
  std::string command = platform::QuoteArg(*exe);
  for (const auto& [name, value] : flags.Given()) {
    if (!Stored(name)) continue;
    command += fmt::format(" -{}={}", name, platform::QuoteArg(value));
  }
  return command;
}

base::Result<void> SetAutostart(std::string_view value, const FlagSet& flags, platform::SignInStart& sign_in,
                                platform::Shell& shell, std::FILE* out) {
  const std::string choice = base::ToLower(base::TrimSpace(value));
  if (choice == "on") {
    auto command = AutostartCommand(flags, shell);
    if (!command) return std::unexpected(command.error());
    if (auto r = sign_in.SetStartValue(kSignInName, *command); !r)
      return base::Wrapf(r.error(), "registering to run at sign-in");
    Print(out, fmt::format("{}Zelt will start when you sign in, as:\n   {}\n   Turn it off again with: zelt "
                           "-autostart off\n",
                           base::marker::kDone, *command));
    const auto given = flags.Given();
    if (std::any_of(given.begin(), given.end(), [](const auto& g) { return g.first == "ai-key"; }))
      Print(out, fmt::format("{}-ai-key is not stored with it, as it is a secret: put the key in the "
                             "configuration file (ai.channel.key) instead\n",
                             base::marker::kWarn));
    return base::Ok();
  }
  if (choice == "off") {
    auto removed = sign_in.RemoveStartValue(kSignInName);
    if (!removed) return base::Wrapf(removed.error(), "unregistering");
    Print(out, fmt::format("{}{}\n", base::marker::kDone,
                           *removed ? "Zelt will no longer start when you sign in"
                                    : "Zelt was not set to start at sign-in"));
    return base::Ok();
  }
  return base::Errorf("-autostart wants \"on\" or \"off\", not {}", base::Quote(value));
}

}  // namespace zelt
