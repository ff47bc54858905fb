/*
 * Checks that a full queue refuses or delays pushes, that closing still lets queued items out, and
 * that a finished context ends a wait.
 */
#include "base/queue.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, CloseDrainsThenEnds) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(Queue, BoundedPushWaitsForRoomAndContextEndsIt) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 10ms);
  EXPECT_FALSE(q.Push(2, ctx));
  // The timed-out push must have left nothing behind: taking 1 makes room for 3, whichever thread
  // runs first.
  std::jthread consumer([&] { EXPECT_EQ(q.Pop(), 1); });
  EXPECT_TRUE(q.Push(3));
  consumer.join();
  EXPECT_EQ(q.TryPop(), 3);
}

TEST(Queue, ManyProducersLoseNothing) {
  Queue<int> q(4);
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < 250; ++i) q.Push(p * 1000 + i);
    });
  }
  long sum = 0;
  int n = 0;
  // Closing after all four producers are joined refuses none of their pushes, yet still ends the
  // loop below once the queue is drained.
  std::jthread closer([&] {
    for (auto& t : producers) t.join();
    q.Close();
  });
  while (auto v = q.Pop()) {
    sum += *v;
    ++n;
  }
  EXPECT_EQ(n, 1000);
  // Each producer adds 0 to 249, which is 31125, plus 250 times its own base.
  EXPECT_EQ(sum, 4 * (249 * 250 / 2) + 250 * (0 + 1000 + 2000 + 3000));
}

TEST(Queue, PopGivesUpWhenContextEnds) {
  Queue<int> q;
  auto [ctx, cancel] = Context::WithCancel(Context{});
  cancel();
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
}

}  // namespace
}  // namespace base
