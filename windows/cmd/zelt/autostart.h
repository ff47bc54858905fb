#pragma once
// Starting the program when the user signs in, with the flags it was given.

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "windows/cmd/zelt/flagset.h"
#include "windows/internal/platform/shell.h"
#include "windows/internal/platform/signin.h"

namespace zelt {

// The name the sign-in start is stored under.
inline constexpr std::string_view kSignInName = "Zelt";

// This program's path and "-name=value" for every flag that was given, in the
// order of the names, leaving out -autostart and -ai-key (a secret is never
// stored), each word quoted by platform::QuoteArg and joined by blanks.
base::Result<std::string> AutostartCommand(const FlagSet& flags, platform::Shell& shell);

// value "on" (any case, blanks around allowed) stores AutostartCommand as the
// sign-in start, "off" removes it (none being there is no failure); any other
// value fails. What was done is written to out.
base::Result<void> SetAutostart(std::string_view value, const FlagSet& flags, platform::SignInStart& sign_in,
                                platform::Shell& shell, std::FILE* out);

}  // namespace zelt
