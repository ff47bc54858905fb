#include "engine/lake/read/kept_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/lake/write/compact.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"
#include "engine/lake/read/doc_internal.h"
#include "engine/lake/write/groupcommit_internal.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/read/hotasync.h"
#include "engine/lake/testing/delta_fixture.h"
#include "engine/repo/repo.h"
#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

class KeptReadTest : public testing::DeltaTest {
 protected:
  std::set<std::string> FoundIDs(const std::string& coll, const json& filter) {
    auto docs = DocFind(*repo_, coll, filter, 0);
    EXPECT_TRUE(docs) << docs.error().Text();
    std::set<std::string> ids;
    for (const std::string& d : docs ? *docs : std::vector<std::string>{}) ids.insert(json::parse(d)["_id"]);
    return ids;
  }
};

TEST_F(KeptReadTest, EveryFindSeesEveryPutAcknowledgedBeforeItStarted) {
  // Folds run as they do in the program, so commits also replace members;
  // early, so that they do often and a find has few deltas to read.
  state_->SetSeams(defaultDeltaSeams());
  Set([](DeltaSettings& s) { s.FoldMembers = 12; });
  // What a find sees does not depend on how many threads DuckDB scans with;
  // under the sanitizers each of them only adds to the test's CPU.
  zelt::testkit::ScopedEnv threadsCap("LIRSO_DUCKDB_THREADS", "2");
  constexpr int kThreads = 8;
  constexpr int kPuts = 240;
  // Every put is followed by a point lookup of itself and of an earlier put,
  // every few puts by a get of that earlier put (mostly a miss of the hot
  // cache, as other threads commit meanwhile, so a find of its own), and
  // every so often by a whole find, which checks every put acknowledged
  // before it at once.
  constexpr int kGetEvery = 4;
  constexpr int kWholeEvery = 24;
  std::mutex mu;
  std::vector<std::string> acked;  // guarded by mu
  std::atomic<int> next{0};
  std::vector<std::string> faults;  // guarded by mu
  auto fault = [&](std::string what) {
    std::lock_guard lk(mu);
    faults.push_back(std::move(what));
  };
  auto ids = [](const std::vector<std::string>& docs) {
    std::set<std::string> seen;
    for (const std::string& d : docs) seen.insert(json::parse(d)["_id"].get<std::string>());
    return seen;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = next++; n < kPuts; n = next++) {
        const std::string id = fmt::format("d{}", n);
        auto put = DocPut(*repo_, "race", json::array({{{"_id", id}, {"n", n}}}));
        if (!put) return fault(put.error().Text());
        std::vector<std::string> before;
        std::string other;
        {
          std::lock_guard lk(mu);
          acked.push_back(id);
          // Another thread's put, acknowledged before this point, as often as not.
          other = acked[(static_cast<std::size_t>(n) * 7919) % acked.size()];
          if (n % kWholeEvery == 0) before = acked;
        }
        auto point = DocFind(*repo_, "race", {{"_id", {{"$in", {id, other}}}}}, 0);
        if (!point || ids(*point) != std::set<std::string>{id, other}) {
          return fault(fmt::format("lookup of {} and {} after {}", id, other, id));
        }
        if (n % kGetEvery == 0) {
          auto got = DocGet(*repo_, "race", other);
          if (!got || got->empty()) return fault(fmt::format("get of {} after {}", other, id));
        }
        if (before.empty()) continue;
        auto all = DocFind(*repo_, "race", json::object(), 0);
        if (!all) return fault(all.error().Text());
        const std::set<std::string> seen = ids(*all);
        for (const std::string& want : before) {
          if (!seen.contains(want)) return fault(fmt::format("find after {} misses {}", id, want));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(FoundIDs("race", json::object()).size(), static_cast<std::size_t>(kPuts));
}

TEST_F(KeptReadTest, OneDatabaseServesSuccessiveReadsAndFollowsEachCommit) {
  ASSERT_TRUE(DocPut(*repo_, "a", json::array({{{"_id", "x"}, {"v", 1}}})));
  ASSERT_TRUE(DocPut(*repo_, "b", json::array({{{"_id", "y"}, {"v", 2}}})));
  const std::int64_t opened = detail::keptOpened(*repo_);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FoundIDs("a", json::object()), std::set<std::string>{"x"});
    EXPECT_EQ(FoundIDs("b", {{"v", 2}}), std::set<std::string>{"y"});
  }
  auto n = DocCount(*repo_, "a", json::object());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_LE(detail::keptOpened(*repo_) - opened, 1) << "reads one after another share one database";
  EXPECT_EQ(detail::keptIdle(*state_), 1u);

  // Each kind of commit changes what the next read sees: a put, a delete, a
  // compaction that replaces the members.
  ASSERT_TRUE(DocPut(*repo_, "a", json::array({{{"_id", "z"}, {"v", 3}}})));
  EXPECT_EQ(FoundIDs("a", json::object()), (std::set<std::string>{"x", "z"}));
  ASSERT_TRUE(DocDelete(*repo_, "a", {{"_id", "x"}}));
  EXPECT_EQ(FoundIDs("a", json::object()), std::set<std::string>{"z"});
  ASSERT_TRUE(DocCompact(*repo_, "a"));
  EXPECT_EQ(FoundIDs("a", {{"_id", "z"}}), std::set<std::string>{"z"});
  EXPECT_EQ(FoundIDs("a", {{"_id", "x"}}), std::set<std::string>{});
}

TEST_F(KeptReadTest, KeptDatabasesStayWithinTheirBudgetAndCloseWithTheStore) {
  ASSERT_TRUE(DocPut(*repo_, "a", json::array({{{"_id", "x"}}})));
  EXPECT_EQ(FoundIDs("a", json::object()).size(), 1u);
  EXPECT_EQ(detail::keptIdle(*state_), 1u);
  EXPECT_GT(detail::keptBytes(*state_), 0);

  detail::setKeptBudget(*repo_, 1);
  EXPECT_EQ(FoundIDs("a", json::object()).size(), 1u) << "a read past the budget still answers";
  EXPECT_EQ(detail::keptIdle(*state_), 0u);
  detail::setKeptBudget(*repo_, std::int64_t{256} << 20);
  EXPECT_EQ(FoundIDs("a", json::object()).size(), 1u);
  EXPECT_EQ(detail::keptIdle(*state_), 1u);

  // Reads at once each have a database; no more than a few are kept after.
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back([&] { (void)DocFind(*repo_, "a", json::object(), 0); });
  for (auto& t : readers) t.join();
  EXPECT_LE(detail::keptIdle(*state_), 4u);

  ASSERT_TRUE(repo_->Close());
  EXPECT_EQ(detail::keptIdle(*state_), 0u);
}

TEST_F(KeptReadTest, AHotGetAfterAPutReadsNeitherCatalogueNorMembers) {
  for (int i = 0; i < 3; ++i) {
    const std::string id = fmt::format("h{}", i);
    ASSERT_TRUE(DocPut(*repo_, "hot", json::array({{{"_id", id}, {"v", i}}})));
    HotFlush(*repo_);
    const std::int64_t statements = repo_->DB().Statements();
    const std::int64_t runs = detail::docRuns();
    auto got = DocGet(*repo_, "hot", id);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(*got)["v"], i);
    EXPECT_EQ(repo_->DB().Statements(), statements) << "catalogue statements for get " << i;
    EXPECT_EQ(detail::docRuns(), runs);
  }
}

TEST(DocIDPrefilter, OnlyFiltersOfTextIDsAlone) {
  const struct {
    const char* filter;
    const char* want;
  } cases[] = {
      {R"({"_id": "a"})", "'a'"},
      {R"({"_id": {"$eq": "it's"}})", "'it''s'"},
      {R"({"_id": {"$in": ["a", "b"]}})", "'a', 'b'"},
      {R"({"_id": {"$in": []}})", ""},
      {R"({"_id": {"$in": ["a", 1]}})", ""},
      {R"({"_id": 5})", ""},
      {R"({"_id": {"$gt": "a"}})", ""},
      {R"({"_id": {"$in": ["a"], "$ne": "b"}})", ""},
      {R"({"_id": "a", "v": 1})", ""},
      {R"({"v": 1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(idPrefilter(json::parse(c.filter)), c.want) << c.filter;
}

}  // namespace
}  // namespace kestrune::lake
