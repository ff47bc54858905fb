#pragma once
// Deletes: tombstones written through the same delta path as puts.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Writes one tombstone per matching document held here, all at one time, as
// one delta; the number deleted.
base::Result<std::int64_t> DocDelete(repo::Repo& r, std::string_view collection, const nlohmann::json& filter);

}  // namespace kestrune::lake
