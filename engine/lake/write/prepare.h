#pragma once
// Prepared documents: a batch written as one delta member with the manifest
// entry that would add it, left for the caller to commit with its own
// records. The entry is guarded: it fails on a moved head, and the caller
// prepares again.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/repo/manifest.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

struct PreparedDocs {
  repo::TableEntry Entry{};
  std::vector<std::string> IDs{};  // in input order
};

// Writes the documents (a JSON list of objects) as one member, every row at
// ts (0: the collection's write clock now), with ids as the put gives them.
// No policy is consulted.
base::Result<PreparedDocs> PrepareDocs(repo::Repo& r, std::string_view collection, const nlohmann::json& docs,
                                       std::int64_t ts);

}  // namespace kestrune::lake
