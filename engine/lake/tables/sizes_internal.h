#pragma once
// What of sizes.h only the lake itself uses.

#include "engine/lake/tables/sizes.h"

namespace kestrune::lake {

// Dataset, download and warm-up sizes: "1023 B", "1.0 KB", "1.0 MB",
// "1.00 GB", "1.00 TB" (two decimals from GB up).
std::string human(std::int64_t n);

// n in decimal with a "," before every group of three digits from the right:
// "1,234,567". A negative n keeps its sign in front: "-1,000".
std::string commas(std::int64_t n);

}  // namespace kestrune::lake
