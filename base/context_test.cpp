/*
 * Checks how ends and deadlines pass from parent to child contexts, how they break off waits, and
 * how Signal wakes its waiters. Some tests use real threads and short real timeouts.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"
#include "tests/support/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // The background context is built without a stop state, so no stop can ever be requested.
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context{});
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The grandchild was never cancelled itself; it takes over the reason of the child above it.
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfDoneParentStartsDone) {
  auto [parent, cancel] = Context::WithCancel(Context{});
  cancel();
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  // The parent's cancel is recorded before the deadline is set, so the hour plays no part in the
  // reason.
  EXPECT_EQ(child.Err()->Text(), "context canceled");
}

TEST(Context, DeadlineEndsWaitsAndFiresStopCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 30ms);
  std::atomic<bool> called{false};
  std::stop_callback cb(ctx.StopToken(), [&] { called = true; });
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only the 30 ms deadline can end this
  // wait.
  EXPECT_FALSE(ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is("deadline"));
  auto [later, c2] = Context::WithTimeout(ctx, 1h);
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());  // a child never outlives its parent
  // The timer thread requests the stop shortly after the deadline.
  EXPECT_TRUE(zelt::testkit::WaitUntil([&] { return called.load(); }, 1s));
}

TEST(Context, SleepForReportsCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context{});
  // The cancel may come before or during the sleep; the result is false both ways, because the
  // stop token remembers the request.
  std::jthread canceller([&] { cancel(); });
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_TRUE(Context{}.SleepFor(1ms));
}

TEST(Signal, NotifyWakesEveryEarlierWaiterOnce) {
  Signal sig;
  auto before = sig.Current();
  sig.Notify();
  auto after = sig.Current();
  // Notify closes the object handed out before it, while a later Current gives a fresh, open one.
  EXPECT_TRUE(before->Closed());
  EXPECT_FALSE(after->Closed());
  EXPECT_TRUE(before->Wait());
  std::jthread waker([&] { sig.Notify(); });
  EXPECT_TRUE(after->Wait());
  auto [ctx, cancel] = Context::WithTimeout(Context{}, 10ms);
  // With no further Notify, the wait ends by the context's timeout and reports false.
  EXPECT_FALSE(sig.Current()->Wait(ctx));
  EXPECT_FALSE(Signal().Current()->WaitFor(5ms));
}

}  // namespace
}  // namespace base
