#pragma once
// Delta members: one Parquet file of document versions per write, appended to
// a collection by a new manifest that lists every earlier member and the new
// ones. Every writer of document rows (puts, raw puts, deletes, updates) goes
// through appendDelta, so they share one write clock, one group commit per
// collection and one commit coalescer per library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/table_manifest.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// n bytes of the system's secure random source as 2n lower-case hex digits.
base::Result<std::string> randHex(std::size_t n);

}  // namespace kestrune::lake
