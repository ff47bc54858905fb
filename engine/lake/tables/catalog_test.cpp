/*
 * Checks how the listing turns a repository's heads into tables, and how the merging and union
 * steps behave on their own. The Listing tests write heads through the fixture, as raw manifest
 * text or as committed entries, then compare the catalogue calls with results worked out by hand.
 * The order of writing matters where one name gets two heads, because the listing gives the newest
 * first and the merge takes its schema from that one. The last two tests build their manifests in
 * memory and use no repository, the union one passing a lambda in place of the listing.
 */
#include "engine/lake/tables/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/testing/catalog_fixture.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using repo::testing::H;
using ::testing::ElementsAre;

std::string Schema1(const char* type) {
  return json::array({{{"name", "x"}, {"type", type}}}).dump();
}

std::string ManifestText(const std::string& name, const std::vector<std::string>& members, const char* type = "BIGINT") {
  // Schema1 gives text, so it is parsed again here; put in as it is, the schema would become a
  // JSON string instead of an array.
  return json{{"lirsoTable", 1}, {"name", name}, {"members", members}, {"schema", json::parse(Schema1(type))}}.dump();
}

// A manifest of exactly n bytes.
std::string ManifestOfSize(const std::string& name, std::size_t n) {
  const std::string head = R"({"lirsoTable":1,"name":")" + name + R"(","members":[")" + H('e') + R"("],"pad":")";
  const std::string tail = "\"}";
  // n must be at least the length of head and tail together, as the unsigned subtraction would
  // wrap below that.
  return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

class Listing : public testing::CatalogTest {};

TEST_F(Listing, ResolvesAliasesUnionsAndStripes) {
  repo::Repo& r = *repo_;
  const std::string held = AddRaw(r, "member.parquet", "PAR1 not really");
  repo::TableEntry b = Entry("sales__lane__b__0.table", {held});
  b.Schema = {{"x", "BIGINT"}};
  Commit(r, b);
  // Two heads of one stripe, as a fork leaves them: the newer's schema wins.
  AddRaw(r, "sales__lane__a__0.table", ManifestText("sales__lane__a__0", {H('1'), H('2')}, "VARCHAR"));
  // The two heads need different times, so that the BIGINT one written next counts as the newer.
  NextMilli();
  AddRaw(r, "sales__lane__a__0.table", ManifestText("sales__lane__a__0", {H('2'), H('3')}));
  AddRaw(r, "sales.table", R"({"lirsoTable":1,"name":"sales","unionOf":"sales__lane__*"})");
  Commit(r, Entry("crm.orders.table", {H('c')}));
  AddRaw(r, "orders.table", R"({"lirsoTable":1,"name":"orders","aliasFor":"crm.orders.table"})");
  // An alias of a union: the listing resolves aliases first, so this entry takes over the unionOf
  // of sales and the later union pass then fills in its members and stripes.
  AddRaw(r, "all.table", R"({"lirsoTable":1,"name":"all","aliasFor":"sales.table"})");
  // With no such target the alias stays listed with its own manifest, which has no members.
  AddRaw(r, "ghost.table", R"({"lirsoTable":1,"name":"ghost","aliasFor":"nowhere.table"})");
  AddRaw(r, "data.json", ManifestText("data", {H('d')}));
  AddRaw(r, "v2.table", R"({"lirsoTable":2,"name":"v2","members":[")" + H('f') + R"("]})");
  AddRaw(r, "empty.table", R"({"lirsoTable":1,"name":"empty","members":[]})");
  AddRaw(r, "readme.txt", "plain words");
  // A held manifest is listed whatever its name or type says.
  AddRaw(r, "notes.txt", ManifestText("notes", {H('e')}));

  // A second listing, which skips the heads the first found to be none,
  // lists the same.
  auto first = localTables(r, false);
  ASSERT_TRUE(first) << first.error().Text();
  auto tables = localTables(r, false);
  ASSERT_TRUE(tables) << tables.error().Text();
  std::vector<std::string> names, firstNames;
  for (const Table& t : *tables) names.push_back(t.Name);
  for (const Table& t : *first) firstNames.push_back(t.Name);
  // Both heads of lane a appear, since the listing merges heads just inside a union. "sales.table"
  // sorts before the stripes because "." comes before "_".
  EXPECT_THAT(names, ElementsAre("all.table", "crm.orders.table", "data.json", "ghost.table", "notes.txt",
                                 "orders.table", "sales.table", "sales__lane__a__0.table", "sales__lane__a__0.table",
                                 "sales__lane__b__0.table"));
  EXPECT_EQ(names, firstNames);
  auto find = [&](const std::string& name) -> const Table& {
    for (const Table& t : *tables) {
      if (t.Name == name) return t;
    }
    // ADD_FAILURE is used because the ASSERT macros return without a value, which a lambda
    // returning a reference cannot do.
    ADD_FAILURE() << name;
    return tables->front();
  };

  const Table& sales = find("sales.table");
  EXPECT_EQ(sales.Union, "sales__lane__*");
  EXPECT_THAT(sales.Stripes, ElementsAre("sales__lane__a__0.table", "sales__lane__b__0.table"));
  // Stripe a comes first by name: its newer head gives 2 and 3, its older head adds 1 and repeats
  // 2, which is dropped. Stripe b then adds held.
  EXPECT_THAT(sales.Manifest.Members, ElementsAre(H('2'), H('3'), H('1'), held));
  ASSERT_EQ(sales.Manifest.Schema.size(), 1u);
  EXPECT_EQ(sales.Manifest.Schema[0].Type, "BIGINT");

  const Table& all = find("all.table");
  EXPECT_EQ(all.Alias, "sales.table");
  EXPECT_EQ(all.Union, "sales__lane__*");
  EXPECT_EQ(all.Manifest.Name, "all");
  EXPECT_EQ(all.Stripes, sales.Stripes);
  EXPECT_EQ(all.Manifest.Members, sales.Manifest.Members);

  const Table& orders = find("orders.table");
  EXPECT_EQ(orders.Alias, "crm.orders.table");
  EXPECT_EQ(orders.Manifest.Name, "orders");
  EXPECT_EQ(orders.Manifest.AliasFor, "");
  EXPECT_THAT(orders.Manifest.Members, ElementsAre(H('c')));

  const Table& ghost = find("ghost.table");
  EXPECT_EQ(ghost.Alias, "nowhere.table");
  EXPECT_TRUE(ghost.Manifest.Members.empty());

  // Of the four members, just held was stored as a blob; the others are bare hashes.
  EXPECT_EQ(MembersHeld(r, "sales"), std::make_pair(std::int64_t{1}, std::int64_t{4}));
  EXPECT_EQ(MembersHeld(r, "nowhere"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_TRUE(TableExists(r, "crm.orders"));
  EXPECT_FALSE(TableExists(r, "v2"));
  ASSERT_EQ(TableSchema(r, "sales__lane__b__0").size(), 1u);
  EXPECT_TRUE(TableSchema(r, "nowhere").empty());
}

TEST_F(Listing, CapsHeadsAtOneMebibyteAndSaysSoOnce) {
  repo::Repo& r = *repo_;
  // The cap is 1048576 bytes and the test is "greater than", so a head of exactly that size is
  // still listed and one byte more is not.
  AddRaw(r, "big.table", ManifestOfSize("big", 1 << 20));
  AddRaw(r, "huge.table", ManifestOfSize("huge", (1 << 20) + 1));
  AddRaw(r, "huge.json", ManifestOfSize("huge2", (1 << 20) + 2));

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    auto tables = localTables(r, false);
    ASSERT_TRUE(tables) << tables.error().Text();
    ASSERT_EQ(tables->size(), 1u);
    EXPECT_EQ(tables->front().Name, "big.table");
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string notice =
      "tables: huge.table manifest is 1048577 bytes, over the 1 MiB listing cap — not listed until folded (doc "
      "compact)\n";
  // Comparing the whole output shows that three listings gave one notice, and that huge.json,
  // lacking a table or collection suffix, gave none.
  EXPECT_EQ(said, notice);

  const auto over = OversizedTables(r);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].Name, "huge.table");
  EXPECT_EQ(over[0].Bytes, 1048577);
}

TEST(MergedHeads, UnionOfMembersAndStatistics) {
  Manifest newer{.LirsoTable = 1, .Name = "t", .Members = {"b", "c"}, .Stats = {{"b", {{"x", {1, 2}}}}},
                 .Schema = {{"x", "BIGINT"}}, .Compacted = true};
  Manifest older{.LirsoTable = 1, .Name = "old", .Members = {"a", "b"},
                 .Stats = {{"a", {{"x", {0, 1}}}}, {"b", {{"x", {5, 6}}}}}, .Schema = {{"x", "VARCHAR"}}};
  EXPECT_FALSE(mergedHeads({}));
  // A single head is returned whole, so its Compacted survives; a merge of several builds a new
  // manifest without it, as checked below.
  EXPECT_EQ(mergedHeads({newer})->Compacted, true);
  auto m = mergedHeads({newer, older});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "t");
  EXPECT_THAT(m->Members, ElementsAre("b", "c", "a"));
  EXPECT_EQ(m->Schema[0].Type, "BIGINT");
  EXPECT_FALSE(m->Compacted);
  // A later head's entry for the same member overwrites.
  EXPECT_EQ(m->Stats.at("b").at("x"), (std::vector<double>{5, 6}));
  // The entries are for b and a; c is a member without statistics.
  EXPECT_EQ(m->Stats.size(), 2u);
}

TEST(UnionOf, ListingFailureLeavesTheUnionAsItIs) {
  Manifest u{.LirsoTable = 1, .Name = "u", .UnionOf = "s*"};
  auto failed = resolveUnionWith(u, [] { return base::Result<std::vector<Table>>(base::Errorf("busy")); });
  EXPECT_EQ(failed.UnionOf, "s*");
  EXPECT_TRUE(failed.Members.empty());
  auto resolved = resolveUnionWith(u, [] {
    // s2 is given before s1 to show that stripes are taken in name order. s3 matches the pattern
    // but is an alias, and x does not match, so both are left out.
    return base::Result<std::vector<Table>>(std::vector<Table>{
        {.Name = "s2", .Hash = "", .Manifest = {.LirsoTable = 1, .Members = {"m2"}}},
        {.Name = "s1", .Hash = "", .Manifest = {.LirsoTable = 1, .Members = {"m1"}}},
        {.Name = "s3", .Hash = "", .Manifest = {.LirsoTable = 1, .AliasFor = "s1"}},
        {.Name = "x", .Hash = "", .Manifest = {.LirsoTable = 1, .Members = {"mx"}}},
    });
  });
  EXPECT_THAT(resolved.Members, ElementsAre("m1", "m2"));
}

}  // namespace
}  // namespace kestrune::lake
