#pragma once
// The round loop of ConvergeWithin apart from the rounds it runs.

#include <chrono>
#include <functional>

#include "base/context.h"
#include "engine/peersync/peersync.h"

namespace kestrune::peersync::detail {

// One round with the time-out it may take.
using RoundFunc = std::function<base::Result<sync::Result>(std::chrono::nanoseconds timeout)>;

// Runs rounds until neither side holds more back, the round limit or the
// context ends, or a round fails; each round's time-out is Timeout(), cut to
// what is left of the context's deadline.
ConvergeResult convergeRounds(const base::Context& ctx, const RoundFunc& round);

}  // namespace kestrune::peersync::detail
