#pragma once
// The time and waiting, behind an interface so that tests can script time:
// base's clock, under the platform layer's names.

#include "base/clock.h"

namespace zelt::platform {

using base::Clock;
using base::SystemClock;

}  // namespace zelt::platform
