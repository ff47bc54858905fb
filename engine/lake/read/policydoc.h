#pragma once
// Collection policies: named settings of a collection, looked up in the
// policy documents of "collections.policy" before the same top-level key of
// the collection's newest manifest. The library keeps the documents while the
// policy collection's head is unchanged.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
