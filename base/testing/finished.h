// Tests only: a finished child's failure as text, "" when it succeeded.
#pragma once

#include <string>

#include "base/process.h"

namespace base::testing {

inline std::string FailureText(const Finished& f) { return f.failure ? f.failure->Text() : ""; }

}  // namespace base::testing
