#pragma once
// Dataset roots: folders or object-store locations outside the library that
// this node reads datasets from. The list is this node's own configuration
// ("store_roots", never replicated); a root that means the same everywhere
// may be published to the peers with one "store-share" operation, and every
// node keeps what the others published in "shared_stores", keyed by root and
// publisher. DatasetRoots keeps both (roots.cpp).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

class Repo;

// The dataset roots of a store and those its peers published. Owned by the
// store (Repo::Roots); safe to use from several tasks at once.
class DatasetRoots {
 public:
  DatasetRoots(const DatasetRoots&) = delete;
  DatasetRoots& operator=(const DatasetRoots&) = delete;

  // Registers a root now, not shared; a registered root stays as it is.
  base::Result<void> AddStoreRoot(std::string_view root);
  // Sets the shared flag of a registered root; an unknown root is no failure.
  base::Result<void> SetStoreShared(std::string_view root, bool shared);
  // Unregisters a root; an unknown root is no failure.
  base::Result<void> RemoveStoreRoot(std::string_view root);
  // The registered roots, most recently added first.
  base::Result<std::vector<StoreRoot>> StoreRoots();
  // Tells every node, with one "store-share" operation, that this node
  // (node_name) shares root or has withdrawn it.
  base::Result<void> PublishStoreShare(std::string_view root, std::string_view node_name,
                                       bool shared);
  // The roots nodes other than self_id published, newest first.
  base::Result<std::vector<SharedStore>> SharedStores(std::string_view self_id);

 private:
  friend class Repo;
  explicit DatasetRoots(Repo& repo) : repo_(repo) {}

  Repo& repo_;
};

}  // namespace kestrune::repo
