#pragma once
// Reading counts out of DuckDB's JSON rows, shared by the footer readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/lake/sizing.h"

namespace kestrune::lake::detail {

// A whole number given as a JSON number or as a string of decimal digits.
std::optional<std::int64_t> jsonCount(const nlohmann::json& v);
// The rows of a JSON-mode run's output: its last JSON array, which must hold
// objects only.
std::optional<nlohmann::json> jsonRows(std::string_view output);
// The "n" of the first row of query, run with JSON output and no time limit.
rowCount countOf(const std::string& query);

}  // namespace kestrune::lake::detail
