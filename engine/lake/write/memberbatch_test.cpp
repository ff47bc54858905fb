/*
 * Tests the member batcher through DocPut on a real store: puts made one after another give the
 * same members and documents as without batching, and puts that queue behind a busy writer are
 * joined up to the row limit. The second test holds the commits back to make the queue's content
 * predictable.
 */
#include "engine/lake/write/memberbatch_internal.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/write/groupcommit_internal.h"
#include "engine/lake/testing/delta_fixture.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

// Adds to the delta fixture the batching settings, the members' row counts and simple documents;
// Docs("a", 2) gives a0 and a1.
class MemberBatchTest : public testing::DeltaTest {
 protected:
  void Batching(std::int64_t writers, std::int64_t rows) {
    Set([&](DeltaSettings& s) {
      s.MemberBatch = true;
      s.MemberWriters = writers;
      s.MemberRows = rows;
    });
  }
  // The row count of each member of the collection, in manifest order.
  std::vector<std::int64_t> MemberRows(const std::string& coll) {
    std::vector<std::int64_t> out;
    const json head = Head(coll);
    for (const json& m : head["members"]) out.push_back(Rows(m, "count(*) AS n")[0]["n"]);
    return out;
  }
  static json Docs(const std::string& prefix, int n) {
    json docs = json::array();
    for (int i = 0; i < n; ++i) docs.push_back({{"_id", prefix + std::to_string(i)}, {"i", i}});
    return docs;
  }
};

// Both passes put a0 and a1 and then a new version of a0, which makes two members each time, since
// no two puts overlap.
TEST_F(MemberBatchTest, OnePutAtATimeIsThePlainPath) {
  for (const bool on : {false, true}) {
    const std::string coll = on ? "on" : "off";
    if (on) Batching(64, 100000);
    ASSERT_TRUE(DocPut(*repo_, coll, Docs("a", 2)));
    ASSERT_TRUE(DocPut(*repo_, coll, json::parse(R"([{"_id": "a0", "i": 9}])")));
    EXPECT_EQ(Head(coll)["members"].size(), 2u) << coll;
  }
  // A find without a sort has no order of its own.
  auto sorted = [&](const std::string& coll) {
    auto docs = DocFind(*repo_, coll, json::object(), 0).value();
    std::sort(docs.begin(), docs.end());
    return docs;
  };
  EXPECT_EQ(sorted("on"), sorted("off"));
}

TEST_F(MemberBatchTest, AWriterJoinsQueuedPutsUpToTheRowLimit) {
  Batching(1, 100);
  auto batcher = memberBatcherFor(*repo_, "q");
  std::vector<std::jthread> puts;
  // Sized before the threads start, so each one writes its own element and the vector is not moved
  // under them.
  std::vector<base::Result<std::vector<std::string>>> results(4);
  auto commits = groupCommitter(*repo_, "q");
  // The first put writes and then leads a held commit; each later one queues.
  auto waitQueued = [&](std::size_t n) {
    auto reached = [&] { return n == 0 ? commits->backlog() == 1 : batcher->queued() == n; };
    // The deadline turns a queue that never fills into a failed assertion instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reached() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(reached()) << n;
  };
  const std::pair<const char*, int> sizes[] = {{"w", 1}, {"a", 60}, {"b", 50}, {"c", 10}};
  // Held commits keep the first put's writer busy while the others queue.
  pauseCommits(*repo_, "q", [&] {
    for (std::size_t i = 0; i < 4; ++i) {
      puts.emplace_back([&, i] { results[i] = DocPut(*repo_, "q", Docs(sizes[i].first, sizes[i].second)); });
      // Waiting after each start fixes the queue order as a, b, c.
      waitQueued(i);
    }
  });
  // Clearing joins the threads, so the results below are complete.
  puts.clear();
  for (const auto& res : results) ASSERT_TRUE(res) << res.error().Text();
  // w is written alone with 1 row. Then a takes 60, since 60 + 50 is over 100, and b and c join to
  // 50 + 10 = 60, which makes 121 rows in all.
  EXPECT_THAT(MemberRows("q"), ElementsAre(1, 60, 60));
  EXPECT_EQ(DocFind(*repo_, "q", json::object(), 0)->size(), 121u);
}

}  // namespace
}  // namespace kestrune::lake
