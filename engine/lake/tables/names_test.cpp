/*
 * Pins down how table names become stripe, view and schema names, how shell patterns match, and
 * how manifests are read and rebuilt. These are plain tests that need no store: most run a list of
 * cases through one function and compare the results. The last one ties two routes together, since
 * the object built straight from an entry has to equal what the entry's encoded manifest decodes
 * to.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/tables/table_manifest.h"
#include "engine/lake/tables/table_manifest_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/table_names_internal.h"
#include "engine/lake/tables/views.h"
#include "engine/lake/tables/views_internal.h"

namespace kestrune::lake {
namespace {

TEST(Names, TableStripeAndIdentifierNames) {
  // A "main." prefix is dropped but another prefix such as "crm." stays, and a suffix is added
  // only where none is present. StripeOf cuts at the first "__lane__", so
  // "sales__lane__a__lane__b" gives "sales"; with nothing before the marker, or no marker, the
  // result is empty.
  struct Case {
    std::string got, want;
  } cases[] = {
      {TableName("sales"), "sales.table"},
      {TableName("main.sales"), "sales.table"},
      {TableName("notes.collection"), "notes.collection"},
      {TableName("crm.orders.table"), "crm.orders.table"},
      {CollectionName("notes"), "notes.collection"},
      {CollectionName("main.notes.collection"), "notes.collection"},
      {lastIdent("crm.\"Sales\""), "Sales"},
      {lastIdent("\"orders\""), "orders"},
      {lastIdent("a.b.c"), "c"},
      {StripeTableName("sales", "east-1", 3), "sales__lane__east_1__3"},
      {StripeTableName("sales", "a.b c", 0), "sales__lane__a_b_c__0"},
      {StripeOf("sales__lane__east_1__3.table"), "sales"},
      {StripeOf("sales__lane__a__lane__b"), "sales"},
      {StripeOf("__lane__x"), ""},
      {StripeOf("sales.table"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Names, ViewNamesAndReferences) {
  // The view name flattens the dots into underscores, whereas the reference quotes schema and
  // table separately. "main" is not treated as a schema, though it stays in the view name, and
  // ".collection" shows in the view name but not in the reference. The last two rows are not
  // bindable because their final part turns into nothing but underscores.
  struct Case {
    const char* name;
    const char* view;
    const char* schema;
    const char* ref;
    bool bindable;
  } cases[] = {
      {"crm.orders.table", "crm_orders", "crm", "\"crm\".\"orders\"", true},
      {"sales.table", "sales", "", "\"sales\"", true},
      {"notes.collection", "notes_collection", "", "\"notes\"", true},
      {"main.sales.table", "main_sales", "", "\"sales\"", true},
      {"my-lab.q1 sales.table", "my_lab_q1_sales", "my_lab", "\"my_lab\".\"q1_sales\"", true},
      {"%%.table", "__", "", "\"__\"", false},
      {"crm.--.table", "crm___", "crm", "\"crm\".\"__\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ViewNameOf(c.name), c.view);
    EXPECT_EQ(SchemaOf(c.name), c.schema);
    EXPECT_EQ(ViewRefOf(c.name), c.ref);
    EXPECT_EQ(HasBindableName(c.name), c.bindable);
  }
  // A name without a schema gets no alias, and the answer is an empty string instead of a
  // statement.
  EXPECT_EQ(QualifiedAliasStmt("sales.table"), "");
  EXPECT_EQ(QualifiedAliasStmt("crm.orders.table"),
            "CREATE OR REPLACE VIEW \"lirso_compat\".\"crm_orders\" AS SELECT * FROM \"crm\".\"orders\";");
  // The result is sorted and free of duplicates whatever the input order: x, crm, crm becomes crm,
  // x. A table without a schema adds nothing.
  EXPECT_EQ(SchemaStmtsFor({"x.b.table", "sales.table", "crm.a.table", "crm.b.table"}),
            (std::vector<std::string>{"CREATE SCHEMA IF NOT EXISTS \"crm\";", "CREATE SCHEMA IF NOT EXISTS \"x\";"}));
}

TEST(Names, ShellPatterns) {
  // The pattern must cover the whole name, and neither * nor ? matches a slash. In "*a*b" against
  // "xaxxb" the second star takes "xx"; with "xaxxbc" a final c is left over, so it fails. An
  // unclosed bracket, a "]" straight after "[" and a trailing backslash are malformed.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"sales__lane__*", "sales__lane__a__0.table", true},
      {"sales__lane__*", "sales.table", false},
      {"*.table", "a/b.table", false},
      {"s?les.table", "sales.table", true},
      {"s?les.table", "s/les.table", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[\\]]x", "]x", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxbc", false},
      {"[a-", "a", false},
      {"[]a]", "a", false},
      {"ab\\", "ab", false},
      // Malformed anywhere matches nothing, even when the start already fails.
      {"x[", "ab", false},
  };
  for (const auto& c : cases) {
    // The pattern and name are printed because the loop goes on after a mismatch and the bare
    // result would not tell the rows apart.
    EXPECT_EQ(detail::shellMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

TEST(Manifests, ParseKeepsOnlyValidTables) {
  const std::string h(64, 'a');
  // Valid means a lirsoTable of 1 plus something to read from: a non-empty member list, an alias
  // or a union. Unknown keys such as "future" are tolerated, but a members value of the wrong type
  // rejects the whole manifest.
  struct Case {
    std::string json;
    bool valid;
  } cases[] = {
      {R"({"lirsoTable":1,"name":"t","members":[")" + h + R"("]})", true},
      {R"({"lirsoTable":1,"aliasFor":"t.table"})", true},
      {R"({"lirsoTable":1,"unionOf":"t__lane__*","future":{"x":1}})", true},
      {R"({"lirsoTable":2,"members":[")" + h + R"("]})", false},
      {R"({"lirsoTable":1,"name":"t","members":[]})", false},
      {R"({"lirsoTable":1,"name":"t","members":null})", false},
      {R"({"name":"t","members":[")" + h + R"("]})", false},
      {R"({"lirsoTable":1,"members":"not a list"})", false},
      {R"([1])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseManifest(c.json).has_value(), c.valid) << c.json;

  // The members "a" and "b" are accepted, so parsing does not check that they look like hashes.
  // Empty aliasFor and unionOf do no harm beside a member list.
  auto m = ParseManifest(R"({"lirsoTable":1,"name":"t","members":["a","b"],"stats":{"a":{"x":[1,2]}},)"
                         R"("strStats":{"b":{"s":["p","q"]}},"schema":[{"name":"x","type":"BIGINT"}],)"
                         R"("compacted":true,"encrypted":{"mk":"id","k":"w"},"aliasFor":"","unionOf":""})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->Stats.at("a").at("x"), (std::vector<double>{1, 2}));
  EXPECT_EQ(m->StrStats.at("b").at("s"), (std::vector<std::string>{"p", "q"}));
  // Fatal on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(m->Schema.size(), 1u);
  EXPECT_EQ(m->Schema[0].Type, "BIGINT");
  EXPECT_TRUE(m->Compacted);
  EXPECT_EQ(m->Encrypted.at("mk"), "id");
}

TEST(Manifests, ExtrasKeepEveryKeyARewriteDoesNotSet) {
  const auto raw = nlohmann::json::parse(
      R"({"lirsoTable":1,"name":"t","members":[],"stats":{},"strStats":{},"schema":[],"compacted":false,)"
      R"("indexes":[],"textIndex":[],"encrypted":true,"aliasFor":"x.table","unionOf":"y*","merge":"field",)"
      R"("ixArr":["a<b"]})");
  EXPECT_EQ(extrasFrom(raw), (std::map<std::string, std::string>{{"aliasFor", "\"x.table\""},
                                                                  {"ixArr", "[\"a\\u003cb\"]"},
                                                                  {"merge", "\"field\""},
                                                                  {"unionOf", "\"y*\""}}));
}

TEST(Manifests, TheObjectOfAnEntryIsWhatItsBlobDecodesTo) {
  // Every case starts from the same full entry and changes only what it is about, so a failure
  // points at that change.
  const auto entry = [](const std::function<void(repo::TableEntry&)>& change) {
    repo::TableEntry e;
    e.Name = "notes.collection";
    e.Members = std::vector<std::string>{"m1", "m2"};
    e.Stats = repo::NumStats{{"m1", {{"_ts", {1766000000123.0, 1766000000999.0}}, {"n", {-0.5, 2.25e-7}}}}};
    // Markup characters, quotes and a non-ASCII letter are included because these are where an
    // encoder's escaping could alter the text.
    e.StrStats = repo::TextStats{{"m2", {{"doc", {"{\"a\":\"<x>\"}", "{\"b\":\"\u00e9\"}"}}}}};
    e.Schema = {{"_id", "VARCHAR"}, {"doc", "VARCHAR"}};
    change(e);
    return e;
  };
  const struct Case {
    const char* name;
    repo::TableEntry e;
  } cases[] = {
      {"plain", entry([](repo::TableEntry&) {})},
      {"indexed and compacted", entry([](repo::TableEntry& e) {
         e.Compacted = true;
         e.Indexes = {"price"};
         e.IxText = {"tag"};
         e.TextIndex = {"body"};
       })},
      {"extras, one shadowed by a key the entry sets",
       entry([](repo::TableEntry& e) {
         // The spaces around "field" show that an extra is compared as a parsed value and not as
         // raw text. The members extra must lose to the entry's own list.
         e.Extra = {{"merge", R"( "field" )"}, {"ixArr", R"(["a<b"])"}, {"members", R"(["x"])"}};
       })},
      {"members null, no statistics", entry([](repo::TableEntry& e) {
         e.Members.reset();
         e.Stats.reset();
         e.StrStats.reset();
         e.Schema.clear();
       })},
      {"a statistic that is not finite leaves the statistics to the extras",
       entry([](repo::TableEntry& e) {
         (*e.Stats)["m1"]["n"][0] = std::numeric_limits<double>::infinity();
         // JSON has no way to write infinity, so the entry's own numbers cannot be encoded and the
         // extra's stats are used.
         e.Extra = {{"stats", R"({"m9":{"n":[1,2]}})"}};
       })},
      {"encrypted drops the bounds from either source",
       entry([](repo::TableEntry& e) {
         e.Encrypted = nlohmann::json{{"mk", "id"}, {"k", "w"}};
         e.Extra = {{"strStats", "{}"}, {"base", R"("m1")"}};
       })},
      {"encrypted false keeps them", entry([](repo::TableEntry& e) { e.Encrypted = false; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = repo::EncodeManifest(c.e);
    ASSERT_TRUE(text) << text.error().Text();
    const auto decoded = nlohmann::json::parse(*text);
    const auto built = manifestObject(c.e);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, decoded);
    // The JSON library treats an integer and an equal floating-point number as the same value, so
    // the written text is compared too. The fallbacks differ so that two failed encodings do not
    // pass as equal.
    EXPECT_EQ(base::GoJSON(*built).value_or("?"), base::GoJSON(decoded).value_or("!"));
  }

  // Text the encoding would replace is left to the blob.
  repo::TableEntry bad = entry([](repo::TableEntry& e) { e.Members->push_back("m\xff"); });
  // A byte of 0xff never occurs in valid UTF-8, so the object could not match the blob; no object
  // is returned in that case.
  EXPECT_FALSE(manifestObject(bad));
}

}  // namespace
}  // namespace kestrune::lake
