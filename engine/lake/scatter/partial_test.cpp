// One executor's partial: views over the member files, typing, the COPY into
// the partial file, and what a run leaves behind.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.h"

#include "engine/lake/scatter/partial_internal.h"
#include "engine/lake/scatter/peerhealth_internal.h"
#include "engine/lake/scatter/peerops_internal.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/sqltext/quote_internal.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/scatter/weight_internal.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/scatter/selfrate_internal.h"
#include "engine/lake/testing/sql_fixture.h"
#include "engine/repo/testing/store.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

class PartialTest : public testing::SqlTest {
 protected:
  // The partial file's DESCRIBE and rows.
  static json Describe(const std::string& file) {
    // Reads the file back through DuckDB, as a merge would, instead of trusting what the run
    // reported. A failed read is noted and gives a null value, because ASSERT cannot be used in a
    // function that returns one.
    auto out = runDuckTimed(kInProc, {}, fmt::format("DESCRIBE SELECT * FROM read_parquet({})", SqlLiteral(file)),
                            true, std::chrono::seconds(0));
    EXPECT_TRUE(out) << out.error().Text();
    return out ? json::parse(*out) : json();
  }
  // In a fixed order: a partial keeps no order of its own.
  static json Rows(const std::string& file) {
    auto out = runDuckTimed(kInProc, {}, fmt::format("SELECT * FROM read_parquet({}) ORDER BY ALL", SqlLiteral(file)),
                            true, std::chrono::seconds(0));
    EXPECT_TRUE(out) << out.error().Text();
    return out ? json::parse(*out) : json();
  }
  // A new path on each call, so several runs in one test do not write over each other's file.
  std::string Out() { return fmt::format("{}/partial-{}.parquet", tmp_, ++outs_); }

  int outs_ = 0;
};

TEST_F(PartialTest, WritesThePartialTypedAndCountsItsInput) {
  const std::string a = Member(*repo_, "SELECT range::BIGINT AS v, 'x' AS s FROM range(5)");
  const std::string b = Member(*repo_, "SELECT range::BIGINT + 10 AS v, 'y' AS s FROM range(3)");
  const std::string out = Out();
  // The two trailing semicolons are deliberate: the SQL ends up inside a larger statement, where a
  // semicolon left in place would be a syntax error.
  auto ran = RunPartialToFile(*repo_, {{.View = "t", .Hashes = {a, b}}},
                              "SELECT s, sum(v)::HUGEINT AS total FROM t GROUP BY s;;", out, true, 2);
  ASSERT_TRUE(ran) << ran.error().Text();
  // Five rows of a and three of b. This counts the input, not the two groups written.
  EXPECT_EQ(ran->inRows, 8);
  EXPECT_EQ(ran->bytes, static_cast<std::int64_t>(std::filesystem::file_size(out)));
  std::map<std::string, std::string> types;
  for (const json& col : Describe(out)) types[col["column_name"]] = col["column_type"];
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"s", "VARCHAR"}, {"total", "DECIMAL(38,0)"}}));
  // x sums 0 to 4, which is 10; y sums 10, 11 and 12, which is 33. Both come back as text because
  // the column is a DECIMAL.
  EXPECT_EQ(Rows(out), json::parse(R"([{"s": "x", "total": "10"}, {"s": "y", "total": "33"}])"));
}

TEST(PartialTyping, OnlyExactlyHugeintIsWidened) {
  const json described = json::parse(R"([
      {"column_name": "total", "column_type": "HUGEINT"},
      {"column_name": "l", "column_type": "HUGEINT[]"},
      {"column_name": "u", "column_type": "UHUGEINT"},
      {"column_name": "say \"hi\"", "column_type": "HUGEINT"},
      {"column_name": "n", "column_type": "BIGINT", "__in_rows": 12}])");
  // Of the five columns two are cast. A list of HUGEINT and the unsigned type contain the word but
  // are left alone, and a quote inside a name is doubled both where it is read and where it is
  // named again.
  EXPECT_EQ(widenHugeintCols(described, "SELECT 1"),
            R"(SELECT * REPLACE (CAST("total" AS DECIMAL(38,0)) AS "total", CAST("say ""hi""" AS DECIMAL(38,0)) AS )"
            R"("say ""hi"""))"
            " FROM (SELECT 1)");
  EXPECT_EQ(widenHugeintCols(json::parse(R"([{"column_name": "l", "column_type": "HUGEINT[]"}])"), "SELECT 1"),
            "SELECT 1");
  // The count sits on the last of the five rows here, so it is looked for across the rows.
  EXPECT_EQ(inRowsOf(described), 12);
  // DuckDB may give a wide integer as text, so "40" must count as well as 40.
  EXPECT_EQ(inRowsOf(json::parse(R"([{"__in_rows": "40"}])")), 40);
  EXPECT_EQ(inRowsOf(json::parse(R"([{"column_name": "n"}])")), 0);
}

TEST_F(PartialTest, AViewWithoutMembersBinds) {
  // An aggregate without GROUP BY gives one row even over no input: count is 0 and sum is null. In
  // the last case the type text would close a cast and add a column x if it were pasted into the
  // view; count(qty) still binds, so the column keeps its name and loses just its type.
  struct Case {
    const char* name;
    viewTypes types;
    std::string sql;
    std::string want;
  } cases[] = {
      {"untyped", {}, "SELECT count(*) AS n FROM t", R"([{"n":0}])"},
      {"typed from the schema",
       {{"t", {{.Name = "qty", .Type = "INTEGER"}, {.Name = "odd name", .Type = "DECIMAL(18, 3)"}}}},
       R"(SELECT sum(qty) AS q, count("odd name") AS n FROM t)", R"([{"n":0,"q":null}])"},
      {"a type no view may spell binds untyped",
       {{"t", {{.Name = "qty", .Type = "INTEGER) AS qty, 1 AS x, (NULL"}}}},
       "SELECT count(qty) AS n FROM t", R"([{"n":0}])"},
  };
  for (const Case& c : cases) {
    const std::string out = Out();
    auto ran = RunPartialToFile(*repo_, {{.View = "t"}}, c.sql, out, true, 0, c.types);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().Text();
    // Compared as text, in which the keys are sorted; hence n stands before q whatever the order
    // in the SELECT.
    EXPECT_EQ(Rows(out).dump(), c.want) << c.name;
    EXPECT_EQ(ran->inRows, 0) << c.name;
  }
}

TEST_F(PartialTest, AMemberNeitherHereNorNamedFailsBeforeAnySlot) {
  const std::string missing = repo::testing::H('c');
  // This test holds the only slot: a run that waited for one would never end.
  const auto release = acquirePartialSlot();
  auto ran = RunPartialToFile(*repo_, {{.View = "sales", .Hashes = {missing}}}, "SELECT count(*) FROM sales", Out(),
                              true, 0);
  // Given back before the first ASSERT, which would leave the test at once and keep the slot from
  // later runs.
  release();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), fmt::format("view \"sales\": member {}… not local and no source given — lirso fetch "
                                            "it first",
                                            missing.substr(0, 10)));
  EXPECT_TRUE(loadSelf(repo_->Root()).empty()) << "no sample before the slot";

  // A hash becomes part of a file path, so text that has not the form of one is turned away before
  // it is used.
  auto bad = RunPartialToFile(*repo_, {{.View = "sales", .Hashes = {"../../etc/passwd"}}}, "SELECT 1", Out(), true, 0);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("is no blob hash"), std::string::npos) << bad.error().Text();
}

TEST_F(PartialTest, AFailedCopyRecordsASampleWithoutGroups) {
  const std::string m = Member(*repo_, "SELECT 'seven' AS s FROM range(4)");
  // The cast is valid as far as types go, so DESCRIBE accepts it; it fails when the COPY meets the
  // word 'seven'. That places the failure after typing, while the partial is being written.
  const std::string sql = "SELECT CAST(s AS INTEGER) AS n FROM t";
  auto ran = RunPartialToFile(*repo_, {{.View = "t", .Hashes = {m}}}, sql, Out(), true, 0);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().Text().find("Conversion Error"), std::string::npos) << ran.error().Text();
  const auto samples = loadSelf(repo_->Root());
  // Samples are filed by the shape of the query, so the failed run has an entry of its own, apart
  // from that of the good query below.
  ASSERT_TRUE(samples.contains(shapeKey(sql)));
  EXPECT_EQ(samples.at(shapeKey(sql)).m, 1);
  EXPECT_EQ(samples.at(shapeKey(sql)).g, 0);

  const std::string good = "SELECT s FROM t";
  ASSERT_TRUE(RunPartialToFile(*repo_, {{.View = "t", .Hashes = {m}}}, good, Out(), true, 0));
  EXPECT_EQ(loadSelf(repo_->Root()).at(shapeKey(good)).g, 4) << "the rows written are the groups";
}

TEST_F(PartialTest, SandboxedItReadsOnlyTheStore) {
  zelt::testkit::TempDir outside("lake-partial-outside");
  // Lies in a folder of its own, neither in the store nor beside the partial file, the two places
  // a sandboxed run may touch.
  ASSERT_TRUE(base::WriteFile(outside.Join("secret.txt"), "x", 0644));
  const std::string m = Member(*repo_, "SELECT 1 AS v");
  const std::string sql =
      fmt::format("SELECT v, (SELECT content FROM read_text({})) AS c FROM t", SqlLiteral(outside.Join("secret.txt")));
  auto boxed = RunPartialToFile(*repo_, {{.View = "t", .Hashes = {m}}}, sql, Out(), true, 0);
  ASSERT_FALSE(boxed);
  EXPECT_NE(boxed.error().Text().find("Permission Error"), std::string::npos) << boxed.error().Text();
  // The same statement without the sandbox is the control: it succeeds, so the refusal above came
  // from the sandbox and not from the SQL or a missing file.
  auto open = RunPartialToFile(*repo_, {{.View = "t", .Hashes = {m}}}, sql, Out(), false, 0);
  EXPECT_TRUE(open) << open.error().Text();
}

TEST_F(PartialTest, AKeyedViewCountsNoInputAndHidesItsKey) {
  const std::string key(32, 'q');
  const std::string file = tmp_ + "/locked.parquet";
  auto wrote = runDuckTimed(kInProc, {"PRAGMA add_parquet_key('w', " + SqlKeyLiteral(key) + ")"},
                            fmt::format("COPY (SELECT range AS v FROM range(6)) TO {} (FORMAT parquet, "
                                        "ENCRYPTION_CONFIG {{footer_key: 'w'}})",
                                        SqlLiteral(file)),
                            false, std::chrono::seconds(0));
  // Whether encrypted Parquet can be written depends on the DuckDB at hand, so a failed write
  // counts as a missing feature rather than a failed test.
  ZELT_NEED(zelt::testkit::Feature("a DuckDB that writes encrypted Parquet", wrote ? "" : wrote.error().Text()));
  auto added = repo_->Files().addFileInner(file, "", "", {}, {});
  ASSERT_TRUE(added) << added.error().Text();
  const std::string plain = Member(*repo_, "SELECT 100 AS v");
  // Two views share one file and one key, and a third has no key, so keyed and plain views must
  // bind side by side in one run.
  const std::vector<sync::ViewSpec> views = {{.View = "a", .Hashes = {added->Hash}, .Key = key},
                                             {.View = "b", .Hashes = {added->Hash}, .Key = key},
                                             {.View = "c", .Hashes = {plain}}};
  const std::string out = Out();
  auto ran = RunPartialToFile(*repo_, views,
                              "SELECT (SELECT sum(v) FROM a) + (SELECT sum(v) FROM b) + (SELECT sum(v) FROM c) AS s",
                              out, true, 0);
  ASSERT_TRUE(ran) << ran.error().Text();
  // The views hold 6 + 6 + 1 rows, yet with a keyed view among them the input is reported as not
  // counted.
  EXPECT_EQ(ran->inRows, 0);
  // 0 to 5 sums to 15, read twice, plus 100 from the plain member: 130.
  EXPECT_EQ(Rows(out), json::parse(R"([{"s": "130"}])"));

  const std::string wrong(32, 'z');
  auto failed = RunPartialToFile(*repo_, {{.View = "a", .Hashes = {added->Hash}, .Key = wrong}},
                                 "SELECT sum(v) FROM a", Out(), true, 0);
  ASSERT_FALSE(failed);
  // The error may quote the statement that failed, where the key stands as a SQL literal, so both
  // the raw key and that form are looked for.
  for (const std::string& form : {wrong, SqlKeyLiteral(wrong)}) {
    EXPECT_EQ(failed.error().Text().find(form), std::string::npos) << failed.error().Text();
  }
}

TEST_F(PartialTest, AMemberNamedInFromIsFetchedFromThatHolder) {
  auto holder = NewStore("holder");
  const std::string m = Member(*holder, "SELECT 42 AS v");
  auto rec = holder->Catalog().FileRecord(m);
  ASSERT_TRUE(rec);
  Replicate(*holder, *repo_);
  // The peer is known under port 9 but the source says 7000. The expected call below uses 7000, so
  // the record is matched by host and supplies the node ID and the secure wire, not the port.
  ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = holder->Config().NodeID, .Host = "10.1.2.3", .Port = 9, .WireTls = 1}));
  std::vector<std::string> asked;
  PeerOps ops;
  // Stands in for the network: it notes which endpoints were asked, then imports the blob straight
  // from the holder's file so the run can go on to its query.
  ops.FetchBlob = [&](repo::Repo& r, std::string_view hash, const std::vector<xfer::Endpoint>& from,
                      std::chrono::nanoseconds) -> base::Result<void> {
    for (const xfer::Endpoint& e : from) {
      asked.push_back(fmt::format("{}:{} {}", e.Host, e.Port, e.Sec ? e.Sec->ExpectNodeID : "plain"));
    }
    return r.ImportBlob(hash, *holder->BlobPath(hash));
  };
  setPeerOps(*repo_, ops);
  auto ran = RunPartialToFile(*repo_, {{.View = "t", .Hashes = {m}, .From = {{m, "10.1.2.3:7000"}}}},
                              "SELECT v FROM t", Out(), true, 0);
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(asked, std::vector<std::string>{"10.1.2.3:7000 " + holder->Config().NodeID});

  // The square brackets of an IPv6 literal are dropped from the host, and the colons inside them
  // are not taken for the start of the port.
  struct Case {
    const char* source;
    std::string host;
    int port;
  } cases[] = {{"10.1.2.3", "10.1.2.3", 47801},     {"10.1.2.3:x", "10.1.2.3", 47800},
               {"10.1.2.3:0", "10.1.2.3", 47800},   {"[::1]:5000", "::1", 5000},
               {"node.example:47810", "node.example", 47810}};
  for (const Case& c : cases) EXPECT_EQ(partialSource(c.source), std::make_pair(c.host, c.port)) << c.source;
}

TEST_F(PartialTest, EarlierOutputDecidesWhetherTheRunFitsAtEveryProcessor) {
  const std::string shape = "0123456789abcdef";
  constexpr std::int64_t kGiB = 1LL << 30;
  auto clock = std::make_shared<base::ManualClock>();
  // One manual clock both stamps the sample and judges its age, so moving it forward below is
  // enough to make the sample stale.
  detail::setRatesClock(*repo_, clock);
  // The sample is 1000000 groups from 10 members, so asking about 10000 members scales it to 1000
  // times as many groups.
  recordSelf(repo_->Root(), shape, 10, 1000000, 1.0, *clock);
  struct Case {
    const char* name;
    std::int64_t members;
    int threads;
    std::int64_t mem;
    bool fits;
  } cases[] = {
      {"small groups on a large machine", 10, 8, 16 * kGiB, true},
      {"scaled up to many more members", 10000, 8, 16 * kGiB, false},
      {"too little memory", 10, 8, 1 * kGiB, false},
      {"threads below one count as one", 10, 0, 600000000, true},
      {"where two threads would not", 10, 2, 600000000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(observedGroupsFit(*repo_, shape, c.members, c.threads, c.mem), c.fits) << c.name;
  }
  // Without a sample the answer is no: the run is not assumed to fit.
  EXPECT_FALSE(observedGroupsFit(*repo_, "fedcba9876543210", 10, 8, 16 * kGiB)) << "no sample";
  clock->Advance(rateTTL() + std::chrono::seconds(1));
  EXPECT_FALSE(observedGroupsFit(*repo_, shape, 10, 8, 16 * kGiB)) << "a sample older than its age limit";
}

}  // namespace
}  // namespace kestrune::lake
