// Broadcast tables shipped across real nodes: A holds the small table alone
// and pushes its members to B and C, which pull them from A's seeder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/lake/tables/sizes.h"
#include "engine/lake/testing/same_rows.h"
#include "engine/lake/testing/scatter_statements.h"
#include "engine/node/testing/three_nodes.h"
#include "engine/repo/repo.h"
#include "engine/sync/testing/lines.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait.h"

namespace kestrune::node {
namespace {

using nlohmann::ordered_json;
using lake::testing::ExpectSameRows;
using testing::ThreeNodes;

constexpr const char* kJoin =
    "SELECT c.tier, count(*) AS n, sum(s.qty) AS q FROM sales s JOIN customers c ON s.cid = c.id GROUP BY c.tier";

base::Result<std::string> Scatter(const ThreeNodes& n, sync::testing::Lines& lines, const std::string& sql) {
  return lake::ScatterRun(n.EnvA(lines.Log()), sql, "", true, false, false, {}, false, false);
}

std::int64_t BytesOn(ThreeNodes& n, const std::vector<std::string>& hashes) {
  std::int64_t total = 0;
  for (const std::string& h : hashes) {
    auto f = n.A().Repo().Catalog().FileRecord(h);
    EXPECT_TRUE(f) << f.error().Text();
    total += f ? f->Length : 0;
  }
  return total;
}

// A learns what B and C hold from its refresh rounds, which a loaded machine
// may not finish within the first query's bounded wait.
bool PossessionLearned(const ThreeNodes& n) {
  return zelt::testkit::WaitUntil(
      [&] {
        sync::testing::Lines quiet;
        return Scatter(n, quiet, "SELECT count(*) FROM sales").has_value();
      },
      std::chrono::seconds(120));
}

TEST(BroadcastNodes, TheSmallTableOnlyOnAShipsToBAndCWithinTheCap) {
  auto started = ThreeNodes::Start({.SqlNode = SQL_NODE_BIN, .Tables = ThreeNodes::SalesTables("A")});
  ASSERT_TRUE(started) << started.error().Text();
  ThreeNodes& n = **started;
  ASSERT_TRUE(PossessionLearned(n));
  // The first customers member has the bytes of the empty table's, which B
  // and C hold: only the second is missing there.
  const std::vector<std::string>& all = n.Members("customers");
  ASSERT_EQ(all[0], n.Members("empty")[0]);
  const std::vector<std::string> customers = {all[1]};
  const std::int64_t bytes = BytesOn(n, customers);
  const auto over = [&](const char* node, std::int64_t cap) {
    return fmt::format(
        "broadcast: {} is missing 1 member(s) of customers ({}), over the {} cap — raise LIRSO_BROADCAST_MAX_BYTES, "
        "or place those members on that node ahead of time",
        node, lake::humanBytes(bytes), lake::humanBytes(cap));
  };

  // In this order: once shipped, B and C hold the members.
  const struct {
    std::int64_t cap;
    bool ships;
  } cases[] = {{0, false}, {bytes - 1, false}, {bytes, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    zelt::testkit::ScopedEnv cap("LIRSO_BROADCAST_MAX_BYTES", std::to_string(c.cap));
    sync::testing::Lines lines;
    auto got = Scatter(n, lines, kJoin);
    SCOPED_TRACE(fmt::format("{}", fmt::join(lines.All(), "\n")));
    for (const char* node : {"B", "C"}) {
      EXPECT_EQ(lines.Has(over(node, c.cap)), !c.ships) << node;
      EXPECT_EQ(lines.Has(fmt::format("broadcast: sent 1 member(s), {}, to {}", lake::humanBytes(bytes), node)),
                c.ships)
          << node;
      for (const std::string& h : customers) EXPECT_EQ(n.Holds(node, h), c.ships) << node << " " << h;
    }
    if (!c.ships) {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().Text().find("has no reachable participant holding it — an executor also needs the "
                                        "broadcast table(s) customers, which could not be sent"),
                std::string::npos)
          << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    auto want = n.Oracle(kJoin);
    ASSERT_TRUE(want) << want.error().Text();
    ExpectSameRows(ordered_json::parse(*got), *want, false, 1e-9, kJoin);
  }
}

// C runs as a user starts a node: it answers every pull "push not supported".
TEST(BroadcastNodes, APushThatFailsLeavesTheOthersGoing) {
  testing::TableSpec sales{.View = "sales"};
  for (int m = 0; m < 4; ++m) {
    sales.Selects.push_back(lake::testing::SalesMember(m));
    sales.On.emplace_back(m % 2 == 0 ? "AB" : "B");
  }
  testing::TableSpec customers{.View = "customers",
                               .Selects = {lake::testing::CustomersMember(0), lake::testing::CustomersMember(1)},
                               .On = {"AB", "A"}};
  auto started =
      ThreeNodes::Start({.SqlNode = SQL_NODE_BIN, .Tables = {sales, customers}, .C = {.Program = TEST_NODE_BIN}});
  ASSERT_TRUE(started) << started.error().Text();
  ThreeNodes& n = **started;
  const std::vector<std::string>& members = n.Members("customers");
  ASSERT_TRUE(PossessionLearned(n));
  sync::testing::Lines lines;
  auto got = Scatter(n, lines, kJoin);
  ASSERT_TRUE(got) << got.error().Text();
  auto want = n.Oracle(kJoin);
  ASSERT_TRUE(want) << want.error().Text();
  ExpectSameRows(ordered_json::parse(*got), *want, false, 1e-9, kJoin);
  for (const std::string& h : members) {
    EXPECT_TRUE(lines.Has(fmt::format("broadcast: {} -> C failed: peer pull failed: push not supported", h.substr(0, 10))))
        << h;
  }
  EXPECT_TRUE(lines.Has(fmt::format("broadcast: sent 1 member(s), {}, to B", lake::humanBytes(BytesOn(n, {members[1]})))));
  EXPECT_TRUE(n.Holds("B", members[1]));
  EXPECT_FALSE(n.Holds("C", members[0]));
}

}  // namespace
}  // namespace kestrune::node
