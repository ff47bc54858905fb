#pragma once
// Manifests this node lacks, brought from peers: one at a time while listing
// (a miss cache stops a second attempt at the same manifest for 300 s), and
// in bulk before a distributed query is planned.

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// The caller's context of a distributed query, as far as hydration reads it.
struct ScatterEnv {
  base::Logf Log{};  // may be empty
};

}  // namespace kestrune::lake
