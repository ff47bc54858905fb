#pragma once
// The [[name]] links that memory notes write to each other. A note is the
// set of documents whose source is its name; its first chunk has the _id of
// its name and "#00".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// One linked note.
struct MemoryLink {
  std::string Name{};
  std::string Hook{};  // the beginning of its first chunk; left out when empty
};
void to_json(nlohmann::ordered_json& j, const MemoryLink& l);

struct MemoryLinkSets {
  std::vector<MemoryLink> Out{};  // the names the note's texts link to
  std::vector<MemoryLink> In{};   // the notes whose texts link to it
};

// Both sets, each name once, never the note itself, sorted by name.
base::Result<MemoryLinkSets> MemoryLinks(repo::Repo& r, std::string_view collection, std::string_view name);

}  // namespace kestrune::lake
