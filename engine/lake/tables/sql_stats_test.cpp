/*
 * Runs the footer and schema readers over small Parquet files that DuckDB writes for the tests.
 * The first two tests hand file paths straight to StatsForPathsIn and check which columns get
 * bounds and how a broken file affects its batch. The last two go through the fixture's store,
 * where members are named by hash, and mix in a hash that must add nothing to the result.
 */
#include "engine/lake/tables/sql_stats_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "engine/lake/tables/prune_internal.h"
#include "engine/lake/testing/sql_fixture.h"

namespace kestrune::lake {
namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class StatsTest : public testing::SqlTest {};

TEST_F(StatsTest, FooterBoundsByPhysicalType) {
  // The 100 rows give d the range 1 - 60 = -59 to 100 - 60 = 40, and t the epoch second 1709251200
  // plus 1 to plus 100. A value of long has 129 z's and at least one digit, so it passes the
  // 128-byte limit, and none holds no value to bound.
  const std::string path = WriteParquet(
      "SELECT range::INTEGER AS i, (range * 1.5)::DOUBLE AS x, range::VARCHAR AS id, "
      "(range - 60)::DECIMAL(9,2) AS d, TIMESTAMP '2024-03-01 00:00:00' + to_seconds(range) AS t, "
      "repeat('z', 129) || range AS long, range % 2 = 0 AS b, NULL::VARCHAR AS none "
      "FROM range(1, 101)");
  const FooterStats s = StatsForPathsIn(kInProc, "", {path});
  ASSERT_TRUE(s.Num && s.Text);
  // Ids "1" … "100" have byte-order bounds "1" and "99": as numbers they
  // would rule out id = 100.
  EXPECT_THAT(s.Num->at(path), UnorderedElementsAre(Pair("i", std::vector<double>{1, 100}),
                                                    Pair("x", std::vector<double>{1.5, 150}),
                                                    Pair("d", std::vector<double>{-59, 40}),
                                                    Pair("t", std::vector<double>{1709251201, 1709251300})));
  // The matcher accepts exactly the listed columns, so long, b and none must have left no entry,
  // neither here nor in the numeric map above.
  EXPECT_THAT(s.Text->at(path), UnorderedElementsAre(Pair("id", std::vector<std::string>{"1", "99"})));
  EXPECT_TRUE(MemberCanMatchAll(s.Num->at(path), s.Text->at(path), ParseConjuncts("id = 100")));
  EXPECT_FALSE(MemberCanMatchAll(s.Num->at(path), s.Text->at(path), ParseConjuncts("i > 100")));
}

TEST_F(StatsTest, FourHundredFilesARun) {
  const std::string good = WriteParquet("SELECT 7 AS k");
  const std::string bad = tmp_ + "/bad.parquet";
  ASSERT_TRUE(base::WriteFile(bad, "not parquet"));
  // A broken file fails its whole batch and only that one.
  for (std::size_t broken : {std::size_t{0}, std::size_t{400}}) {
    // The 401 files make two runs: 0 to 399, then 400 alone. With file 0 broken only file 400
    // keeps its bounds; with file 400 broken, files 0 to 399 keep theirs.
    std::vector<std::string> paths;
    for (int i = 0; i <= 400; ++i) {
      // The broken index is part of the name because copy_file throws when its target exists, as
      // it would in the second round.
      const std::string p = fmt::format("{}/m{}-{}.parquet", tmp_, broken, i);
      std::filesystem::copy_file(i == static_cast<int>(broken) ? bad : good, p);
      paths.push_back(p);
    }
    const FooterStats s = StatsForPathsIn(kInProc, "", paths);
    ASSERT_TRUE(s.Num);
    for (std::size_t i = 0; i <= 400; ++i) {
      const bool sameBatch = (i < 400) == (broken < 400);
      EXPECT_EQ(s.Num->contains(paths[i]), !sameBatch) << "file " << i << ", broken " << broken;
    }
  }
  EXPECT_FALSE(StatsForPathsIn(kInProc, "", {}).Num);
}

TEST_F(StatsTest, MembersKeyedByHash) {
  const std::string a = Member(*repo_, "SELECT 1 AS k, 'x' AS s"), b = Member(*repo_, "SELECT 5 AS k, 'y' AS s");
  const FooterStats s = AllStatsForMembers(*repo_, {a, b, repo::testing::H('e')});
  ASSERT_TRUE(s.Num && s.Text);
  // A member of one row has the same minimum and maximum, and the third hash must not appear as a
  // key.
  EXPECT_THAT(*s.Num, UnorderedElementsAre(Pair(a, UnorderedElementsAre(Pair("k", std::vector<double>{1, 1}))),
                                           Pair(b, UnorderedElementsAre(Pair("k", std::vector<double>{5, 5})))));
  EXPECT_EQ(s.Text->at(b).at("s"), (std::vector<std::string>{"y", "y"}));
  const FooterStats none = AllStatsForMembers(*repo_, {repo::testing::H('e')});
  EXPECT_FALSE(none.Num || none.Text);
}

TEST_F(StatsTest, SchemaForMembers) {
  const std::string ref = Member(*repo_, "SELECT 1::BIGINT AS id, 'a' AS name");
  const std::string h10 = ref.substr(0, 10);
  struct Case {
    std::string select;
    std::string err;  // the failure's text with <m> for the member; empty: same schema
  } cases[] = {
      {"SELECT 'b' AS name, 2::BIGINT AS id", ""},
      {"SELECT 2::BIGINT AS id, 'b' AS name, 3 AS extra", "member <m> has column \"extra\" missing from " + h10},
      {"SELECT 2::INTEGER AS id, 'b' AS name", "member <m> column \"id\" is INTEGER but " + h10 + " has BIGINT — CAST to align"},
      {"SELECT 2::BIGINT AS id", "member <m> is missing column \"name\""},
  };
  for (const Case& c : cases) {
    const std::string m = Member(*repo_, c.select);
    // The hash that describes nothing comes first, so the reference must be ref, the first one
    // that describes, and m is checked against it.
    auto got = SchemaForMembers(*repo_, {repo::testing::H('e'), ref, m});
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // The matching case lists name before id, yet the result must keep the order of ref.
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ((*got)[0].Name, "id");
      EXPECT_EQ((*got)[0].Type, "BIGINT");
      EXPECT_EQ((*got)[1].Name, "name");
      EXPECT_EQ((*got)[1].Type, "VARCHAR");
    } else {
      ASSERT_FALSE(got) << c.select;
      std::string want = c.err;
      want.replace(want.find("<m>"), 3, m.substr(0, 10));
      EXPECT_EQ(got.error().Text(), want);
    }
  }
  // Finding no schema is a success with an empty list, not a failure.
  auto none = SchemaForMembers(*repo_, {repo::testing::H('e')});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kestrune::lake
