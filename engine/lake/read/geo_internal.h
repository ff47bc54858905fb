#pragma once
// The geo operators $near and $geoWithin over fields holding a point
// {coordinates: [lng, lat]}, and the distance by which $near orders.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/read/filter.h"

namespace kestrune::lake {

// The condition of "$near" or (any other operator) "$geoWithin" on the field;
// ctx may be null.
base::Result<std::string> geoCmp(std::string_view field, std::string_view op, const nlohmann::json& value,
                                 const FilterCtx* ctx);
// The distance expression of the filter's first usable $near, or "".
std::string NearSortKey(const nlohmann::json& filter, const FilterCtx* ctx);
// TRY_CAST(json_extract(doc, '$."f".coordinates[<index>]') AS DOUBLE): 0 is
// the longitude, 1 the latitude. The field must pass checkFieldPath.
std::string coordExpr(std::string_view field, int index);

}  // namespace kestrune::lake

// The pieces of the geo compiler, for its tests.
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
