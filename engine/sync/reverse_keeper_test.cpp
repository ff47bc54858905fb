#include "engine/sync/reverse_keeper.h"

#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "engine/sync/testing/keys.h"
#include "engine/sync/testing/lines.h"
#include "tests/support/closed_port.h"

namespace kestrune::sync {
namespace {

using namespace std::chrono_literals;

// A keeper whose channels go to ports where nothing listens: each task
// fails its first channel and then waits out its back-off on a test clock
// that never moves, so a task started is one "keeping" line and stays.
class ReverseKeeperTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReverseKeeper> Make(int max) {
    const testing::Keys k = testing::FreshKeys();
    return std::make_unique<ReverseKeeper>(ReverseKeeperOptions{
        .Library = "corvale",
        .ID = {.NodeID = k.id, .NodeName = "edge", .Invite = "", .KeyHolder = false, .Version = ""},
        .Sec = {.PrivSeed = k.seed, .Pub = k.pub, .ExpectNodeID = ""},
        .Handler = [](const bencode::Dict&, const ReverseSend&) { return base::Result<bencode::Dict>(bencode::Dict{}); },
        .Log = lines_.Log(),
        .Max = max,
        .Clock = clock_});
  }
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& l : lines_.All()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string At(int host) const { return "127.0.0." + std::to_string(host) + ":" + std::to_string(port_); }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  testing::Lines lines_;
  const int port_ = zelt::testkit::ClosedPort();
};

TEST_F(ReverseKeeperTest, OneTaskPerTargetAndPinsStay) {
  auto keeper = Make(4);
  keeper->Want("127.0.0.1", port_, false);
  keeper->Want("127.0.0.1", port_, false);
  EXPECT_EQ(Count("reverse: keeping a channel to " + At(1) + " (it says it cannot dial us)"), 1);
  // The task runs: its first channel fails, then it waits to retry.
  EXPECT_NE(lines_.Wait("reverse channel to 127.0.0.1:" + std::to_string(port_) + " ended: "), "");
  EXPECT_TRUE(clock_->WaitForSleepers(1, 10s));

  keeper->Want("127.0.0.1", port_, true);
  EXPECT_EQ(Count("reverse: keeping"), 1);
  EXPECT_EQ(keeper->Targets(), std::vector<std::string>{At(1) + " (pinned)"});
  keeper->Unwant("127.0.0.1", port_);
  EXPECT_EQ(keeper->Targets(), std::vector<std::string>{At(1) + " (pinned)"});
  EXPECT_EQ(Count("dropped"), 0);

  keeper->Want("127.0.0.2", port_, false);
  keeper->Unwant("127.0.0.2", port_);
  EXPECT_EQ(Count("reverse: dropped the channel to " + At(2) + " (it can dial us now)"), 1);
  EXPECT_EQ(keeper->Targets(), std::vector<std::string>{At(1) + " (pinned)"});
  // Nothing to drop, or nothing to keep: no line.
  keeper->Unwant("127.0.0.2", port_);
  keeper->Want("", port_, false);
  keeper->Want("127.0.0.3", 0, true);
  EXPECT_EQ(Count("dropped"), 1);
  EXPECT_EQ(Count("reverse: keeping"), 2);
}

TEST_F(ReverseKeeperTest, AtTheCapOnlyAPinnedTargetIsTaken) {
  auto keeper = Make(0);
  for (int h = 1; h <= kReverseKeeperCap; ++h) keeper->Want("127.0.0." + std::to_string(h), port_, false);
  EXPECT_EQ(keeper->Targets().size(), 32u);
  keeper->Want("127.0.0.33", port_, false);
  EXPECT_EQ(Count("reverse: at the 32-channel cap, not opening one to " + At(33)), 1);
  EXPECT_EQ(keeper->Targets().size(), 32u);
  keeper->Want("127.0.0.33", port_, true);
  EXPECT_EQ(keeper->Targets().size(), 33u);
  EXPECT_EQ(Count("reverse: keeping a channel to " + At(33) + " (--reverse-to)"), 1);
}

TEST_F(ReverseKeeperTest, ApplyFollowsTheRevwant) {
  auto keeper = Make(0);
  struct Step {
    std::int64_t want;
    std::vector<std::string> targets;
  } steps[] = {
      {-1, {}},
      {2, {}},
      {1, {At(9)}},
      {1, {At(9)}},
      {-1, {At(9)}},
      {0, {}},
      {0, {}},
  };
  for (const auto& s : steps) {
    keeper->Apply("127.0.0.9", port_, s.want);
    EXPECT_EQ(keeper->Targets(), s.targets) << s.want;
  }
  EXPECT_EQ(Count("reverse: keeping"), 1);
  EXPECT_EQ(Count("reverse: dropped"), 1);
}

TEST_F(ReverseKeeperTest, TargetsAreSortedAndBracketed) {
  auto keeper = Make(0);
  keeper->Want("127.0.0.5", port_, false);
  keeper->Want("::1", port_, false);
  keeper->Want("127.0.0.4", port_, true);
  EXPECT_EQ(keeper->Targets(), (std::vector<std::string>{At(4) + " (pinned)", At(5),
                                                          "[::1]:" + std::to_string(port_)}));
}

}  // namespace
}  // namespace kestrune::sync
