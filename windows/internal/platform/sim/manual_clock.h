#pragma once
// A clock that only moves when a test moves it: base's, under the simulated
// platform's name.

#include "base/manual_clock.h"

namespace zelt::platform::sim {

using base::ManualClock;

}  // namespace zelt::platform::sim
