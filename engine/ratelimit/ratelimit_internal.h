#pragma once
// The environment reads behind the process-wide values, each time they are
// called, so that tests can give them values.

#include <memory>
#include <string_view>

#include "engine/ratelimit/ratelimit.h"

namespace kestrune::ratelimit::detail {

// A bucket for a rate text; null when the text is empty, zero, negative, not a
// rate, or below one byte per second.
std::shared_ptr<Bucket> BucketFromText(std::string_view text, std::shared_ptr<base::Clock> clock = nullptr);
// Slots from LIRSO_SEED_SLOTS as it is now; null unless a whole number above 0.
std::unique_ptr<Slots> SlotsFromEnv();

}  // namespace kestrune::ratelimit::detail
