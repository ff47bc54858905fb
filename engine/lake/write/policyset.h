#pragma once
// Policy writes: a collection's policy documents and the manifest keys
// declared beside them.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
struct TableResult;
}  // namespace kestrune::repo

namespace kestrune::lake {

// Writes the policy document of (collection, key); none writes a cleared
// one. Gives the put's error.
base::Result<void> setPolicy(repo::Repo& r, std::string_view collection, std::string_view key,
                             const std::optional<nlohmann::json>& value);

}  // namespace kestrune::lake
