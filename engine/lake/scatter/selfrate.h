#pragma once
// This node's own figures per query shape, kept in "selfrate.json" in the
// store folder, the count of partials it is running now, and the bid it
// makes from both.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::lake {

struct selfSample {
  std::int64_t m = 0;   // members (decayed)
  double s = 0;         // seconds (decayed)
  std::int64_t t = 0;   // last record, whole seconds since the Unix epoch
  std::int64_t g = 0;   // groups: rows of the last useful partial output
  std::int64_t gm = 0;  // the members g was measured on

  bool operator==(const selfSample&) const = default;
};
void to_json(nlohmann::ordered_json& j, const selfSample& s);

}  // namespace kestrune::lake
