// Recovery of the distributed query across three real nodes on loopback: A
// in this process, B and C serving partials in processes of their own, one of
// them killed or running out of memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.h"
#include "base/net/net.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/testing/same_rows.h"
#include "engine/lake/testing/scatter_statements.h"
#include "engine/node/testing/three_nodes.h"
#include "engine/repo/repo.h"
#include "engine/sync/testing/lines.h"
#include "tests/support/closed_port.h"
#include "tests/support/scoped_env.h"

namespace kestrune::node {
namespace {

using nlohmann::ordered_json;
using testing::ThreeNodes;
using zelt::testkit::ScopedEnv;

// A table of sales members from the first'th on (so that tables share no
// member), with the holders of each.
testing::TableSpec Sales(const std::string& view, const std::vector<std::string>& on, int first = 0) {
  testing::TableSpec t{.View = view};
  for (std::size_t m = 0; m < on.size(); ++m) {
    t.Selects.push_back(lake::testing::SalesMember(first + static_cast<int>(m)));
    t.On.push_back(on[m]);
  }
  return t;
}

std::vector<std::string> Times(int n, const std::string& holders) { return std::vector<std::string>(n, holders); }

std::string Query(const std::string& view) {
  return fmt::format("SELECT cid, count(*) AS n, sum(qty) AS q FROM {} GROUP BY cid", view);
}

struct Run {
  base::Result<std::string> rows = std::string();
  sync::testing::Lines lines;

  std::string Text() {
    const auto all = lines.All();
    return fmt::format("{}", fmt::join(all, "\n"));
  }
};

// Possession is learned by refresh rounds; these wait for all of them.
std::unique_ptr<Run> Scatter(ThreeNodes& n, const std::string& sql, bool noRefresh = false) {
  auto r = std::make_unique<Run>();
  r->rows = lake::ScatterRun(n.EnvA(r->lines.Log()), sql, "", true, false, false, {}, noRefresh, false);
  return r;
}

void ExpectOracleRows(ThreeNodes& n, Run& r, const std::string& sql) {
  ASSERT_TRUE(r.rows) << r.rows.error().Text() << "\n" << r.Text();
  auto want = n.Oracle(sql);
  ASSERT_TRUE(want) << want.error().Text();
  lake::testing::ExpectSameRows(ordered_json::parse(*r.rows), *want, false, 1e-9, sql);
}

TEST(ScatterRecoveryNodesTest, AKilledNodesMembersGoToTheSurvivingHolders) {
  ScopedEnv wait("LIRSO_REFRESH_WAIT", "0");
  // Every member of shared has a holder besides C; the third of lone has none.
  // C's peer port is fixed, so that its end is seen there.
  const int port = zelt::testkit::ClosedPort();
  auto n = ThreeNodes::Start({.SqlNode = SQL_NODE_BIN,
                              .Tables = {Sales("shared", {"BC", "AC", "BC", "AC", "BC", "AC", "AB", "BC"}),
                                         Sales("lone", {"AB", "B", "C", "AB"}, 20), Sales("pair", {"BC"}, 30)},
                              .C = {.Args = {"-port", std::to_string(port)}}});
  ASSERT_TRUE(n) << n.error().Text();
  ThreeNodes& nodes = **n;
  auto known = nodes.A().Repo().Peers().KnownPeer(nodes.IdOf("C"));
  ASSERT_TRUE(known && *known);
  EXPECT_EQ((*known)->Port, port);
  repo::Repo& a = nodes.A().Repo();
  auto clock = std::make_shared<base::ManualClock>(base::SystemClock()->Now());
  lake::detail::setHealthClock(a, clock);
  // A learns what B and C hold while both serve.
  auto first = Scatter(nodes, Query("shared"));
  ExpectOracleRows(nodes, *first, Query("shared"));
  EXPECT_TRUE(first->lines.Has("scatter: C <- "));

  nodes.Kill("C");
  EXPECT_FALSE(base::net::DialTCP("127.0.0.1", port, std::chrono::seconds(2)).has_value()) << "C still listens";
  auto after = Scatter(nodes, Query("shared"), true);
  ExpectOracleRows(nodes, *after, Query("shared"));
  std::string line;
  for (const std::string& l : after->lines.All()) {
    if (l.starts_with("re-scatter: C failed (")) line = l;
  }
  int moved = 0;
  EXPECT_NE(line.find(") — reassigning "), std::string::npos) << after->Text();
  EXPECT_EQ(std::sscanf(line.substr(line.find(") — reassigning ")).c_str(), ") — reassigning %d member(s)", &moved), 1)
      << line;
  EXPECT_GT(moved, 0);
  // For the next minute C comes after every live holder, even listed before
  // them: B gets the member both hold, a tie C would otherwise win.
  EXPECT_TRUE(lake::peerRecentlyFailed(a, nodes.IdOf("C")));
  const auto held = [&](const std::string& node) {
    auto rows = a.DB().Query("SELECT 1 FROM peer_blobs WHERE node_id = ? AND hash = ?", nodes.IdOf(node),
                             nodes.Members("pair")[0]);
    return rows && rows->Next();
  };
  ASSERT_TRUE(held("B") && held("C")) << "the first query's refresh learned what B and C hold";
  ASSERT_TRUE(a.DB().Exec("UPDATE known_peers SET last_seen = ? WHERE node_id = ?", std::int64_t{4102444800000},
                          nodes.IdOf("C")));
  const auto explain = [&] {
    sync::testing::Lines quiet;
    auto text = lake::ScatterRun(nodes.EnvA(quiet.Log()), "SELECT count(*) AS n FROM pair", "", true, true, false, {},
                                 true, false);
    return text ? *text : text.error().Text();
  };
  const std::string failed = explain();
  EXPECT_NE(failed.find("\n  B: 1 scatter member(s)\n"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("\n  C: "), std::string::npos) << failed;
  clock->Advance(std::chrono::seconds(61));
  const std::string forgotten = explain();
  EXPECT_NE(forgotten.find("\n  C: 1 scatter member(s)\n"), std::string::npos) << forgotten;

  auto lost = Scatter(nodes, Query("lone"), true);
  ASSERT_FALSE(lost->rows) << *lost->rows;
  const std::string want =
      fmt::format("member {} of \"lone\" was lost with C — no surviving holder (C failed: ", nodes.Members("lone")[2].substr(0, 10));
  EXPECT_TRUE(lost->rows.error().Text().starts_with(want)) << lost->rows.error().Text();
}

struct MemoryCase {
  const char* name;
  std::vector<std::string> on;  // the holders of each sales member; none: the sales tables
  std::vector<std::string> oom;
  std::map<std::string, std::string> env;  // on A
  std::vector<std::string> lines;
  std::vector<std::string> absent;
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class ScatterMemoryNodesTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(ScatterMemoryNodesTest, ANodeRunningOutOfMemoryStillAnswers) {
  const MemoryCase& c = GetParam();
  ScopedEnv wait("LIRSO_REFRESH_WAIT", "0");
  std::deque<ScopedEnv> env;
  for (const auto& [name, value] : c.env) env.emplace_back(name, value);
  std::vector<testing::TableSpec> tables =
      c.on.empty() ? ThreeNodes::SalesTables() : std::vector<testing::TableSpec>{Sales("sales", c.on)};
  auto n = ThreeNodes::Start({.SqlNode = SQL_NODE_BIN, .Tables = tables, .B = {.Args = c.oom}});
  ASSERT_TRUE(n) << n.error().Text();
  auto r = Scatter(**n, Query("sales"));
  ExpectOracleRows(**n, *r, Query("sales"));
  for (const std::string& l : c.lines) EXPECT_TRUE(r->lines.Has(l)) << l << "\n" << r->Text();
  for (const std::string& l : c.absent) EXPECT_FALSE(r->lines.Has(l)) << l << "\n" << r->Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScatterMemoryNodesTest,
    ::testing::Values(
        MemoryCase{"Learned",
                   {},
                   {"-oom", "1"},
                   {},
                   {"learned: B ran out of memory — retrying the whole query at 2 thread(s)"},
                   {"evacuate:", "split:"}},
        // With a factor of 1 the cap is 7: this node takes one member and the
        // rest stays with B, whose halves split again.
        MemoryCase{"EvacuatedThenSplit",
                   Times(12, "AB"),
                   {"-oom", "3"},
                   {{"LIRSO_ABSORB_FACTOR", "1"}, {"LIRSO_FETCH_ON_DEMAND", "0"}},
                   {"learned: B ran out of memory", "evacuate: B (0.00/s) ran out of memory — moved 1 member(s) to local@",
                    ", 5 stayed (bids ", "split: B ran out of memory — retrying its share as two halves"},
                   {}},
        // Each member: this node as bidder, this node and C as fetchers.
        MemoryCase{"HandedOffWithoutNegotiation",
                   Times(12, "AB"),
                   {"-oom", "2"},
                   {{"LIRSO_NEGOTIATE", "0"}},
                   {"evacuate: B (0.00/s) ran out of memory — moved 6 member(s) to local@",
                    ", 0 stayed (bids 0 ok / 18 declined)"},
                   {" pulled", "split:"}}),
    [](const ::testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::node
