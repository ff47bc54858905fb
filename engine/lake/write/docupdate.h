#pragma once
// Document updates: update operators applied to decoded documents in memory,
// and the update of a collection's matching documents as new versions.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct UpdateResult {
  std::int64_t Matched = 0;   // documents found
  std::int64_t Modified = 0;  // new versions written
  std::string UpsertedID{};   // the document an upsert created; empty otherwise
};

// Applies the update to the newest live documents meeting the filter (one
// unless multi); with upsert and no match, inserts one. All new versions go
// in one write; counter fields change only by $inc increments.
base::Result<UpdateResult> DocUpdate(repo::Repo& r, std::string_view collection, const nlohmann::json& filter,
                                     const nlohmann::json& update, bool multi, bool upsert);

}  // namespace kestrune::lake
