/*
 * Checks the sizing settings, the footer counts and the merging of reports. The settings tests
 * change the environment through ScopedEnv around each call, which works because the values are
 * read anew every time. The count tests run DuckDB over small Parquet files of 3 and 2 rows, so
 * that totals, ceilings and thresholds can be worked out by hand.
 */
#include "engine/lake/scatter/sizing_internal.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/testing/sql_fixture.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using zelt::testkit::ScopedEnv;

// Covers the default of 64, the cap by the number of jobs and the floor of 1.
TEST(ScatterSizing, ConcurrencySetting) {
  struct Case {
    std::optional<std::string> value;
    int jobs;
    int want;
  };
  // Spaces are kept for this setting, so " 8" is no number and falls back to 64, as do 0 and -3.
  // With 8 set, 3 jobs still get 3.
  const std::vector<Case> cases = {
      {std::nullopt, 100, 64}, {" 8", 100, 64}, {"0", 100, 64}, {"-3", 100, 64},
      {"8", 100, 8},           {"8", 3, 3},     {"8", 0, 1},    {std::nullopt, -2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:?} jobs {}", c.value.value_or("<unset>"), c.jobs));
    ScopedEnv env("LIRSO_SCATTER_CONCURRENCY", c.value);
    EXPECT_EQ(partialConcurrency(c.jobs), c.want);
  }
}

// Both variables get the same text in each case, which shows where their fallbacks part: "four"
// gives 0 threads but the default row threshold.
TEST(ScatterSizing, WideKeySettings) {
  struct Case {
    std::optional<std::string> value;
    int threads;
    std::int64_t minRows;
  };
  // Zero is a valid value for both settings and is not replaced by the default.
  const std::vector<Case> cases = {
      {std::nullopt, 2, 256000000}, {"", 2, 256000000}, {"  ", 2, 256000000}, {"-1", 0, 256000000},
      {"four", 0, 256000000},       {"6", 6, 6},        {" 6 ", 6, 6},        {"0", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv threads("LIRSO_WIDEKEY_THREADS", c.value), rows("LIRSO_WIDEKEY_MERGE_MIN_ROWS", c.value);
    EXPECT_EQ(wideKeyThreads(), c.threads);
    EXPECT_EQ(mergeHintMinRowsEnv(), c.minRows);
  }
}

// VARCHAR and VARCHAR(64) count as wide keys, VARCHAR(8) does not, and without a plan there is no
// key to judge.
TEST(ScatterSizing, PartialThreadsFollowWideKeys) {
  Plan plan;
  plan.ScatterView = "t";
  plan.GroupKeys = {"k"};
  auto tables = [](std::string type) {
    TableInfo t;
    t.View = "t";
    t.Schema = {{.Name = "k", .Type = std::move(type)}};
    return std::vector<TableInfo>{t};
  };
  EXPECT_EQ(partialThreads(&plan, tables("VARCHAR")), 2);
  EXPECT_EQ(partialThreads(&plan, tables("VARCHAR(8)")), 0);
  EXPECT_EQ(partialThreads(nullptr, tables("VARCHAR")), 0);
  ScopedEnv env("LIRSO_WIDEKEY_THREADS", "5");
  EXPECT_EQ(partialThreads(&plan, tables("VARCHAR(64)")), 5);
}

// Two Parquet files, of 3 and 2 rows, whose counts the tests below add and compare.
class PartialFiles : public testing::SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    three_ = WriteParquet("SELECT range AS x FROM range(3)");
    // A path with a quote must reach DuckDB as one literal.
    two_ = tmp_ + "/it's.parquet";
    auto w = runDuckTimed(
        kInProc, {}, fmt::format("COPY (SELECT 1 AS x UNION ALL SELECT 2) TO {} (FORMAT parquet)", SqlLiteral(two_)),
        false, std::chrono::seconds(0));
    ASSERT_TRUE(w) << w.error().Text();
  }
  std::string three_, two_;
};

// 3 + 2 rows make 5. No files at all is a known 0, not a failure.
TEST_F(PartialFiles, RowCounts) {
  const rowCount all = mergeRows({three_, two_});
  EXPECT_EQ(all.n, 5);
  EXPECT_FALSE(all.failed);
  EXPECT_EQ(mergeRows({}).n, 0);
  EXPECT_FALSE(mergeRows({}).failed);

  // The ceiling is inclusive: at 3 the first file counts, at 2 both do, at 4 neither.
  EXPECT_EQ(partialsAtCap({three_, two_}, 3).n, 1);
  EXPECT_EQ(partialsAtCap({three_, two_}, 2).n, 2);
  EXPECT_EQ(partialsAtCap({three_, two_}, 4).n, 0);
  EXPECT_FALSE(partialsAtCap({three_, two_}, 4).failed);
  EXPECT_EQ(partialsAtCap({three_, two_}, 0).n, 0);
  EXPECT_EQ(partialsAtCap({}, 3).n, 0);

  // A file that cannot be read counts as nothing, and says so.
  const std::string missing = tmp_ + "/missing.parquet";
  // One unreadable file fails the whole query, so the 3 rows of the readable one are not reported
  // either.
  EXPECT_EQ(mergeRows({three_, missing}).n, 0);
  EXPECT_TRUE(mergeRows({three_, missing}).failed);
  EXPECT_EQ(partialsAtCap({three_, missing}, 1).n, 0);
  EXPECT_TRUE(partialsAtCap({three_, missing}, 1).failed);
}

// The threshold of 5 is met exactly by 3 + 2 rows, so both files together get the default 2
// threads.
TEST_F(PartialFiles, MergeThreads) {
  ScopedEnv minRows("LIRSO_WIDEKEY_MERGE_MIN_ROWS", "5");
  EXPECT_EQ(mergeThreads(true, {three_, two_}), 2);
  EXPECT_EQ(mergeThreads(false, {three_, two_}), 0);
  EXPECT_EQ(mergeThreads(true, {}), 0);
  EXPECT_EQ(mergeThreads(true, {three_}), 0) << "below the row threshold";
  // A failed count is 0, which is below 5, so the merge runs without a thread setting.
  EXPECT_EQ(mergeThreads(true, {three_, tmp_ + "/missing.parquet"}), 0);
  {
    ScopedEnv off("LIRSO_WIDEKEY_THREADS", "0");
    EXPECT_EQ(mergeThreads(true, {three_, two_}), 0);
  }
  // With a general thread cap set, the wide-key setting stays out of the way even at a threshold
  // of 0.
  ScopedEnv cap("LIRSO_DUCKDB_THREADS", "4");
  ScopedEnv none("LIRSO_WIDEKEY_MERGE_MIN_ROWS", "0");
  EXPECT_EQ(mergeThreads(true, {three_, two_}), 0);
}

// Five reports under two names become two, in the order local, peer-a.
TEST(ScatterSizing, MergeParts) {
  using repo::QueryPart;
  EXPECT_TRUE(mergeParts({}).empty());
  const auto merged = mergeParts({
      {.Name = "local", .Members = 3, .Secs = 1.5, .InRows = 100, .Basis = ""},
      {.Name = "peer-a", .Members = 2, .Secs = 1, .Err = "", .InRows = 40, .Basis = "weight"},
      {.Name = "local", .Members = 4, .Secs = 0.5, .Err = "out of memory", .InRows = 7, .Basis = "200ms/m ratio"},
      {.Name = "peer-a", .Members = 1, .Secs = 2, .Err = "refused", .InRows = 0, .Basis = "fit"},
      {.Name = "local", .Members = 1, .Secs = 1, .Err = "later", .InRows = 1, .Basis = "later"},
  });
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Name, "local");
  // 3 + 4 + 1 members; the seconds and rows add up the same way, to 3 and 108.
  EXPECT_EQ(merged[0].Members, 8);
  EXPECT_DOUBLE_EQ(merged[0].Secs, 3);
  EXPECT_EQ(merged[0].InRows, 108);
  EXPECT_EQ(merged[0].Err, "out of memory") << "only the second report had an error";
  // The first report's basis is empty, so the second's is taken, and the third's comes too late to
  // replace it.
  EXPECT_EQ(merged[0].Basis, "200ms/m ratio");
  EXPECT_EQ(merged[1].Name, "peer-a");
  EXPECT_EQ(merged[1].Members, 3);
  EXPECT_EQ(merged[1].Err, "refused");
  EXPECT_EQ(merged[1].Basis, "weight");
}

}  // namespace
}  // namespace kestrune::lake
