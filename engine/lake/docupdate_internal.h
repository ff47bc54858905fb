#pragma once
// The update operators' pieces, open to their tests.

#include <nlohmann/json_fwd.hpp>

namespace kestrune::lake::detail {

// -1, 0 or 1: numbers by value, any other pair by text form.
int numOrder(const nlohmann::json& a, const nlohmann::json& b);
// Sorts in place, stably, by a number (direction) or an object's first key
// in byte order; numbers come before other values, which go by text form.
void sortArr(nlohmann::json& list, const nlohmann::json& spec);
// A timestamp request gives ms since the epoch, anything else UTC text
// with milliseconds.
nlohmann::json currentDateVal(const nlohmann::json& v);

}  // namespace kestrune::lake::detail
