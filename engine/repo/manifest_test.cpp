/*
 * Compares whole manifest texts byte for byte, so a change in key order, spacing, escaping or
 * number form shows up. The main test collects pairs of entry and expected text, then encodes each
 * entry in one loop at the end. The other tests cover Extra values that must be refused, the
 * compaction of raw JSON on its own, and the schema text.
 */
#include "engine/repo/manifest.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/repo/repo_internal.h"

namespace kestrune::repo {
namespace {

using json = nlohmann::json;

TableEntry Entry(std::string name) {
  TableEntry e;
  e.Name = std::move(name);
  // The list is present but empty, which encodes as []. A case that wants null has to reset it.
  e.Members = std::vector<std::string>{};
  return e;
}

TEST(Manifest, EncodesByteForByte) {
  struct Case {
    std::string what;
    TableEntry entry;
    std::string want;
  };
  std::vector<Case> cases;

  cases.push_back({"empty member list", Entry("t.table"),
                   "{\n \"lirsoTable\": 1,\n \"members\": [],\n \"name\": \"t.table\"\n}"});

  {
    TableEntry e = Entry("t.table");
    e.Members.reset();
    e.Extra["aliasFor"] = "\"u.table\"";
    cases.push_back({"no member list", e,
                     "{\n \"aliasFor\": \"u.table\",\n \"lirsoTable\": 1,\n \"members\": null,\n"
                     " \"name\": \"t.table\"\n}"});
  }

  {
    TableEntry e = Entry("lab.sales.table");
    e.Members = std::vector<std::string>{"aa", "bb"};
    // The columns are given as y, x and come back as x, y. The values sit on both sides of the
    // switch to exponents: 0.000001 and 123456789 stay fixed, 1e-7 and 1e21 do not.
    e.Stats = NumStats{{"aa", {{"y", {0.000001, 123456789}}, {"x", {1e-7, 1e21}}}}};
    e.StrStats = TextStats{{"aa", {{"s", {"<a>", "b&c"}}}}};
    e.Schema = {{"id", "BIGINT"}, {"name", "VARCHAR(16)"}};
    e.Compacted = true;
    e.Indexes = {"a"};
    e.IxText = {"b"};
    e.TextIndex = {"c"};
    // A marker of false is written out, yet both statistics keys stay in the expected text.
    e.Encrypted = json(false);
    // Raw text keeps its own order, b before a, and the trailing zero of 1.50. Only the spacing
    // changes.
    e.Extra["zeta"] = "{ \"b\" : 1.50,\n \"a\" : [ ] }";
    e.Extra["aliasFor"] = "\"x.table\"";
    // The entry's own name wins, so "other" must not appear in the output.
    e.Extra["name"] = "\"other\"";
    cases.push_back({"every key", e, R"js({
 "aliasFor": "x.table",
 "compacted": true,
 "encrypted": false,
 "indexes": [
  "a"
 ],
 "ixText": [
  "b"
 ],
 "lirsoTable": 1,
 "members": [
  "aa",
  "bb"
 ],
 "name": "lab.sales.table",
 "schema": [
  {
   "name": "id",
   "type": "BIGINT"
  },
  {
   "name": "name",
   "type": "VARCHAR(16)"
  }
 ],
 "stats": {
  "aa": {
   "x": [
    1e-7,
    1e+21
   ],
   "y": [
    0.000001,
    123456789
   ]
  }
 },
 "strStats": {
  "aa": {
   "s": [
    "\u003ca\u003e",
    "b\u0026c"
   ]
  }
 },
 "textIndex": [
  "c"
 ],
 "zeta": {
  "b": 1.50,
  "a": []
 }
})js"});
  }

  {
    TableEntry e = Entry("q\"\\\n\t\x01<>&\u2028\u2029\xff.table");
    cases.push_back(
        {"escapes", e,
         "{\n \"lirsoTable\": 1,\n \"members\": [],\n \"name\": "
         "\"q\\\"\\\\\\n\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\\ufffd.table\"\n}"});
  }

  {
    TableEntry e = Entry("t.table");
    // Presence decides, not content: an empty map is written as {}, as is a member without
    // columns.
    e.Stats = NumStats{};
    e.StrStats = TextStats{{"m", {}}};
    cases.push_back({"statistics present but empty", e,
                     "{\n \"lirsoTable\": 1,\n \"members\": [],\n \"name\": \"t.table\",\n"
                     " \"stats\": {},\n \"strStats\": {\n  \"m\": {}\n }\n}"});
  }

  {
    TableEntry e = Entry("t.table");
    // One bad number among two removes "stats" as a whole, while "strStats" is still written.
    e.Stats = NumStats{{"m", {{"x", {0.5, std::numeric_limits<double>::quiet_NaN()}}}}};
    e.StrStats = TextStats{{"m", {{"x", {"a", "b"}}}}};
    cases.push_back({"a statistic that is not a number drops only its key", e,
                     "{\n \"lirsoTable\": 1,\n \"members\": [],\n \"name\": \"t.table\",\n"
                     " \"strStats\": {\n  \"m\": {\n   \"x\": [\n    \"a\",\n    \"b\"\n   ]\n  }\n"
                     " }\n}"});
  }

  // Two kinds of marker count as encrypted: true and an object. The object's keys are given as mk,
  // k and expected sorted as k, mk.
  const std::pair<json, std::string> markers[] = {
      {json(true), "true"},
      {json{{"mk", "0123456789abcdef"}, {"k", "d3JhcA=="}},
       "{\n  \"k\": \"d3JhcA==\",\n  \"mk\": \"0123456789abcdef\"\n }"},
  };
  for (const auto& [marker, text] : markers) {
    TableEntry e = Entry("t.table");
    e.Stats = NumStats{{"m", {{"x", {1, 2}}}}};
    e.StrStats = TextStats{{"m", {{"x", {"a", "b"}}}}};
    e.Extra["stats"] = "{}";
    // This text would fail compaction. The case succeeds because the key is removed before raw
    // values are read.
    e.Extra["strStats"] = "not even JSON";
    e.Encrypted = marker;
    cases.push_back({"encrypted " + marker.dump(), e,
                     "{\n \"encrypted\": " + text +
                         ",\n \"lirsoTable\": 1,\n \"members\": [],\n \"name\": \"t.table\"\n}"});
  }

  {
    TableEntry e = Entry("t.table");
    // The optional holds a value here, but that value is JSON null, so no "encrypted" key is
    // written.
    e.Encrypted = json(nullptr);
    // The blanks outside the quotes are dropped, and the characters inside are escaped as they are
    // in encoded fields.
    e.Extra["x"] = " \"a<b\u2028\" ";
    cases.push_back({"a null marker is no marker; raw strings are escaped", e,
                     "{\n \"lirsoTable\": 1,\n \"members\": [],\n \"name\": \"t.table\",\n"
                     " \"x\": \"a\\u003cb\\u2028\"\n}"});
  }

  for (const Case& c : cases) {
    auto got = EncodeManifest(c.entry);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.what;
    // A second run on the same entry must give the same bytes.
    auto again = EncodeManifest(c.entry);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got) << c.what;
  }
}

TEST(Manifest, AnExtraValueThatIsNotJSONFails) {
  // The inputs are, in order, empty text, an unclosed object, a trailing comma, single quotes, two
  // values in a row, and a string with a byte that is not UTF-8.
  for (std::string raw : {"", "{", "[1,]", "'x'", "1 2", "\"\xff\""}) {
    TableEntry e = Entry("t.table");
    e.Extra["bad"] = raw;
    auto got = EncodeManifest(e);
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().Text(), "manifest key \"bad\": invalid JSON");
  }
}

TEST(Manifest, CompactRawJSONKeepsOrderAndNumberForms) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {" [1, 2.0 ,\"a b\"] ", R"([1,2.0,"a b"])"},
      {"{\"z\":1e2,\n\t\"a\":-0}", R"({"z":1e2,"a":-0})"},
      {R"("\u003c< \" >&")", R"("\u003c\u003c \" \u003e\u0026")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\"", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    auto got = CompactRawJSON(c.raw);
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(Manifest, SchemaText) {
  EXPECT_EQ(SchemaText({{"id", "BIGINT"}, {"name", "VARCHAR"}}), "id BIGINT, name VARCHAR");
  // Without columns the text is empty, with no stray separator.
  EXPECT_EQ(SchemaText({}), "");
}

}  // namespace
}  // namespace kestrune::repo
