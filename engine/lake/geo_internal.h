#pragma once
// The pieces of the geo compiler, for its tests.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::lake::detail {

// A finite number, else "geo <name> must be a number".
base::Result<double> geoNum(const nlohmann::json& v, std::string_view name);
// The latitude and longitude spans in degrees of metres around latitude.
std::pair<double, double> bboxDeg(double metres, double lat);
// The haversine distance in metres between the row's point and (lng, lat).
std::string sphereDistSQL(std::string_view lngExpr, std::string_view latExpr, double lng, double lat);
// LAT BETWEEN .. AND .. AND LNG BETWEEN .. AND .., without parentheses.
std::string boxSQL(std::string_view lngExpr, std::string_view latExpr, double lng, double lat, double metres);

}  // namespace kestrune::lake::detail
