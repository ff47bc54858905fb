#pragma once
// Command lines as the program stores them for sign-in start: base's, which
// child processes on Windows are started with too.

#include "base/command_line.h"

namespace zelt::platform {

using base::QuoteArg;
using base::SplitCommandLine;

}  // namespace zelt::platform
