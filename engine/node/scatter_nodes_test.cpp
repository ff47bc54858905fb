// The distributed query across three real nodes on loopback: A in this
// process, B and C serving partials in processes of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "engine/lake/scatter/rates_internal.h"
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
using sync::testing::Lines;
using testing::ThreeNodes;

// Sends queries from node A across a three-node cluster and compares each answer, log line or
// error text with what is expected, mostly against an oracle that runs the same SQL. Each fixture
// starts its cluster once per suite, so the tests of a suite share the nodes and whatever A has
// learned about its peers. Run calls the scatter engine directly, while Post and Get go through
// A's HTTP API. Tests that look for a line in a fixture's shared log clear it before the run that
// should write it.
class ScatterNodesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A's own log and the one Run hands to EnvA both end in lines_, so a test can also read what a
    // query posted over HTTP logged.
    auto n = ThreeNodes::Start({.SqlNode = SQL_NODE_BIN, .Tables = ThreeNodes::SalesTables(), .LogA = lines_.Log()});
    ASSERT_TRUE(n) << n.error().Text();
    nodes_ = std::move(*n);
  }
  static void TearDownTestSuite() { nodes_.reset(); }

  // With explain set, the result is the plan as text rather than rows as JSON, so it must not be
  // parsed.
  static base::Result<std::string> Run(const std::string& sql, const lake::ScatterViews& views = {},
                                       bool explain = false, bool noRefresh = false) {
    return lake::ScatterRun(nodes_->EnvA(lines_.Log()), sql, "", true, explain, false, views, noRefresh, false);
  }
  // A failed request gives null and an unreadable body gives a discarded value instead of an
  // exception. Callers therefore check for the expected key before they index into the result. The
  // check here is EXPECT because ASSERT cannot be used in a function that returns a value.
  static ordered_json Post(const std::string& path, const ordered_json& body) {
    auto got = base::http::Do({.method = "POST",
                               .url = nodes_->A().Addr() + path,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = body.dump(),
                               .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(got) << got.error().Text();
    return got ? ordered_json::parse(got->body, nullptr, false) : ordered_json();
  }
  static ordered_json Get(const std::string& path) {
    auto got = base::http::Do({.url = nodes_->A().Addr() + path, .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(got) << got.error().Text();
    return got ? ordered_json::parse(got->body, nullptr, false) : ordered_json();
  }

  static inline Lines lines_;
  static inline std::unique_ptr<ThreeNodes> nodes_;
};

TEST_F(ScatterNodesTest, StatementsAnswerAsOneDuckDBOverTheOriginsFiles) {
  for (const lake::testing::Statement& s : lake::testing::Statements()) {
    auto got = Run(s.sql, s.views);
    ASSERT_TRUE(got) << s.name << ": " << got.error().Text();
    auto want = nodes_->Oracle(s.sql);
    ASSERT_TRUE(want) << s.name << ": " << want.error().Text();
    // Order and tolerance come with the statement: sums of doubles merged from partials can differ
    // in the last digits from a sum made in one pass.
    ExpectSameRows(ordered_json::parse(*got), *want, s.ordered, s.tolerance, s.name);
  }
  // A self-join has to be refused with an error; rows of any kind fail the test.
  auto self = Run(lake::testing::kSelfJoin);
  ASSERT_FALSE(self) << *self;
  EXPECT_NE(self.error().Text().find("a self-join of \"sales\" does not scatter"), std::string::npos)
      << self.error().Text();
}

TEST_F(ScatterNodesTest, ExplainPinsMembersOnTheirOnlyHolderAndWeighsTheRest) {
  // Possession is learned by the refresh rounds, which a loaded machine may
  // not finish within the first query's bounded wait.
  ASSERT_TRUE(zelt::testkit::WaitUntil([] { return Run("SELECT count(*) FROM sales").has_value(); },
                                       std::chrono::seconds(120)));
  // Both cases add up to the table's 48 members: 8 + 20 + 20 and 1 + 31 + 16. With b=100 this node
  // gives up 7 members and C gives up 4, and B gains those 11. C's remaining 16 and the 1 kept
  // here cannot move to B whatever the weight.
  struct Case {
    const char* weights;
    std::vector<std::string> lines;
  } cases[] = {
      {nullptr, {"  local: 8 scatter member(s)", "  B: 20 scatter member(s)", "  C: 20 scatter member(s)"}},
      // Only the first member held here and by B stays here.
      {"b=100", {"  local: 1 scatter member(s)", "  B: 31 scatter member(s)", "  C: 16 scatter member(s)"}},
  };
  for (const Case& c : cases) {
    zelt::testkit::ScopedEnv weights("LIRSO_SCATTER_WEIGHTS",
                                     c.weights ? std::optional<std::string>(c.weights) : std::nullopt);
    // A shape no run has rated yet: the weights alone size the flexible shares.
    auto text = Run("SELECT cid, min(qty) AS lo FROM sales GROUP BY cid", {}, true, true);
    ASSERT_TRUE(text) << text.error().Text();
    // The added newline ties the match to the end of the plan line, so nothing may follow the
    // member count.
    for (const std::string& line : c.lines) EXPECT_NE(text->find(line + "\n"), std::string::npos) << *text;
  }
}

TEST_F(ScatterNodesTest, TheAPIScattersOnRequestAndWhenMembersAreMissing) {
  const std::string sql = "SELECT region, count(*) AS n, sum(qty) AS q FROM sales GROUP BY region";
  auto oracle = nodes_->Oracle(sql);
  ASSERT_TRUE(oracle) << oracle.error().Text();
  // The route writes a row's keys sorted.
  const ordered_json want = ordered_json::parse(nlohmann::json::parse(oracle->dump()).dump());
  for (const bool asked : {true, false}) {
    ordered_json body = {{"query", sql}};
    // The field is left out rather than set to false, so in the second round the node has to
    // choose scatter by itself, because it holds only 8 of the 48 members. The note is expected in
    // that round.
    if (asked) body["scatter"] = true;
    const ordered_json got = Post("/api/sql", body);
    ASSERT_TRUE(got.contains("rows")) << got.dump();
    ExpectSameRows(got["rows"], want, false, 1e-9, asked ? "asked" : "automatic");
    if (!asked) {
      EXPECT_EQ(got.value("note", ""),
                "answered by scatter — this node holds 8 of 48 members of sales; the rest are on other nodes");
    }
  }

  // Members that the statistics rule out are sent nowhere.
  const std::string high = "SELECT count(*) AS n FROM sales WHERE price > 110";
  // The pruning count is read from the log further down, so lines of earlier queries must be gone.
  lines_.Clear();
  const ordered_json pruned = Post("/api/sql", {{"query", high}, {"scatter", true}});
  ASSERT_TRUE(pruned.contains("rows")) << pruned.dump();
  // Passing the oracle's rows through nlohmann::json sorts their keys, since ordered_json would
  // keep the order of insertion. A count is a whole number, hence the tolerance of 0.
  ExpectSameRows(pruned["rows"], ordered_json::parse(nlohmann::json::parse(nodes_->Oracle(high)->dump()).dump()), false, 0,
                 high);
  int excluded = 0;
  {
    // sscanf writes to excluded only when a line starts with this prefix and a number follows.
    // With no such line it stays 0 and the check below fails.
    for (const std::string& l : lines_.All()) std::sscanf(l.c_str(), "pruned: sales %d/48 member(s)", &excluded);
  }
  EXPECT_GT(excluded, 0);
  const ordered_json queries = Get("/api/queries");
  ASSERT_TRUE(queries.contains("queries")) << queries.dump();
  // The first entry is read as the query just posted, so no other API query may come between the
  // two requests.
  const ordered_json& last = queries["queries"][0];
  std::set<std::string> names;
  std::int64_t members = 0;
  for (const ordered_json& p : last["participants"]) {
    names.insert(p.value("name", ""));
    members += p.value("members", 0);
  }
  EXPECT_EQ(names, (std::set<std::string>{"local", "B", "C"})) << last.dump();
  // What was pruned and what was handed out must make up the whole table: with 12 members
  // excluded, the participants' counts have to add up to 36. The set of names above also requires
  // that pruning leaves all three nodes taking part.
  EXPECT_EQ(members, 48 - excluded) << last.dump();
}

TEST_F(ScatterNodesTest, RatesAreSavedRunAfterRun) {
  const std::string sql = "SELECT product, max(price) AS hi FROM sales GROUP BY product";
  const std::string folder = nodes_->A().Repo().Root();
  for (std::int64_t run = 1; run <= 2; ++run) {
    lines_.Clear();
    ASSERT_TRUE(Run(sql));
    const lake::rateFile rates = lake::loadRates(folder);
    bool found = false;
    // The test does not know the key of the shape, so it finds the entry by content: B is present,
    // there are three executors, and the run count equals the number of this round.
    for (const auto& [shape, byName] : rates.shapes) {
      if (!byName.contains("B")) continue;
      found = byName.size() == 3 && byName.at("local").runs == run && byName.at("C").runs == run;
      if (found) break;
    }
    EXPECT_TRUE(found) << "run " << run;
  }
  // The log was cleared at the start of each round, so this line comes from the second run, seeded
  // with the three rates the first one saved.
  EXPECT_TRUE(lines_.Has("rates: seeded 3 executor(s) from the last run of this shape"));
}

// C runs as a user starts a node, without the serving hooks; A has no manifest
// of "late", which B and C hold; every member of "copies" C holds B holds too.
class ScatterUnservedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::TableSpec sales{.View = "sales"};
    testing::TableSpec late{.View = "late", .ManifestOn = "BC"};
    testing::TableSpec copies{.View = "copies"};
    // The offsets 0, 4 and 8 give the tables members 0-3, 4-7 and 8-11, so no two tables share
    // one. The strings in On name the holders by letter: member 2 of sales is on C alone, and the
    // data of late is on B alone although C has its manifest too.
    for (int m = 0; m < 4; ++m) {
      sales.Selects.push_back(lake::testing::SalesMember(m));
      sales.On.emplace_back(m == 2 ? "C" : "AB");
      late.Selects.push_back(lake::testing::SalesMember(m + 4));
      late.On.emplace_back("B");
      copies.Selects.push_back(lake::testing::SalesMember(m + 8));
      copies.On.emplace_back("BC");
    }
    auto n = ThreeNodes::Start(
        {.SqlNode = SQL_NODE_BIN, .Tables = {sales, late, copies}, .C = {.Program = TEST_NODE_BIN}});
    ASSERT_TRUE(n) << n.error().Text();
    nodes_ = std::move(*n);
  }
  static void TearDownTestSuite() { nodes_.reset(); }
  static base::Result<std::string> Run(const std::string& sql, base::Logf log = {}) {
    return lake::ScatterRun(nodes_->EnvA(std::move(log)), sql, "", true, false, false, {}, false, false);
  }
  static inline std::unique_ptr<ThreeNodes> nodes_;
};

TEST_F(ScatterUnservedTest, AMemberHeldOnlyByANodeThatServesNoPartialsEndsTheQuery) {
  // Zero lifts the limit on the wait instead of skipping it: the query waits for the refresh
  // rounds to end, so A knows that C holds its member before it plans.
  zelt::testkit::ScopedEnv wait("LIRSO_REFRESH_WAIT", "0");
  auto got = Run("SELECT count(*) AS n FROM sales");
  ASSERT_FALSE(got) << *got;
  // Index 2 is the one member of sales placed on C alone. The message shows the first 10
  // characters of its hash.
  EXPECT_EQ(got.error().Text(),
            fmt::format("member {} of \"sales\" was lost with C — no surviving holder (C failed: peer does not serve "
                        "SQL (serve --sql))",
                        nodes_->Members("sales")[2].substr(0, 10)));
}

TEST_F(ScatterUnservedTest, TheMembersOfANodeThatServesNoPartialsGoToOtherHolders) {
  zelt::testkit::ScopedEnv wait("LIRSO_REFRESH_WAIT", "0");
  Lines lines;
  const std::string sql = "SELECT region, count(*) AS n, sum(qty) AS q FROM copies GROUP BY region";
  auto got = Run(sql, lines.Log());
  ASSERT_TRUE(got) << got.error().Text();
  ExpectSameRows(ordered_json::parse(*got), *nodes_->Oracle(sql), false, 1e-9, sql);
  // The four members of copies are split evenly, two to B and two to C. When C fails, its two go
  // to B, the only other holder.
  EXPECT_TRUE(lines.Has("scatter: C <- 2 member(s)"));
  EXPECT_TRUE(lines.Has("re-scatter: C failed (peer does not serve SQL (serve --sql)) — reassigning 2 member(s)"));
}

TEST_F(ScatterUnservedTest, AMissingManifestIsFetchedFromAPeer) {
  const std::string sql = "SELECT region, count(*) AS n, sum(qty) AS q FROM late GROUP BY region";
  // A starts without the manifest of this table, so correct rows are themselves the proof that it
  // was fetched.
  auto got = Run(sql);
  ASSERT_TRUE(got) << got.error().Text();
  auto want = nodes_->Oracle(sql);
  ASSERT_TRUE(want) << want.error().Text();
  ExpectSameRows(ordered_json::parse(*got), *want, false, 1e-9, sql);
}

// Two encrypted tables whose library key A, B and C hold. C is a node started
// with LIRSO_WIRE_TLS=0, which A knows only over the plain wire.
class ScatterEncryptedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::TableSpec vault{.View = "vault", .Encrypted = true};
    testing::TableSpec sealed{.View = "sealed", .Encrypted = true};
    for (int m = 0; m < 6; ++m) {
      vault.Selects.push_back(lake::testing::SalesMember(m));
      // Members 0 to 3 are on B alone, so a query on vault cannot be answered without sending work
      // to B.
      vault.On.emplace_back(m < 4 ? "B" : "AB");
      sealed.Selects.push_back(lake::testing::SalesMember(m + 6));
      sealed.On.emplace_back(m == 0 ? "C" : "B");
    }
    // All three nodes get the library key, so a refusal to use C can only come from its plain
    // wire, not from a missing key.
    auto n = ThreeNodes::Start({.SqlNode = SQL_NODE_BIN,
                                .Tables = {vault, sealed},
                                .C = {.Plain = true},
                                .KeyOn = "ABC",
                                .LogA = lines_.Log()});
    ASSERT_TRUE(n) << n.error().Text();
    nodes_ = std::move(*n);
  }
  static void TearDownTestSuite() { nodes_.reset(); }
  static base::Result<std::string> Run(const std::string& sql) {
    return lake::ScatterRun(nodes_->EnvA(lines_.Log()), sql, "", true, false, false, {}, false, false);
  }
  // Looks up what A has recorded about the node, not what the node really stores. A failed lookup
  // counts as not held.
  static bool Holds(const std::string& node, const std::string& hash) {
    auto rows = nodes_->A().Repo().DB().Query("SELECT 1 FROM peer_blobs WHERE node_id = ? AND hash = ?",
                                               nodes_->IdOf(node), hash);
    return rows && rows->Next();
  }

  static inline Lines lines_;
  static inline std::unique_ptr<ThreeNodes> nodes_;
};

TEST_F(ScatterEncryptedTest, AKeyHolderOverTheSecureWireRunsItsMembers) {
  const std::string sql = "SELECT region, count(*) AS n, sum(qty) AS q FROM vault GROUP BY region";
  // Early runs may fail until A has learned what B holds. Once one succeeds, the log is cleared
  // and the query is run again, so the lines checked come from a single good run.
  ASSERT_TRUE(zelt::testkit::WaitUntil([&] { return Run(sql).has_value(); }, std::chrono::seconds(120)));
  lines_.Clear();
  auto got = Run(sql);
  ASSERT_TRUE(got) << got.error().Text();
  auto want = nodes_->Oracle(sql);
  ASSERT_TRUE(want) << want.error().Text();
  ExpectSameRows(ordered_json::parse(*got), *want, false, 1e-9, sql);
  EXPECT_TRUE(lines_.Has("encrypted table(s) vault: assigning only to key-holding executors"));
  // The four members only B holds went there.
  EXPECT_TRUE(lines_.Has("gather: B -> "));
}

TEST_F(ScatterEncryptedTest, AKeyHolderKnownOnlyOverThePlainWireNeverGetsAMember) {
  const std::string sql = "SELECT count(*) AS n FROM sealed";
  // The first member is the one placed on C alone.
  const std::string only = nodes_->Members("sealed").front();
  const std::string want =
      fmt::format("member {} of \"sealed.table\" has no reachable participant holding it AND the library key "
                  "(encrypted table)",
                  only.substr(0, 10));
  // Every query refreshes what the peers hold, as a later one would.
  zelt::testkit::ScopedEnv every("LIRSO_REFRESH_TTL", "0");
  ASSERT_TRUE(zelt::testkit::WaitUntil(
      [&] {
        (void)Run(sql);
        // The query is expected to fail, so its result is dropped and it is run only for the
        // refresh it triggers. Without this wait, the refusal below could just mean that A had not
        // yet heard of C's copy.
        return Holds("C", only);
      },
      std::chrono::seconds(120)))
      << "A never learned what C holds";
  // Since each round refreshes again, this shows that learning more about C does not later open
  // the way to it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto got = Run(sql);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), want);
    // A knows C holds the member and the key, and reaches it plain.
    auto known = nodes_->A().Repo().Peers().KnownPeer(nodes_->IdOf("C"));
    // KnownPeer can fail, or succeed without finding a peer, so both levels are checked before the
    // fields are read.
    ASSERT_TRUE(known && *known);
    EXPECT_EQ((*known)->KeyHolder, 1);
    EXPECT_EQ((*known)->WireTls, 0);
  }
}

}  // namespace
}  // namespace kestrune::node
