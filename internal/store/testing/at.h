#pragma once
// Tests only: times written as RFC 3339 text.

#include <string_view>

#include "base/timefmt.h"

namespace zelt::store::testing {

inline base::Time At(std::string_view s) { return base::ParseRFC3339(s).value(); }

}  // namespace zelt::store::testing
