#pragma once
// A collection's newest manifest as a raw JSON map, with the accessors that
// read its lists, its policies and its data key. The map is cached per
// library and collection until the catalogue's next commit, so that the
// several looks one operation takes, and the reads after it, cost one blob
// read.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// The members stored with a manifest cached since the last commit, else those of the member
// listing (fetching allowed), else none.
std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view collection);

}  // namespace kestrune::lake
