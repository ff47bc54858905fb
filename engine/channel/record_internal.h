#pragma once
// Reading the channel records from JSON as the engine reads fixed records:
// unknown keys ignored, keys matched without regard to case (an exact match
// first), null leaving a field as it is, a value of the wrong type failing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_fields.h"

namespace kestrune::channel::detail {

using base::FieldReader;
using base::JSONKind;

// Each element of a JSON array read by one; "into a list of what" for any
// other value.
template <typename T, typename One>
base::Result<std::vector<T>> ListFrom(const nlohmann::json& j, std::string_view what, One one) {
  if (!j.is_array()) {
    return std::unexpected(base::Error("json: cannot unmarshal " + JSONKind(j) + " into a list of " + std::string(what)));
  }
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto v = one(e);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace kestrune::channel::detail
