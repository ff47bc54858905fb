#include "engine/ui/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/json_record.h"

namespace kestrune::ui {
namespace {

std::string Bytes(const job& r) { return base::ReplyJSON(base::RecordValue(r)); }

TEST(Jobs, RecordKeysInOrderWithTheirMarks) {
  EXPECT_EQ(Bytes(job{.Status = "running", .StartedAt = 5}),
            R"({"status":"running","done":0,"total":0,"error":null,"startedAt":5})");
  EXPECT_EQ(Bytes(job{.Status = "error",
                      .Done = 1,
                      .Total = 3,
                      .Error = "peer <gone>",
                      .StartedAt = 7,
                      .Note = "2 left",
                      .Code = "x1",
                      .Cancel = true,
                      .Cancellable = true}),
            R"({"status":"error","done":1,"total":3,"error":"peer \u003cgone\u003e","startedAt":7,)"
            R"("note":"2 left","code":"x1","cancel":true,"cancellable":true})");
}

TEST(Jobs, ARunningKeyStartsNothingAFinishedOneStartsAfresh) {
  JobTable t;
  auto first = t.Start("push:ab", 10, [](job& j) { j.Total = 4; });
  EXPECT_TRUE(first.fresh);
  EXPECT_EQ(first.record, (job{.Status = "running", .Total = 4, .StartedAt = 10}));

  t.Update("push:ab", [](job& j) { j.Done = 2; });
  auto again = t.Start("push:ab", 20, [](job&) { ADD_FAILURE() << "init of a running key"; });
  EXPECT_FALSE(again.fresh);
  EXPECT_EQ(again.record.Done, 2);
  EXPECT_EQ(again.record.StartedAt, 10);

  t.Update("push:ab", [](job& j) { j.Status = "done"; });
  auto later = t.Start("push:ab", 30);
  EXPECT_TRUE(later.fresh);
  EXPECT_EQ(later.record, (job{.Status = "running", .StartedAt = 30}));

  t.Update("missing", [](job&) { ADD_FAILURE() << "changed a key with no record"; });
  EXPECT_FALSE(t.Get("missing"));
  EXPECT_EQ(t.Snapshot().size(), 1u);
}

TEST(Jobs, RacingStartsStartOneJob) {
  JobTable t;
  std::atomic<int> fresh{0};
  {
    std::vector<std::jthread> starters;
    for (int i = 0; i < 16; ++i) {
      starters.emplace_back([&, i] {
        if (t.Start("join", i).fresh) ++fresh;
        t.Update("join", [](job& j) { ++j.Done; });
        (void)t.Snapshot();
      });
    }
  }
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(t.Get("join")->Done, 16);
}

}  // namespace
}  // namespace kestrune::ui
