
/*
 * Turns the $near and $geoWithin filter operators into SQL condition text over a row's two
 * coordinates; no query runs here. geoCmp picks the coordinate expressions for the field, then
 * nearCmp or withinCmp reads the JSON value, checks its numbers through geoNum and builds the
 * string. A capped distance is written as a latitude and longitude range joined with the haversine
 * test. NearSortKey reads a $near value through the same helpers, so condition and order use the
 * same distance expression, but it answers "" where geoCmp returns an error.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/geo_internal.h"

namespace kestrune::lake {

using nlohmann::json;

namespace {

constexpr double kEarthRadius = 6371008.8;
// Metres in one degree of latitude: 1000 m is about 0.00898 degrees.
constexpr double kMetresPerDegree = 111320;
// Floor for the cosine in bboxDeg. It tends to zero at the poles, where the longitude span would
// otherwise grow without bound; with 0.01 that span is at most 100 times the latitude span.
constexpr double kLeastCos = 0.01;
// Scales a $centerSphere radius to metres: 0.001 becomes 6378.137.
constexpr double kMetresPerRadian = 6378137;

constexpr std::string_view kNeedsPoint =
    "$near needs a point: { $geometry: { coordinates: [lng, lat] }, $maxDistance: metres } (or { point:[lng,lat], "
    "maxMeters })";

// Both members are spliced into conditions as they are, so they must already be valid SQL.
struct Axes {
  std::string lng;
  std::string lat;
};

// Uses the geolng and geolat columns when ctx names this field, else reads the coordinates out of
// the document. An empty GeoField matches no field, not even one with an empty name.
Axes axesOf(std::string_view field, const FilterCtx* ctx) {
  if (ctx != nullptr && !ctx->GeoField.empty() && ctx->GeoField == field) return {"geolng", "geolat"};
  return {coordExpr(field, 0), coordExpr(field, 1)};
}

// The point list of a $near value: $geometry's coordinates, the value's own
// coordinates, or its point, whichever is first a list.
const json* nearPoint(const json& v) {
  // A candidate that is not an array is passed over: {"$geometry": null, "coordinates": [1, 2]}
  // yields [1, 2]. Length and numbers are left to the caller, and the result points into v.
  auto g = v.find("$geometry");
  if (g != v.end() && g->is_object()) {
    auto c = g->find("coordinates");
    if (c != g->end() && c->is_array()) return &*c;
  }
  for (const char* key : {"coordinates", "point"}) {
    auto c = v.find(key);
    if (c != v.end() && c->is_array()) return &*c;
  }
  return nullptr;
}

// The first of the keys that is present and not null.
const json* firstOf(const json& v, std::initializer_list<const char*> keys) {
  // A value of the wrong type still counts as present, so geoNum rejects it instead of a later key
  // quietly taking its place.
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it != v.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::string num(double v) { return sqlNumber(v); }

// BETWEEN matches nothing when its lower bound is the larger, so each pair is sorted first:
// corners [10, 50] and [9, 51] give longitude 9 to 10 and latitude 50 to 51.
std::string between(const Axes& a, double lng1, double lng2, double lat1, double lat2) {
  return "(" + a.lng + " BETWEEN " + num(std::min(lng1, lng2)) + " AND " + num(std::max(lng1, lng2)) + " AND " +
         a.lat + " BETWEEN " + num(std::min(lat1, lat2)) + " AND " + num(std::max(lat1, lat2)) + ")";
}

base::Result<std::string> nearCmp(const json& value, const Axes& a) {
  const json* point = nearPoint(value);
  if (point == nullptr || point->size() < 2) return base::Errorf("{}", kNeedsPoint);
  auto lng = detail::geoNum((*point)[0], "lng");
  if (!lng) return std::unexpected(lng.error());
  auto lat = detail::geoNum((*point)[1], "lat");
  if (!lat) return std::unexpected(lat.error());
  const std::string dist = detail::sphereDistSQL(a.lng, a.lat, *lng, *lat);
  std::vector<std::string> parts;
  if (const json* m = firstOf(value, {"$maxDistance", "maxMeters", "maxDistance"})) {
    auto max = detail::geoNum(*m, "$maxDistance");
    if (!max) return std::unexpected(max.error());
    parts.push_back(detail::boxSQL(a.lng, a.lat, *lng, *lat, *max));
    parts.push_back(dist + " <= " + num(*max));
  } else {
    // Without a cap there is no box to drop rows that lack a point, as a NULL coordinate fails a
    // range test.
    parts.push_back(a.lng + " IS NOT NULL");
  }
  if (const json* m = firstOf(value, {"$minDistance", "minMeters", "minDistance"})) {
    auto min = detail::geoNum(*m, "$minDistance");
    if (!min) return std::unexpected(min.error());
    parts.push_back(dist + " >= " + num(*min));
  }
  // One of the branches above has added a part, so the parentheses are not empty. They keep the
  // ANDs together when the condition is joined with others.
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " AND " : "") + parts[i];
  return out + ")";
}

base::Result<std::string> boxCmp(const json& box, const Axes& a) {
  auto corner = [](const json& c) { return c.is_array() && c.size() >= 2; };
  // Sizes are tested before indexing, since operator[] on a const array does not check its range.
  if (box.size() != 2 || !corner(box[0]) || !corner(box[1])) {
    return base::Errorf("$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]");
  }
  double n[4];
  // Both longitudes, then both latitudes, as between() takes them: [[1, 2], [3, 4]] is read as 1,
  // 3, 2, 4.
  const json* order[4] = {&box[0][0], &box[1][0], &box[0][1], &box[1][1]};
  for (int i = 0; i < 4; ++i) {
    auto v = detail::geoNum(*order[i], "value");
    if (!v) return std::unexpected(v.error());
    n[i] = *v;
  }
  return between(a, n[0], n[1], n[2], n[3]);
}

base::Result<std::string> sphereCmp(const json& cs, const Axes& a) {
  if (cs.size() < 2 || !cs[0].is_array() || cs[0].size() < 2) {
    return base::Errorf("$geoWithin $centerSphere needs [[lng,lat], radiusInRadians]");
  }
  auto lng = detail::geoNum(cs[0][0], "lng");
  if (!lng) return std::unexpected(lng.error());
  auto lat = detail::geoNum(cs[0][1], "lat");
  if (!lat) return std::unexpected(lat.error());
  auto radius = detail::geoNum(cs[1], "radius");
  if (!radius) return std::unexpected(radius.error());
  const double r = *radius * kMetresPerRadian;
  return "(" + detail::boxSQL(a.lng, a.lat, *lng, *lat, r) + " AND " +
         detail::sphereDistSQL(a.lng, a.lat, *lng, *lat) + " <= " + num(r) + ")";
}

// The condition is one bounding box around the points of all rings together, so a point inside the
// box but outside the rings matches too.
base::Result<std::string> polygonCmp(const json& geometry, const Axes& a) {
  auto t = geometry.find("type");
  const std::string type = t != geometry.end() && t->is_string() ? t->get<std::string>() : "";
  if (type != "Polygon" && type != "MultiPolygon") {
    return base::Errorf("$geoWithin $geometry supports Polygon and MultiPolygon, not {}", base::Quote(type));
  }
  std::vector<const json*> rings;
  auto c = geometry.find("coordinates");
  if (c != geometry.end() && c->is_array()) {
    for (const auto& e : *c) {
      if (type == "Polygon") {
        // A Polygon lists rings directly; a MultiPolygon lists polygons, one level deeper.
        rings.push_back(&e);
      } else if (e.is_array()) {
        for (const auto& r : e) rings.push_back(&r);
      }
    }
  }
  auto finite = [](const json& v) { return v.is_number() && std::isfinite(v.get<double>()); };
  int count = 0;
  double minLng = 0, maxLng = 0, minLat = 0, maxLat = 0;
  for (const json* ring : rings) {
    if (!ring->is_array()) continue;
    for (const auto& p : *ring) {
      if (!p.is_array() || p.size() < 2 || !finite(p[0]) || !finite(p[1])) continue;
      const double lng = p[0].get<double>(), lat = p[1].get<double>();
      // The first point seeds the bounds. Starting from the zeros, longitudes 10 to 12 would
      // become 0 to 12.
      if (count++ == 0) {
        minLng = maxLng = lng;
        minLat = maxLat = lat;
      }
      minLng = std::min(minLng, lng);
      maxLng = std::max(maxLng, lng);
      minLat = std::min(minLat, lat);
      maxLat = std::max(maxLat, lat);
    }
  }
  if (count < 3) return base::Errorf("$geoWithin $geometry needs a ring of at least three [lng, lat] points");
  return between(a, minLng, maxLng, minLat, maxLat);
}

base::Result<std::string> withinCmp(const json& value, const Axes& a) {
  // A key whose value has the wrong type is skipped, so {"$box": 5, "$geometry": {...}} uses the
  // geometry.
  auto box = value.find("$box");
  if (box != value.end() && box->is_array()) return boxCmp(*box, a);
  auto cs = value.find("$centerSphere");
  if (cs != value.end() && cs->is_array()) return sphereCmp(*cs, a);
  auto g = value.find("$geometry");
  if (g == value.end() || !g->is_object()) {
    return base::Errorf("$geoWithin supports $box, $centerSphere, or $geometry (a Polygon)");
  }
  return polygonCmp(*g, a);
}

}  // namespace

namespace detail {

base::Result<double> geoNum(const json& v, std::string_view name) {
  // The type test comes first because get<double> throws on a string or null.
  if (!v.is_number() || !std::isfinite(v.get<double>())) return base::Errorf("geo {} must be a number", name);
  return v.get<double>();
}

std::pair<double, double> bboxDeg(double metres, double lat) {
  // At latitude 60 the cosine is 0.5, so 1000 m spans about 0.00898 degrees of latitude and
  // 0.01797 of longitude.
  const double factor = std::max(kLeastCos, std::cos(std::numbers::pi * lat / 180));
  return {metres / kMetresPerDegree, metres / (factor * kMetresPerDegree)};
}

std::string sphereDistSQL(std::string_view lngExpr, std::string_view latExpr, double lng, double lat) {
  const std::string LNG(lngExpr), LAT(latExpr);
  // The space after each minus matters: a negative number written straight after it would form
  // "--", which starts an SQL comment.
  return "(2 * 6371008.8 * asin(sqrt(pow(sin(radians((" + LAT + ") - " + num(lat) + ") / 2), 2) + cos(radians(" +
         LAT + ")) * cos(radians(" + num(lat) + ")) * pow(sin(radians((" + LNG + ") - " + num(lng) +
         ") / 2), 2))))";
}

std::string boxSQL(std::string_view lngExpr, std::string_view latExpr, double lng, double lat, double metres) {
  const auto [dLat, dLng] = bboxDeg(metres, lat);
  return std::string(latExpr) + " BETWEEN " + num(lat - dLat) + " AND " + num(lat + dLat) + " AND " +
         std::string(lngExpr) + " BETWEEN " + num(lng - dLng) + " AND " + num(lng + dLng);
}

}  // namespace detail

base::Result<std::string> geoCmp(std::string_view field, std::string_view op, const json& value,
                                 const FilterCtx* ctx) {
  if (!value.is_object()) return base::Errorf("{} needs an object argument", op);
  const Axes a = axesOf(field, ctx);
  if (op == "$near") return nearCmp(value, a);
  return withinCmp(value, a);
}

std::string NearSortKey(const json& filter, const FilterCtx* ctx) {
  return detail::firstSortKey(filter, [ctx](const std::string& field, const json& val) -> std::string {
    // find gives end() on a value that is not an object, so a plain {"b": 5} needs no test of its
    // own.
    auto near = val.find("$near");
    if (near == val.end() || !near->is_object()) return "";
    const json* point = nearPoint(*near);
    if (point == nullptr || point->size() < 2) return "";
    auto lng = detail::geoNum((*point)[0], "lng");
    auto lat = detail::geoNum((*point)[1], "lat");
    if (!lng || !lat) return "";
    const Axes a = axesOf(field, ctx);
    return detail::sphereDistSQL(a.lng, a.lat, *lng, *lat);
  });
}

std::string coordExpr(std::string_view field, int index) {
  // TRY_CAST yields NULL for a coordinate such as "x", where CAST would fail the whole query.
  return "TRY_CAST(json_extract(doc, " + jpathWith(field, ".coordinates[" + std::to_string(index) + "]") +
         ") AS DOUBLE)";
}

}  // namespace kestrune::lake
