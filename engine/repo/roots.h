#pragma once
// Dataset roots: folders or object-store locations outside the library that
// this node reads datasets from. The list is this node's own configuration
// ("store_roots", never replicated); a root that means the same everywhere
// may be published to the peers with one "store-share" operation, and every
// node keeps what the others published in "shared_stores", keyed by root and
// publisher. The operations are members of Repo (roots.cpp).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestrune::repo {

// One registered root.
struct StoreRoot {
  std::string Root{};
  std::int64_t Added = 0;  // milliseconds since the Unix epoch
  bool Shared = false;
};

// One root another node published.
struct SharedStore {
  std::string Root{};
  std::string ByNode{};  // the publisher's node id
  std::string ByName{};  // its node name
  std::int64_t Ts = 0;   // time of the publishing operation, milliseconds
};

void to_json(nlohmann::ordered_json& j, const StoreRoot& r);
void to_json(nlohmann::ordered_json& j, const SharedStore& s);

}  // namespace kestrune::repo
