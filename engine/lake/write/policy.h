#pragma once
// The checks every document write passes: the primary-writer guard and the
// unique fields of a batch, with the in-memory partial filters that exempt
// documents from a unique field.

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

// A filter evaluated in memory: Decided false when it uses what this
// evaluator does not know (which then counts as covering the document).
struct PartialMatch {
  bool Match = false;
  bool Decided = false;
};

}  // namespace kestrune::lake
