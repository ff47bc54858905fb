
/*
 * Checks the geo conditions both as text and by what they match. The GeoSQL tests compare exact
 * SQL, error messages and sort keys for small JSON filters. The GeoOnDuckDB fixture writes one set
 * of documents to two Parquet files, one with loc as the geo field and one without, and Run
 * expects the same ids from both. Distances computed by the database are compared with a separate
 * C++ haversine.
 */
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"
#include "engine/lake/read/geo_internal.h"
#include "engine/lake/testing/doc_member.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using nlohmann::json;

// Written out rather than built with coordExpr, so that a change in the text it gives fails these
// tests.
const std::string kLng = R"(TRY_CAST(json_extract(doc, '$."loc".coordinates[0]') AS DOUBLE))";
const std::string kLat = R"(TRY_CAST(json_extract(doc, '$."loc".coordinates[1]') AS DOUBLE))";

// Built by the function under test, so the text cases show where the distance is placed, not that
// its formula is right; the DuckDB tests check that.
std::string Dist(double lng, double lat) { return detail::sphereDistSQL(kLng, kLat, lng, lat); }

base::Result<std::string> Compile(std::string_view filter, const FilterCtx* ctx = nullptr) {
  return CompileFilter(json::parse(filter), ctx);
}

TEST(GeoSQL, Conditions) {
  const auto [dLat, dLng] = detail::bboxDeg(1000, 52.5);
  EXPECT_DOUBLE_EQ(dLat, 1000.0 / 111320);
  // The cosine of 52.5 degrees is about 0.609, far above the floor in bboxDeg, so the plain
  // formula holds here.
  EXPECT_DOUBLE_EQ(dLng, 1000.0 / (std::cos(52.5 * std::numbers::pi / 180) * 111320));
  // Latitude comes first in boxSQL, while the $box and polygon conditions below put longitude
  // first. The strings are compared exactly, so the order counts.
  const std::string box = kLat + " BETWEEN " + sqlNumber(52.5 - dLat) + " AND " + sqlNumber(52.5 + dLat) + " AND " +
                          kLng + " BETWEEN " + sqlNumber(13.4 - dLng) + " AND " + sqlNumber(13.4 + dLng);
  EXPECT_EQ(detail::boxSQL(kLng, kLat, 13.4, 52.5, 1000), box);
  struct Case {
    const char* filter;
    std::string sql;
  };
  // Several cases pin a fallback: a null $maxDistance gives way to maxMeters, a null $geometry to
  // coordinates, and a $box of 5 to $geometry. In the MultiPolygon the 7 and the point ["x", 9]
  // are skipped, and the five points left span longitude -4 to 3 and latitude 0 to 8.
  const Case cases[] = {
      {R"({"loc": {"$near": {"$geometry": {"type": "Point", "coordinates": [13.4, 52.5]}, "$maxDistance": 1000}}})",
       "(" + box + " AND " + Dist(13.4, 52.5) + " <= 1000)"},
      {R"({"loc": {"$near": {"$maxDistance": null, "maxMeters": 1000, "point": [13.4, 52.5]}}})",
       "(" + box + " AND " + Dist(13.4, 52.5) + " <= 1000)"},
      {R"({"loc": {"$near": {"point": [13.4, 52.5]}}})", "(" + kLng + " IS NOT NULL)"},
      {R"({"loc": {"$near": {"point": [13.4, 52.5], "minMeters": 50}}})",
       "(" + kLng + " IS NOT NULL AND " + Dist(13.4, 52.5) + " >= 50)"},
      {R"({"loc": {"$near": {"$geometry": null, "coordinates": [1, 2], "point": "x"}}})", "(" + kLng + " IS NOT NULL)"},
      {R"({"loc": {"$geoWithin": {"$box": [[10, 50], [9, 51]]}}})",
       "(" + kLng + " BETWEEN 9 AND 10 AND " + kLat + " BETWEEN 50 AND 51)"},
      {R"({"loc": {"$geoWithin": {"$box": 5, "$geometry": {"type": "Polygon", "coordinates":
           [[[1, 2], [3, 0], [2, 5], [1, 2]]]}}}})",
       "(" + kLng + " BETWEEN 1 AND 3 AND " + kLat + " BETWEEN 0 AND 5)"},
      {R"({"loc": {"$geoWithin": {"$geometry": {"type": "MultiPolygon", "coordinates":
           [[[[1, 2], [3, 0], [2, 5]]], 7, [[[-4, 1], ["x", 9], [0, 8]]]]}}}})",
       "(" + kLng + " BETWEEN -4 AND 3 AND " + kLat + " BETWEEN 0 AND 8)"},
      {R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 0.001]}}})",
       "(" + detail::boxSQL(kLng, kLat, 0, 0, 6378.137) + " AND " + Dist(0, 0) + " <= 6378.137)"},
  };
  for (const auto& c : cases) {
    auto got = Compile(c.filter);
    // ASSERT rather than EXPECT: the next line dereferences got, which is undefined when it holds
    // an error.
    ASSERT_TRUE(got.has_value()) << c.filter << ": " << got.error().Text();
    EXPECT_EQ(*got, c.sql) << c.filter;
  }
  FilterCtx ctx;
  // Only loc is served by the index columns; far must still be read from the document.
  ctx.GeoField = "loc";
  auto got = Compile(R"({"loc": {"$near": {"point": [1, 2]}}, "far": {"$near": {"point": [1, 2]}}})", &ctx);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // far comes before loc although the filter names it second, because nlohmann::json keeps object
  // keys sorted.
  EXPECT_EQ(*got, R"((TRY_CAST(json_extract(doc, '$."far".coordinates[0]') AS DOUBLE) IS NOT NULL) AND )"
                  "(geolng IS NOT NULL)");
}

TEST(GeoSQL, Errors) {
  const std::string needsPoint =
      "$near needs a point: { $geometry: { coordinates: [lng, lat] }, $maxDistance: metres } (or { "
      "point:[lng,lat], maxMeters })";
  struct Case {
    const char* within;  // the value of loc
    std::string message;
  };
  // The value is read in steps and the first failure is reported. In [[1, "x"], [2, 3]] the
  // longitudes 1 and 2 pass before "x" fails as the third number. A type of 3 is shown as ""
  // because it is not a string, and the polygon with ["a", "b"] has two usable points, one short
  // of three.
  const Case cases[] = {
      {R"({"$near": 5})", "$near needs an object argument"},
      {R"({"$geoWithin": [1]})", "$geoWithin needs an object argument"},
      {R"({"$near": {}})", needsPoint},
      {R"({"$near": {"coordinates": [13.4]}})", needsPoint},
      {R"({"$near": {"point": ["x", 1]}})", "geo lng must be a number"},
      {R"({"$near": {"point": [1, null]}})", "geo lat must be a number"},
      {R"({"$near": {"point": [1, 2], "maxMeters": "500"}})", "geo $maxDistance must be a number"},
      {R"({"$near": {"point": [1, 2], "minDistance": true}})", "geo $minDistance must be a number"},
      {R"({"$geoWithin": {"$box": []}})", "$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]"},
      {R"({"$geoWithin": {"$box": [[1, 2]]}})", "$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]"},
      {R"({"$geoWithin": {"$box": [[1, 2], [3]]}})", "$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]"},
      {R"({"$geoWithin": {"$box": [[1, "x"], [2, 3]]}})", "geo value must be a number"},
      {R"({"$geoWithin": {"$centerSphere": []}})", "$geoWithin $centerSphere needs [[lng,lat], radiusInRadians]"},
      {R"({"$geoWithin": {"$centerSphere": [[0, 0], "r"]}})", "geo radius must be a number"},
      {R"({"$geoWithin": {}})", "$geoWithin supports $box, $centerSphere, or $geometry (a Polygon)"},
      {R"({"$geoWithin": {"$geometry": {"type": "Point", "coordinates": [1, 2]}}})",
       R"($geoWithin $geometry supports Polygon and MultiPolygon, not "Point")"},
      {R"({"$geoWithin": {"$geometry": {"type": 3}}})", R"($geoWithin $geometry supports Polygon and MultiPolygon, not "")"},
      {R"({"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates": [[[1, 2], [3, 4], ["a", "b"]]]}}})",
       "$geoWithin $geometry needs a ring of at least three [lng, lat] points"},
  };
  for (const auto& c : cases) {
    auto got = CompileFilter(json{{"loc", json::parse(c.within)}}, nullptr);
    // The streamed text is evaluated only when the assertion fails, that is when got holds a
    // condition, so *got is valid there.
    ASSERT_FALSE(got.has_value()) << c.within << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.message) << c.within;
  }
}

TEST(GeoSQL, SortKey) {
  struct Case {
    const char* filter;
    std::string key;
  };
  // A $near inside $and gives a key, one inside $or or $not does not. An unusable $near, with a
  // text longitude or a single coordinate, is passed over and the next field supplies the key.
  const Case cases[] = {
      {R"({"$and": [{"a": 1}, {"loc": {"$near": {"point": [1, 2]}}}]})", Dist(1, 2)},
      {R"({"$or": [{"loc": {"$near": {"point": [1, 2]}}}]})", ""},
      {R"({"$not": {"loc": {"$near": {"point": [1, 2]}}}})", ""},
      {R"({"loc": {"$geoWithin": {"$box": [[1, 2], [3, 4]]}}})", ""},
      {R"({"a": {"$near": {"point": ["x", 2]}}, "loc": {"$near": {"coordinates": [3, 4]}}})", Dist(3, 4)},
      {R"({"a": {"$near": {"point": [1]}}, "b": 5, "loc": {"$near": {"$geometry": {"coordinates": [5, 6]}}}})",
       Dist(5, 6)},
      {R"({"a.": {"$near": {"point": [1, 2]}}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NearSortKey(json::parse(c.filter), nullptr), c.key) << c.filter;
  FilterCtx ctx;
  ctx.GeoField = "loc";
  // With loc as the geo field the key must use the index columns, as the condition does, so that
  // both work on the same file.
  EXPECT_EQ(NearSortKey(json::parse(R"({"loc": {"$near": {"point": [1, 2]}}})"), &ctx),
            detail::sphereDistSQL("geolng", "geolat", 1, 2));
}

// Haversine on the sphere of the mean earth radius.
double Haversine(double lng1, double lat1, double lng2, double lat2) {
  // The trigonometric functions take radians. For p2, 0.006 degrees due north of the centre, the
  // result is about 667 m.
  auto rad = [](double d) { return d * std::numbers::pi / 180; };
  const double a = std::pow(std::sin(rad(lat2 - lat1) / 2), 2) +
                   std::cos(rad(lat1)) * std::cos(rad(lat2)) * std::pow(std::sin(rad(lng2 - lng1) / 2), 2);
  return 2 * 6371008.8 * std::asin(std::sqrt(a));
}

// Index 0 of paths_ and ctxs_ stands for the plain file and index 1 for the one written with loc
// as its geo field. A condition must run on the file whose context compiled it.
class GeoOnDuckDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = duckexec::DB::Open({});
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    const double points[][2] = {
        {13.4, 52.5},      // p0: the centre
        {13.405, 52.5},    // p1: about 340 m east
        {13.4, 52.506},    // p2: about 667 m north
        {13.41, 52.505},   // p3: about 860 m
        {13.4, 52.51},     // p4: about 1112 m north, outside 1000
        {13.414, 52.5},    // p5: about 948 m east, inside by distance and box
        {13.4, 52.4955},   // p6: about 500 m south
        {179.999, 0},      // p7: near the date line
        {-179.999, 0},     // p8: just across it
        {0.5, 89.999},     // p9: near the pole
        {0.0, 0.0},        // p10: the origin
        {0.05, 0.0},       // p11: about 5566 m east of the origin
    };
    // The number in the id is also the index into where_, which lets a test find a row's
    // coordinates from its _id.
    for (std::size_t i = 0; i < std::size(points); ++i) {
      docs_.push_back({"p" + std::to_string(i), {{"loc", {{"coordinates", {points[i][0], points[i][1]}}}}}});
      where_.push_back({points[i][0], points[i][1]});
    }
    // Three documents without a usable point: loc is a string, loc is absent, and the longitude is
    // text. They must neither match a geo condition nor make the query fail.
    docs_.push_back({"q0", {{"loc", "nowhere"}}});
    docs_.push_back({"q1", json::object()});
    docs_.push_back({"q2", {{"loc", {{"coordinates", {"x", 1}}}}}});
    FilterCtx ix;
    ix.GeoField = "loc";
    // The casts give both list elements one type; a bare nullptr beside &ix would leave the loop's
    // list type undeducible.
    for (const FilterCtx* c : {static_cast<const FilterCtx*>(nullptr), static_cast<const FilterCtx*>(&ix)}) {
      const std::string path = dir_.Join(c ? "indexed.parquet" : "plain.parquet");
      auto w = testing::WriteMember(*db_, path, docs_, c);
      ASSERT_TRUE(w.has_value()) << w.error().Text();
      paths_.push_back(path);
    }
    ctxs_ = {FilterCtx{}, ix};
  }

  // The ids that the filter matches over both members, checked to agree.
  std::string Run(std::string_view filter, std::string_view order = "_id") {
    std::string first;
    for (std::size_t i = 0; i < 2; ++i) {
      auto cond = CompileFilter(json::parse(filter), &ctxs_[i]);
      EXPECT_TRUE(cond.has_value()) << filter << ": " << cond.error().Text();
      // ASSERT macros work only in functions returning void, so the early return is written by
      // hand after each EXPECT.
      if (!cond) return "";
      auto ids = testing::SelectIDs(*db_, paths_[i], *cond, order);
      EXPECT_TRUE(ids.has_value()) << filter << "\n" << *cond << "\n" << ids.error().Text();
      if (!ids) return "";
      // The plain file's ids become the reference; on the first pass the comparison below is
      // trivially true.
      if (i == 0) first = testing::Joined(*ids);
      EXPECT_EQ(testing::Joined(*ids), first) << filter << " differs over the index columns";
    }
    return first;
  }

  // Declared before db_ and so destroyed after it: the database is gone before the directory
  // holding the files it reads.
  zelt::testkit::TempDir dir_{"lake-geo"};
  std::unique_ptr<duckexec::DB> db_;
  std::vector<testing::Doc> docs_;
  // Longitude and latitude of the p documents; the q documents have no entry.
  std::vector<std::pair<double, double>> where_;
  std::vector<std::string> paths_;
  std::vector<FilterCtx> ctxs_;
};

TEST_F(GeoOnDuckDB, NearReturnsTheInRangeDocumentsNearestFirst) {
  const char* filter = R"({"loc": {"$near": {"$geometry": {"coordinates": [13.4, 52.5]}, "$maxDistance": 1000}}})";
  for (std::size_t i = 0; i < 2; ++i) {
    auto cond = CompileFilter(json::parse(filter), &ctxs_[i]);
    ASSERT_TRUE(cond.has_value()) << cond.error().Text();
    const std::string key = NearSortKey(json::parse(filter), &ctxs_[i]);
    // The sort key is selected as d, so one query shows both the order of the rows and the
    // distance behind it.
    auto out = db_->QueryString("SELECT _id, " + key + " AS d FROM read_parquet(" + SqlLiteral(paths_[i]) +
                                    ") WHERE " + *cond + " ORDER BY d NULLS LAST",
                                true);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    std::string ids;
    // Below every distance, so the first row, p0 at 0 m, passes the order check.
    double last = -1;
    for (const auto& row : json::parse(*out)) {
      const std::string id = row["_id"];
      ids += (ids.empty() ? "" : " ") + id;
      // Drops the letter, so "p6" reads where_[6].
      const auto [lng, lat] = where_[std::stoul(id.substr(1))];
      const double want = Haversine(lng, lat, 13.4, 52.5);
      EXPECT_NEAR(row["d"].get<double>(), want, 1e-6) << id;
      EXPECT_LE(want, 1000) << id;
      EXPECT_GE(want, last) << id;
      last = want;
    }
    // p4 is missing: at about 1112 m it lies beyond the 1000 m cap.
    EXPECT_EQ(ids, "p0 p1 p6 p2 p3 p5");
  }
  // Run sorts by _id, not by distance. The 400 m minimum removes p0 at 0 m and p1 at about 340 m.
  EXPECT_EQ(Run(R"({"loc": {"$near": {"point": [13.4, 52.5], "maxMeters": 1000, "minMeters": 400}}})"), "p2 p3 p5 p6");
  // With no cap each document that has a point matches, however far away, and the q documents drop
  // out. The ids sort as text, hence p10 before p2.
  EXPECT_EQ(Run(R"({"loc": {"$near": {"point": [0, 0]}}})"), "p0 p1 p10 p11 p2 p3 p4 p5 p6 p7 p8 p9");
}

TEST_F(GeoOnDuckDB, BoxesSpheresAndPolygons) {
  // The same box three times, given by different pairs of opposite corners. p3 and p5 lie east of
  // 13.406 and p4 north of 52.507.
  EXPECT_EQ(Run(R"({"loc": {"$geoWithin": {"$box": [[13.39, 52.49], [13.406, 52.507]]}}})"), "p0 p1 p2 p6");
  EXPECT_EQ(Run(R"({"loc": {"$geoWithin": {"$box": [[13.406, 52.507], [13.39, 52.49]]}}})"), "p0 p1 p2 p6");
  EXPECT_EQ(Run(R"({"loc": {"$geoWithin": {"$box": [[13.39, 52.507], [13.406, 52.49]]}}})"), "p0 p1 p2 p6");
  // p11 is 5560 m from the origin; a radian is 6378137 m: 0.000871 gives
  // 5555 m, 0.000873 gives 5568 m.
  EXPECT_EQ(Run(R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 0.000871]}}})"), "p10");
  EXPECT_EQ(Run(R"({"loc": {"$geoWithin": {"$centerSphere": [[0, 0], 0.000873]}}})"), "p10 p11");
  // A triangle is taken as its bounding box: p5 lies outside the triangle's
  // edge but inside its box.
  EXPECT_EQ(Run(R"({"loc": {"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates":
                   [[[13.39, 52.49], [13.42, 52.49], [13.39, 52.507], [13.39, 52.49]]]}}}})"),
            "p0 p1 p2 p3 p5 p6");
  // Boxes do not wrap at the date line.
  EXPECT_EQ(Run(R"({"loc": {"$near": {"point": [179.9995, 0], "maxMeters": 1000}}})"), "p7");
}

TEST_F(GeoOnDuckDB, PoleBoxUsesTheLeastCosine) {
  // The cosine is about 0.00017 at 89.99 degrees and practically zero at 90, so both latitudes hit
  // the floor of 0.01 and get the same longitude span.
  for (double lat : {89.99, 90.0}) {
    const auto [dLat, dLng] = detail::bboxDeg(1000, lat);
    EXPECT_DOUBLE_EQ(dLat, 1000.0 / 111320);
    EXPECT_DOUBLE_EQ(dLng, 1000.0 / (0.01 * 111320));
    EXPECT_NEAR(dLng, 0.898, 0.001);
  }
  // p9 at longitude 0.5 is 0.5 degrees east of the box centre 0 yet only
  // about 1 m away; the box of 0.898 degrees takes it in.
  EXPECT_EQ(Run(R"({"loc": {"$near": {"point": [0, 89.999], "maxMeters": 1000}}})"), "p9");
  // From the pole itself p9 is 111 m away, but 1 degree of longitude off
  // the centre 1.5 is outside the box.
  EXPECT_EQ(Run(R"({"loc": {"$near": {"point": [1.5, 90], "maxMeters": 1000}}})"), "");
}

}  // namespace
}  // namespace kestrune::lake
