// Field names and values full of SQL and JSON-path syntax reach DuckDB only
// as data: every operator finds exactly the document that holds them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/geo_internal.h"
#include "engine/lake/testing/doc_member.h"
#include "engine/lake/read/vector_internal.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using nlohmann::json;

// The position in this list is part of the test data: entry i gives document id "d" plus i,
// longitude 10 + i and number i, and the text search test picks entries 0 and 4 by index. Entries
// must differ by more than letter case, because the filters include a case-insensitive pattern and
// expect one match. They must hold no dot either, since "obj." + h is read as a dotted path.
const std::vector<std::string> kHostile = {
    "it's",
    R"(say "hi")",
    R"(back\slash)",
    "semi;colon -- comment",
    R"('); DROP TABLE t; --)",
    R"(\"'\\'")",
    "tab\tnew\nline",
    "<a&b> \u00e9\u2028",
    "ctl\x01\x1f\x7f",
};

// A regular expression matching exactly s.
std::string Literally(const std::string& s) {
  // The anchors stop the pattern from matching a longer value that merely contains s.
  std::string out = "^";
  for (char c : s) {
    // Metacharacters get a backslash, so '); DROP TABLE t; -- becomes ^'\); DROP TABLE t; --$.
    // Left bare, its closing parenthesis would be unbalanced and the pattern invalid.
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

// Document i holds hostile string i as a field name and as values, at the
// top, nested, in lists and in list elements.
std::vector<testing::Doc> HostileDocs() {
  std::vector<testing::Doc> docs;
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    const std::string& h = kHostile[i];
    // Neighbouring documents lie one degree of longitude apart, about 71 km at latitude 50, so a
    // $near limit of 10 metres can reach just one of them.
    json body = {{h, h},
                 {"val", h},
                 {"obj", {{h, h}}},
                 {"list", json::array({h, "other"})},
                 {"items", json::array({{{h, h}}})},
                 {"num", json{{h, static_cast<double>(i)}}},
                 {"geo", {{h, {{"coordinates", {10.0 + static_cast<double>(i), 50.0}}}}}},
                 {"vec", {{h, {1.0, static_cast<double>(i)}}}}};
    docs.push_back({"d" + std::to_string(i), body});
  }
  return docs;
}

// The filters for hostile string h, each expected to match only its
// document: %h is h as a JSON string, %o %n %g %v the paths obj.h, num.h,
// geo.h and vec.h, %r a pattern matching h, %i the document's number and %x
// its longitude.
const char* const kFilters[] = {
    R"({%h: %h})",
    R"({%h: {"$eq": %h}})",
    R"({%h: {"$gte": %h, "$lte": %h}})",
    R"({%h: {"$in": [%h, "zzz"]}})",
    R"({%h: {"$regex": %r}})",
    R"({%h: {"$regex": %r, "$options": "i"}})",
    R"({%h: {"$exists": true}})",
    R"({%h: {"$type": "string"}})",
    R"({"val": %h})",
    R"({"val": {"$in": [%h]}})",
    R"({"val": {"$nin": ["other"]}, %o: %h})",
    R"({%o: {"$ne": "nothing"}, "val": %h})",
    R"({"list": %h})",
    R"({"list": {"$all": [%h, "other"]}})",
    R"({"list": {"$in": [%h]}})",
    R"({"list": {"$contains": %h}})",
    R"({"items": {"$elemMatch": {%h: %h}}})",
    R"({"items": {"$elemMatch": {%h: {"$in": [%h]}}}})",
    R"({"items": {"$elemMatch": {%h: {"$gte": %h, "$exists": true}}}})",
    R"({%n: %i})",
    R"({%n: {"$in": [%i]}})",
    R"({%n: {"$gte": %i, "$lte": %i}})",
    R"({%g: {"$near": {"point": [%x, 50], "maxMeters": 10}}})",
    R"({%g: {"$geoWithin": {"$box": [[%x, 49], [%x, 51]]}}})",
    R"({%v: {"$similar": [1, 2]}})",
    R"({"$and": [{%h: %h}, {"$or": [{"val": %h}, {"val": "x"}]}]})",
};

json FilterFor(std::string_view tmpl, const std::string& h, std::size_t i) {
  // Dumping through the JSON library adds the quotes and escapes, so h stays a single string token
  // whatever it contains.
  auto str = [](const std::string& s) { return json(s).dump(); };
  std::string out;
  for (std::size_t at = 0; at < tmpl.size(); ++at) {
    if (tmpl[at] != '%') {
      out += tmpl[at];
      continue;
    }
    // The index moves past the percent sign to the letter that selects the substitution. A
    // template must therefore never end in a percent sign, and a letter without a case here would
    // vanish from the output. For i = 0, {%n: %i} becomes {"num.it's": 0}.
    switch (tmpl[++at]) {
      case 'h': out += str(h); break;
      case 'o': out += str("obj." + h); break;
      case 'n': out += str("num." + h); break;
      case 'g': out += str("geo." + h); break;
      case 'v': out += str("vec." + h); break;
      case 'r': out += str(Literally(h)); break;
      case 'i': out += std::to_string(i); break;
      case 'x': out += std::to_string(10 + i); break;
    }
  }
  return json::parse(out);
}

class HostileNames : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can dereference db_
  // without a check.
  void SetUp() override {
    auto db = duckexec::DB::Open({});
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }

  void RunAll(const FilterCtx* ctx, const std::string& path) {
    // The file is written with the same context that later compiles the filters, so both sides
    // agree on which index columns exist.
    auto w = testing::WriteMember(*db_, path, HostileDocs(), ctx);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    for (std::size_t i = 0; i < kHostile.size(); ++i) {
      for (const char* tmpl : kFilters) {
        const json f = FilterFor(tmpl, kHostile[i], i);
        auto cond = CompileFilter(f, ctx);
        ASSERT_TRUE(cond.has_value()) << f.dump() << ": " << cond.error().Text();
        auto ids = testing::SelectIDs(*db_, path, *cond);
        ASSERT_TRUE(ids.has_value()) << f.dump() << "\n" << *cond << "\n" << ids.error().Text();
        // The whole list of ids is compared, so an extra match fails just as a missing one does.
        // For $similar the query vector is the same for each document, which leaves the field path
        // alone to pick the right one.
        EXPECT_EQ(testing::Joined(*ids), "d" + std::to_string(i)) << f.dump() << "\n" << *cond;
      }
      // The sort keys are as safe: they run, and rank document i first.
      const std::string h = kHostile[i];
      // No distance limit is given, as this filter only supplies the point to sort by. Field geo.h
      // exists in document i alone.
      const json near = {{"geo." + h, {{"$near", {{"point", {10.0 + static_cast<double>(i), 50.0}}}}}}};
      const json sim = {{"vec." + h, {{"$similar", {1.0, static_cast<double>(i)}}}}};
      for (const std::string& key : {NearSortKey(near, ctx), VecSortKey(sim)}) {
        ASSERT_FALSE(key.empty());
        // The condition TRUE keeps all documents in the result. Those without the field have no
        // distance to sort by, so NULLS LAST puts them behind document i, and _id settles their
        // order.
        auto ids = testing::SelectIDs(*db_, path, "TRUE", key + " NULLS LAST, _id");
        ASSERT_TRUE(ids.has_value()) << key << "\n" << ids.error().Text();
        EXPECT_EQ(ids->front(), "d" + std::to_string(i)) << key;
      }
    }
  }

  // Members are destroyed in reverse order, so the database goes away before the directory that
  // holds its files.
  zelt::testkit::TempDir dir_{"lake-quote"};
  std::unique_ptr<duckexec::DB> db_;
};

TEST_F(HostileNames, FromTheDocument) { RunAll(nullptr, dir_.Join("plain.parquet")); }

TEST_F(HostileNames, FromTheIndexColumns) {
  FilterCtx ctx;
  ctx.IDColumn = true;
  ctx.IxArr = {"list"};
  ctx.IxText = {"val"};
  for (const auto& h : kHostile) {
    // The hostile strings become names of indexed fields here, so they also pass through the code
    // that derives column names. Paths under obj and vec stay out of these lists.
    ctx.IxText.push_back(h);
    ctx.IxNum.push_back("num." + h);
  }
  // GeoField holds a single path, so only the filters for entry 0 name the declared geo field; the
  // other entries query undeclared ones.
  ctx.GeoField = "geo." + kHostile[0];
  RunAll(&ctx, dir_.Join("indexed.parquet"));
}

TEST_F(HostileNames, TextSearchOverHostileFields) {
  FilterCtx ctx;
  // Documents 0 and 4 each have just one of these two fields, so the search must also work where
  // the other is absent.
  ctx.TextIndex = {kHostile[0], kHostile[4]};
  for (bool col : {false, true}) {
    // The flag is set before the file is written, so the second round both stores the text column
    // and searches it.
    ctx.TextCol = col;
    const std::string p = dir_.Join(col ? "text-col.parquet" : "text.parquet");
    ASSERT_TRUE(testing::WriteMember(*db_, p, HostileDocs(), &ctx).has_value());
    // The case differs from the stored values on purpose: IT'S must find it's in document 0, and
    // '); drop must find the DROP TABLE string in document 4.
    for (const char* search : {"IT'S", "'); drop"}) {
      auto cond = CompileFilter(json{{"$text", search}}, &ctx);
      ASSERT_TRUE(cond.has_value()) << cond.error().Text();
      auto ids = testing::SelectIDs(*db_, p, *cond);
      ASSERT_TRUE(ids.has_value()) << *cond << "\n" << ids.error().Text();
      EXPECT_EQ(testing::Joined(*ids), std::string(search) == "IT'S" ? "d0" : "d4") << *cond;
    }
  }
}

}  // namespace
}  // namespace kestrune::lake
